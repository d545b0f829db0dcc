// What the reliability tests share: the machine of a run whose service is taken over, the
// console texts they expect, and what the log says about the restore step.
#pragma once

#include <string>
#include <vector>

#include "platform/simulated/machine.h"

namespace reliability {

// Device 0 is the scanner; the still-image service runs, accepts controls, starts automatically
// and stops at once when asked.
inline void SetUpTakenOverRun(sim::Machine& m) {
  m.AttachScanner(0);
  m.service.exists = true;
  m.service.state = SERVICE_RUNNING;
  m.service.controlsAccepted = 0x7;
  m.service.startType = SERVICE_AUTO_START;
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

inline bool IsConfigQueryFailure(const sim::LogEntry& e) {
  return e.fn == "stdout" && e.text.compare(0, 26, "QueryServiceConfig failed ") == 0;
}

// Index in the log of the last console output that is not the controller's own failure text:
// the last message of the run's way out.
inline size_t LastMessageIndex(const std::vector<sim::LogEntry>& log) {
  for (size_t i = log.size(); i-- > 0;) {
    if (log[i].fn == "stdout" && !IsConfigQueryFailure(log[i]) && log[i].text != "\r\n") return i;
  }
  return log.size();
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

// Handles still open at the end of a run, apart from the scanner's device handle, which the
// run never closes by design.
inline std::vector<sim::OpenHandle> LeftOpen(const sim::Machine& m, bool scannerFound) {
  std::vector<sim::OpenHandle> left;
  bool deviceSeen = false;
  for (const sim::OpenHandle& h : m.OpenHandles()) {
    if (scannerFound && !deviceSeen && h.kind == "device" && h.name == "\\\\.\\usbscan0") {
      deviceSeen = true;
      continue;
    }
    left.push_back(h);
  }
  return left;
}

inline std::string Describe(const std::vector<sim::OpenHandle>& handles) {
  std::string s;
  for (const sim::OpenHandle& h : handles) s += h.kind + " '" + h.name + "' ";
  return s.empty() ? "none" : s;
}

}  // namespace reliability
