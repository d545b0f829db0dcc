// The scanner behind the matching device. Its answers, the image it takes and the faults it
// makes itself are the test equipment's one scanner model (tests/scanner/scanner_model.h); this
// holds its plan as the tests write it, the record of what it received, in order, and the
// model's device log. It knows nothing of handles, records or events; the device calls hand it
// the bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/windows_api.h"
#include "scanner_model.h"

namespace sim {

// One transfer the scanner received or sent, in order.
struct Transfer {
  enum Kind { kCommand, kData, kReply } kind = kCommand;
  std::vector<uint8_t> bytes;     // commands and replies: every byte
  DWORD length = 0;               // bytes moved
  const void* address = nullptr;  // data: where the program sent it from
  uint32_t crc32 = 0;             // data: CRC-32 of what arrived
};

// A transfer call's own fault, as the bus shows it: the transfer fails, or moves at most
// `count` bytes. The scanner makes it as a fault of that one transfer, so that its log tells
// the transfer as it went, whichever of them planned the fault.
struct CallCut {
  bool fails = false;
  bool shortens = false;
  DWORD count = 0;
};

// It answers each ReadyQuery with the next of `ready`, FirmwareWrite with `writeReply`, each
// ProgressQuery with the next of `progress` (the last value of a list repeats), and takes the
// write after a FirmwareWrite as the image. Anything else it received (a cut block, data nobody
// announced) is recorded as a command of the bytes that arrived.
class Scanner {
 public:
  Scanner();

  std::vector<uint16_t> ready{6};
  uint16_t writeReply = 0;
  std::vector<uint16_t> progress{0};
  // Replies this long instead of 32 bytes (a lying scanner); 32 by default.
  DWORD replyLength = 32;
  // The scanner's own faults, each on the nth write or read it receives.
  std::vector<scanner_fault> faults;
  // Every transfer to or from the scanner takes this long on the virtual clock.
  DWORD transferMs = 0;

  // What happened, for the test to read: the transfers, and the device log's lines.
  std::vector<Transfer> transfers;
  std::vector<std::string> log;
  // Each device log line as it is written, as well (the test bed's file, when a run names one).
  std::function<void(const std::string&)> onLine;

  // Off once the machine's record is full (kRecordedCalls): the scanner still answers, but
  // keeps no more transfers or log lines.
  bool recording = true;

  // The device the next transfer goes to, which the log's lines name.
  int device = 0;

  // The program writes `length` bytes: a command block, or the image after a FirmwareWrite.
  scanner_outcome Receive(const void* data, DWORD length, CallCut cut = {});
  // The program reads into `room` bytes: the reply to the last command.
  scanner_outcome Answer(void* buffer, DWORD room, CallCut cut = {});
  // The next write is taken as the image.
  bool ExpectsImage() const { return model_.expecting_image != 0 || model_.in_data != 0; }

 private:
  // The plan as the fields above say it now (a test may change them during a run), with the
  // call's cut of the next transfer of `kind`.
  void Plan(scanner_kind kind, const CallCut& cut);

  scanner_model model_;
};

}  // namespace sim
