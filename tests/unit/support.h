// What the unit tests share: a fresh simulated machine for every test, the faults they plan,
// the console texts they expect, and how they read a run back from the machine's log.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testbed/run.h"
#include "worlds/sim/machine/machine.h"

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::Reset(); }
  // Whatever else a test checks, a run past the machine's bound of calls has failed.
  void TearDown() override {
    ExpectWithinRecordBound();
    sim::Reset();
  }
  static void ExpectWithinRecordBound() {
    EXPECT_FALSE(sim::M().RecordFull()) << sim::Machine::RecordBoundLine();
  }
  sim::Machine& m() { return sim::M(); }
  int Run(const std::vector<std::string>& args = {}) {
    const int code = testbed::RunProgram(args);
    ExpectWithinRecordBound();
    return code;
  }
};

namespace support {

// ---- Faults ---------------------------------------------------------------------------------

// The call returns 0, NULL or FALSE with `error` as its last error.
inline sim::Fault Zero(DWORD error = ERROR_GEN_FAILURE) {
  sim::Fault f;
  f.mode = sim::FaultMode::kZero;
  f.error = error;
  return f;
}

// A transfer that reports `n` bytes moved, whatever was asked.
inline sim::Fault Counted(DWORD n) {
  sim::Fault f;
  f.mode = sim::FaultMode::kCount;
  f.count = n;
  return f;
}

// A wait that runs out its whole time.
inline sim::Fault Timeout() {
  sim::Fault f;
  f.mode = sim::FaultMode::kTimeout;
  return f;
}

// ---- Console text ---------------------------------------------------------------------------

// Text with LF line ends as the program's standard output gives it: each LF as CR LF.
inline std::string Crlf(const std::string& lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// An English catalogue message as the console shows it: its text, then an empty line.
inline std::string Shown(const char* text) { return std::string(text) + "\r\n\r\n"; }

const char kNotFound[] = "Device not found!!\r\nEnd program...";
const char kDone[] = "Burning firmware done!!";
const char kStatusError[] = "Check device status error!!";
const char kNotResponding[] = "Device is not responsed!!";
const char kCommandError[] = "Send FW command error!!";
const char kDataError[] = "Send FW data error!!";
const char kBurnError[] = "Burning firmware error!!";
const char kTimeout[] = "USB timeout error!!";
const char kOverlapped[] = "Get USB overlapped result error!!";
const char kWriteError[] = "Write to USB error!!";
const char kReadError[] = "Read from USB error!!";
const char kSizeMismatch[] = "Request and return USB data size not matched!!";
// The line of a run whose service was taken over and is not back at its end, typed here rather
// than taken from the product.
const char kNotRestored[] =
    "The still-image service (STISVC) was not restored to automatic start and running. Repair it "
    "in an administrator console: sc config stisvc start= auto, then sc start stisvc";
// Its Chinese row as the characters its Big5 bytes must encode (UTF-8).
const char kNotRestoredChinese[] =
    "靜態影像服務 (STISVC) 未能恢復為自動啟動並執行。請在以系統管理員身分開啟的命令提示字元中"
    "修復：sc config stisvc start= auto，然後 sc start stisvc";

// ---- The log --------------------------------------------------------------------------------

// Position in the current machine's log of the first entry from `from` on that satisfies
// `match`; -1 when none.
inline long Find(const std::function<bool(const sim::LogEntry&)>& match, long from = 0) {
  const auto& log = sim::M().log;
  for (size_t i = static_cast<size_t>(from); i < log.size(); ++i) {
    if (match(log[i])) return static_cast<long>(i);
  }
  return -1;
}

inline long FindCall(const std::string& fn, long from = 0) {
  return Find([&](const sim::LogEntry& e) { return e.fn == fn; }, from);
}

// The console output entry that holds `text` (CR LF line ends, as it went out).
inline long FindOutput(const std::string& text, long from = 0) {
  return Find(
      [&](const sim::LogEntry& e) {
        return e.fn == "stdout" && e.text.find(text) != std::string::npos;
      },
      from);
}

// The entry with the call number `seq`; -1 when none.
inline long FindSeq(uint64_t seq) {
  return Find([&](const sim::LogEntry& e) { return e.fn != "stdout" && e.seq == seq; });
}

// Position of the last entry in `log` that satisfies `match`; -1 when none.
inline long FindLast(const std::vector<sim::LogEntry>& log,
                     const std::function<bool(const sim::LogEntry&)>& match) {
  for (size_t i = log.size(); i > 0; --i) {
    if (match(log[i - 1])) return static_cast<long>(i - 1);
  }
  return -1;
}

inline long LastOutput() {
  return FindLast(sim::M().log, [](const sim::LogEntry& e) { return e.fn == "stdout"; });
}

// The last output entry with more than line ends in it: the run's last message (a print may
// reach the console in more than one piece).
inline long LastMessage() {
  return FindLast(sim::M().log, [](const sim::LogEntry& e) {
    return e.fn == "stdout" && e.text.find_first_not_of("\r\n") != std::string::npos;
  });
}

inline bool IsConfigQueryFailure(const sim::LogEntry& e) {
  return e.fn == "stdout" && e.text.compare(0, 26, "QueryServiceConfig failed ") == 0;
}

// The line that follows the restore when the service is not back (in either language: both
// rows name the repair commands).
inline bool IsNotRestoredLine(const sim::LogEntry& e) {
  return e.fn == "stdout" && e.text.find("sc config stisvc start= auto") != std::string::npos;
}

// Index in `log` of the last console output that is not the controller's own failure text or
// the line after the restore: the last message of the run's way out; log.size() when there is
// none.
inline size_t LastMessageIndex(const std::vector<sim::LogEntry>& log) {
  const long at = FindLast(log, [](const sim::LogEntry& e) {
    return e.fn == "stdout" && !IsConfigQueryFailure(e) && !IsNotRestoredLine(e) &&
           e.text != "\r\n";
  });
  return at < 0 ? log.size() : static_cast<size_t>(at);
}

inline int Count(const std::string& fn, long from = 0, long to = -1) {
  const auto& log = sim::M().log;
  int n = 0;
  size_t end = to < 0 ? log.size() : static_cast<size_t>(to);
  for (size_t i = static_cast<size_t>(from); i < end && i < log.size(); ++i) {
    if (log[i].fn == fn) ++n;
  }
  return n;
}

// The sleeps between two log positions (to the end when `to` is -1), in order.
inline std::vector<DWORD> Sleeps(long from = 0, long to = -1) {
  std::vector<DWORD> found;
  const auto& log = sim::M().log;
  const long end = to < 0 ? static_cast<long>(log.size()) : to;
  for (long i = from; i < end && i < static_cast<long>(log.size()); ++i) {
    if (log[static_cast<size_t>(i)].fn == "Sleep") {
      found.push_back(static_cast<DWORD>(std::stoul(log[static_cast<size_t>(i)].args[0])));
    }
  }
  return found;
}

// ---- The still-image service ----------------------------------------------------------------

// The still-image service exists, in `state`, accepting `controls`, with `startType`.
inline void StillImageService(DWORD state, DWORD controls, DWORD startType) {
  sim::Service& s = sim::M().service;
  s.exists = true;
  s.state = state;
  s.controlsAccepted = controls;
  s.startType = startType;
}

// Running and accepting controls (stop among them), or stopped.
inline void Running(DWORD startType = SERVICE_DEMAND_START) {
  StillImageService(SERVICE_RUNNING, 0x7, startType);
}
inline void Stopped(DWORD startType = SERVICE_DEMAND_START) {
  StillImageService(SERVICE_STOPPED, 0, startType);
}

// Device 0 is the scanner; the still-image service runs, accepts controls, starts automatically
// and stops at once when asked, so the run takes it over.
inline void SetUpTakenOverRun(sim::Machine& m) {
  m.AttachScanner(0);
  Running(SERVICE_AUTO_START);
}

// ChangeServiceConfigA calls that set `startType`, from `from` on.
inline std::vector<long> StartTypeChanges(DWORD startType, long from = 0) {
  std::vector<long> found;
  const auto& log = sim::M().log;
  for (size_t i = static_cast<size_t>(from); i < log.size(); ++i) {
    if (log[i].fn == "ChangeServiceConfigA" && log[i].args.size() > 2 &&
        log[i].args[2] == std::to_string(startType)) {
      found.push_back(static_cast<long>(i));
    }
  }
  return found;
}

// How often the restore step ran after the way out's last message. The restore begins with
// setting the start type, whose first call is the configuration size query (no buffer).
inline int RestoresAfterLastMessage(const std::vector<sim::LogEntry>& log) {
  int restores = 0;
  for (size_t i = LastMessageIndex(log) + 1; i < log.size(); ++i) {
    const sim::LogEntry& e = log[i];
    if (e.fn == "QueryServiceConfigA" && e.args.size() > 1 && e.args[1] == "NULL") ++restores;
  }
  return restores;
}

// ---- What a run leaves open -----------------------------------------------------------------

inline int OpenOfKind(sim::HandleKind kind) {
  int n = 0;
  for (const auto& h : sim::M().OpenHandles()) {
    if (h.kind == kind) ++n;
  }
  return n;
}

// The run let go of the service manager and of the configuration buffer (the device handle is
// the system's to close).
inline bool NoServiceHandles() {
  return OpenOfKind(sim::HandleKind::kScManager) == 0 &&
         OpenOfKind(sim::HandleKind::kService) == 0 && OpenOfKind(sim::HandleKind::kLocal) == 0;
}

// Handles still open at the end of a run, apart from the scanner's device handle, which the
// run never closes by design.
inline std::vector<sim::OpenHandle> LeftOpen(const sim::Machine& m, bool scannerFound) {
  std::vector<sim::OpenHandle> left;
  bool deviceSeen = false;
  for (const sim::OpenHandle& h : m.OpenHandles()) {
    if (scannerFound && !deviceSeen && h.kind == sim::HandleKind::kDevice &&
        h.name == "\\\\.\\usbscan0") {
      deviceSeen = true;
      continue;
    }
    left.push_back(h);
  }
  return left;
}

inline std::string Describe(const std::vector<sim::OpenHandle>& handles) {
  std::string s;
  for (const sim::OpenHandle& h : handles)
    s += std::string(sim::HandleKindName(h.kind)) + " '" + h.name + "' ";
  return s.empty() ? "none" : s;
}

}  // namespace support

namespace sim {
// Handle kinds by name in a failed expectation.
inline void PrintTo(HandleKind kind, std::ostream* os) { *os << HandleKindName(kind); }
}  // namespace sim
