// What every simulated platform call does around its own work: numbers it, looks up the fault
// the test planned for it, holds the machine's lock, and logs it with its arguments and result.
// It is also the platform functions' one way in to the machine's handles and clock.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <string>

#include "worlds/sim/machine/machine.h"

namespace sim {

std::recursive_mutex& MachineLock();
void SetLastErrorValue(DWORD error);

struct Machine::CallScope {
  explicit CallScope(const char* fn);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  void Arg(const std::string& a) { entry.args.push_back(a); }
  void Args(std::initializer_list<std::string> args) { entry.args.insert(entry.args.end(), args); }
  void Result(const std::string& r) { entry.result = r; }

  // The call fails: `error` becomes the thread's last error and the log shows `shown`.
  void Fail(DWORD error, const std::string& shown) {
    SetLastErrorValue(error);
    Result(shown);
  }
  BOOL False(DWORD error) {
    Fail(error, "FALSE");
    return FALSE;
  }
  // The test planned this call to return zero: it fails with the planned error, showing
  // `shown`. True when so.
  bool FailsAsPlanned(const char* shown) {
    if (fault.mode != FaultMode::kZero) return false;
    Fail(fault.error, shown);
    return true;
  }

  // The machine's handles. Find gives null for a handle that is not open or not of `kind`.
  HANDLE NewHandle(HandleKind kind, const std::string& name);
  HandleInfo* Find(HANDLE h, HandleKind kind);
  // Closes `h` when it is open and of one of the two kinds.
  bool Close(HANDLE h, HandleKind kind, HandleKind otherKind);
  // Local memory is a handle too, so a leak shows among the open handles.
  void* Allocate(size_t bytes);
  bool Free(void* memory);
  std::vector<PHANDLER_ROUTINE>& ConsoleHandlers() { return m.ctrlHandlers_; }
  int& ServicePendingQueries() { return m.servicePendingQueries_; }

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
