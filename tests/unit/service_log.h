// Reading the still-image service's part of a run back from the machine's log.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/simulated/machine.h"

namespace svc {

// Position in the log of the first entry from `from` on that satisfies `match`; -1 when none.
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

// The console output entry that holds `text`.
inline long FindOutput(const std::string& text, long from = 0) {
  return Find(
      [&](const sim::LogEntry& e) {
        return e.fn == "stdout" && e.text.find(text) != std::string::npos;
      },
      from);
}

inline long LastOutput() {
  const auto& log = sim::M().log;
  for (size_t i = log.size(); i > 0; --i) {
    if (log[i - 1].fn == "stdout") return static_cast<long>(i - 1);
  }
  return -1;
}

// The last output entry with more than line ends in it: the run's last message (a print may
// reach the console in more than one piece).
inline long LastMessage() {
  const auto& log = sim::M().log;
  for (size_t i = log.size(); i > 0; --i) {
    const auto& e = log[i - 1];
    if (e.fn == "stdout" && e.text.find_first_not_of("\r\n") != std::string::npos) {
      return static_cast<long>(i - 1);
    }
  }
  return -1;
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

inline int Count(const std::string& fn, long from = 0, long to = -1) {
  const auto& log = sim::M().log;
  int n = 0;
  size_t end = to < 0 ? log.size() : static_cast<size_t>(to);
  for (size_t i = static_cast<size_t>(from); i < end && i < log.size(); ++i) {
    if (log[i].fn == fn) ++n;
  }
  return n;
}

// The sleeps between two log positions, in order.
inline std::vector<DWORD> Sleeps(long from, long to) {
  std::vector<DWORD> found;
  const auto& log = sim::M().log;
  for (long i = from; i < to && i < static_cast<long>(log.size()); ++i) {
    if (log[static_cast<size_t>(i)].fn == "Sleep") {
      found.push_back(static_cast<DWORD>(std::stoul(log[static_cast<size_t>(i)].args[0])));
    }
  }
  return found;
}

// Open service-manager handles and local memory, as "scmanager"/"service"/"local" kinds.
inline int OpenOfKind(const std::string& kind) {
  int n = 0;
  for (const auto& h : sim::M().OpenHandles()) {
    if (h.kind == kind) ++n;
  }
  return n;
}

// The run let go of the service manager and of the configuration buffer (the device handle is
// the system's to close).
inline bool NoServiceHandles() {
  return OpenOfKind("scmanager") == 0 && OpenOfKind("service") == 0 && OpenOfKind("local") == 0;
}

// A running still-image service that accepts controls, with the given start type.
inline void Running(DWORD startType = SERVICE_DEMAND_START) {
  sim::Service& s = sim::M().service;
  s.exists = true;
  s.state = SERVICE_RUNNING;
  s.controlsAccepted = 0x7;
  s.startType = startType;
}

inline void Stopped(DWORD startType = SERVICE_DEMAND_START) {
  sim::Service& s = sim::M().service;
  s.exists = true;
  s.state = SERVICE_STOPPED;
  s.controlsAccepted = 0;
  s.startType = startType;
}

inline sim::Fault Zero(DWORD error = ERROR_GEN_FAILURE) {
  sim::Fault f;
  f.mode = sim::FaultMode::kZero;
  f.error = error;
  return f;
}

}  // namespace svc
