// The bytes the update speaks with the scanner: 16-byte command blocks and 32-byte replies, all
// multi-byte fields little-endian whatever the host.
#pragma once

#include <cstdint>

struct CommandBlock {
  uint8_t bytes[16];
};

struct StatusReply {
  uint8_t bytes[32];
};

enum : uint16_t {
  kStateReady = 0,
  kStateReadyToo = 6,
  kStateBusyOrBurning = 7,
};

CommandBlock MakeReadyQuery();
CommandBlock MakeFirmwareWrite(uint32_t imageLength);
CommandBlock MakeProgressQuery();

// DeviceState: bytes 4 (low) and 5 (high) of the reply.
uint16_t ReadDeviceState(const StatusReply& reply);
