#include "device/commands.h"

#include <cstring>

namespace {

enum : uint8_t {
  kCodeStatusQuery = 0x12,
  kCodeFirmwareWrite = 0x2A,
  kSelectorReady = 0x02,
  kSelectorProgress = 0x08,
};

const uint32_t kTag = 0x00000220;

void Put16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Every block starts from zero, so reserved bytes are 0 and nothing of an earlier command
// survives in a new one.
CommandBlock Build(uint8_t code, uint8_t selector, uint16_t argument, uint32_t dataLength) {
  CommandBlock block;
  memset(block.bytes, 0, sizeof block.bytes);
  Put32(block.bytes + 0, kTag);
  block.bytes[4] = code;
  block.bytes[6] = selector;
  Put16(block.bytes + 8, argument);
  Put32(block.bytes + 12, dataLength);
  return block;
}

}  // namespace

CommandBlock MakeReadyQuery() { return Build(kCodeStatusQuery, kSelectorReady, 0, 0); }

CommandBlock MakeFirmwareWrite(uint32_t imageLength) {
  return Build(kCodeFirmwareWrite, kSelectorProgress, 4, imageLength);
}

CommandBlock MakeProgressQuery() { return Build(kCodeStatusQuery, kSelectorProgress, 0, 0); }

uint16_t ReadDeviceState(const StatusReply& reply) {
  return static_cast<uint16_t>(reply.bytes[4] | (reply.bytes[5] << 8));
}
