// The scanner behind the matching device: its side of the update protocol (ready, busy and
// burning replies; the image after a FirmwareWrite) and what it received, in order. It knows
// nothing of handles, records or events; the device calls hand it the bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/windows_api.h"

namespace sim {

// One transfer the scanner received or sent, in order.
struct Transfer {
  enum Kind { kCommand, kData, kReply } kind = kCommand;
  std::vector<uint8_t> bytes;     // commands and replies: every byte
  DWORD length = 0;               // bytes moved
  const void* address = nullptr;  // data: where the program sent it from
  uint32_t crc32 = 0;             // data: CRC-32 of what arrived
};

// It answers each ReadyQuery with the next of `ready`, FirmwareWrite with `writeReply`, each
// ProgressQuery with the next of `progress` (the last value of a list repeats), and takes the
// write after a FirmwareWrite as the image.
class Scanner {
 public:
  std::vector<uint16_t> ready{6};
  uint16_t writeReply = 0;
  std::vector<uint16_t> progress{0};
  // Replies this long instead of 32 bytes (a lying scanner); 32 by default.
  DWORD replyLength = 32;
  // Every transfer to or from the scanner takes this long on the virtual clock.
  DWORD transferMs = 0;

  // What happened, for the test to read.
  std::vector<Transfer> transfers;
  size_t readyAnswered = 0;
  size_t progressAnswered = 0;

  // The program writes `length` bytes: a command block, or the image after a FirmwareWrite.
  void Receive(const void* data, DWORD length);
  // The program reads into `room` bytes: the reply to the last command, which is then gone.
  // Returns how many bytes it gave.
  DWORD Answer(void* buffer, DWORD room);
  // The next write is taken as the image.
  bool ExpectsImage() const { return expectingImage_; }

 private:
  bool expectingImage_ = false;
  std::vector<uint8_t> pendingReply_;
};

}  // namespace sim
