// What every simulated platform call does around its own work: numbers it, looks up the fault
// the test planned for it, holds the machine's lock, and logs it with its arguments and result.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/simulated/machine.h"

namespace sim {

std::recursive_mutex& MachineLock();
void SetLastErrorValue(DWORD error);

struct Machine::CallScope {
  explicit CallScope(const char* fn);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  void Arg(const std::string& a) { entry.args.push_back(a); }
  void Result(const std::string& r) { entry.result = r; }

  Machine& m;
  Fault fault;
  LogEntry entry;
  std::unique_lock<std::recursive_mutex> lock;
};

std::string Hex(uint64_t v);
std::string Dec(int64_t v);
std::string Str(const char* s);
std::string Ptr(const void* p);

}  // namespace sim
