/*
 * Holds the one current machine that the simulated calls act on, and the scope that wraps each of
 * them. A CallScope first runs any action planned for the call, then takes the machine's lock,
 * numbers the call and picks its fault, and keeps the lock until the entry is logged. Faults and
 * actions must therefore be planned before the call they are meant for, and the log is read
 * afterwards. Reset swaps in a new machine; the last error lives outside it, one value per thread.
 */
#include "platform/simulated/machine.h"

#include <algorithm>
#include <cinttypes>
#include <memory>

#include "platform/simulated/call_scope.h"

namespace sim {

namespace {

std::unique_ptr<Machine>& Current() {
  static std::unique_ptr<Machine> machine(new Machine);
  return machine;
}

thread_local DWORD t_lastError = 0;

}  // namespace

std::recursive_mutex& MachineLock() {
  // Recursive, so a thread already inside a CallScope can take the lock again without deadlocking.
  static std::recursive_mutex lock;
  return lock;
}

void SetLastErrorValue(DWORD error) { t_lastError = error; }

Machine& M() { return *Current(); }

// References from M() and pointers from Calls() belong to the old machine and must not be used
// after this. Only the calling thread's last error is cleared.
void Reset() {
  std::lock_guard<std::recursive_mutex> guard(MachineLock());
  Machine* old = Current().release();
  // Memory the program allocated and never freed must not outlive the test that leaked it.
  for (auto& h : old->handles) free(h.second.memory);
  delete old;
  Current().reset(new Machine);
  t_lastError = 0;
}

Machine::CallScope::CallScope(const char* fn) : m(M()) {
  {
    // Actions run outside the lock, so they may start threads that call the platform.
    std::function<void()> action;
    {
      std::lock_guard<std::recursive_mutex> guard(MachineLock());
      // The number is only looked up here, not taken, so calls made by the action are numbered
      // before this one: if the action for the third Sleep itself calls Sleep, that inner call
      // becomes the third and this one the fourth.
      int next = m.callCounts[fn] + 1;
      auto it = m.actions.find({fn, next});
      if (it != m.actions.end()) {
        action = it->second;
        // Removed before it runs, so an action that calls the same function does not start itself
        // again.
        m.actions.erase(it);
      }
    }
    if (action) action();
  }
  lock = std::unique_lock<std::recursive_mutex>(MachineLock());
  int nth = ++m.callCounts[fn];
  entry.seq = ++m.seq;
  entry.fn = fn;
  auto byCall = m.faultsByCall.find({fn, nth});
  if (byCall != m.faultsByCall.end()) fault = byCall->second;
  auto bySeq = m.faultsBySeq.find(entry.seq);
  // Looked up last, so a fault planned by overall sequence number wins over one planned by
  // function and count.
  if (bySeq != m.faultsBySeq.end()) fault = bySeq->second;
  entry.faulted = fault.mode != FaultMode::kNone;
}

// The body runs before the members are destroyed, so the lock is still held while the entry is
// appended.
Machine::CallScope::~CallScope() { m.log.push_back(entry); }

// `nth` counts from 1 for each function; planning the same call again replaces the earlier fault.
void Machine::FailCall(const std::string& fn, int nth, Fault f) { faultsByCall[{fn, nth}] = f; }

void Machine::FailCallAt(uint64_t n, Fault f) { faultsBySeq[n] = f; }

void Machine::OnCall(const std::string& fn, int nth, std::function<void()> action) {
  actions[{fn, nth}] = std::move(action);
}

void Machine::AttachScanner(int n) {
  devices[n].kind = DeviceKind::kPresent;
  devices[n].vendorId = SCANFW_TARGET_VENDOR_ID;
  devices[n].productId = SCANFW_TARGET_PRODUCT_ID;
}

std::vector<OpenHandle> Machine::OpenHandles() const {
  std::vector<OpenHandle> open;
  for (const auto& h : handles) open.push_back({h.first, h.second.kind, h.second.name});
  return open;
}

std::vector<const LogEntry*> Machine::Calls(const std::string& fn) const {
  std::vector<const LogEntry*> found;
  for (const auto& e : log) {
    if (e.fn == fn) found.push_back(&e);
  }
  return found;
}

std::vector<std::string> Machine::CallNames() const {
  std::vector<std::string> names;
  for (const auto& e : log) {
    if (e.fn != "stdout") names.push_back(e.fn);
  }
  return names;
}

bool Machine::DeliverConsoleEvent(DWORD ctrlType) {
  std::vector<PHANDLER_ROUTINE> handlers;
  {
    std::lock_guard<std::recursive_mutex> guard(MachineLock());
    // Handlers run from a copy, without the lock, so one that waits for another thread's platform
    // call does not block it.
    handlers = ctrlHandlers;
  }
  // The handler registered last is asked first, as on Windows, and the first to return nonzero
  // stops the event. The result is true only when none did and the process counts as ended.
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
    if ((*it)(ctrlType)) return false;
  }
  std::lock_guard<std::recursive_mutex> guard(MachineLock());
  processEnded = true;
  return true;
}

HANDLE Machine::NewHandle(const std::string& kind, const std::string& name) {
  uintptr_t value = nextHandle;
  // Values only move forward, so a new handle does not take the value of a closed one.
  nextHandle += 4;
  HandleInfo info;
  info.kind = kind;
  info.name = name;
  handles[value] = info;
  return reinterpret_cast<HANDLE>(value);
}

// A null `kind` accepts a handle of any kind. The pointer leads into the map's own entry, so it is
// good only until that handle is erased.
Machine::HandleInfo* Machine::Find(HANDLE h, const char* kind) {
  auto it = handles.find(reinterpret_cast<uintptr_t>(h));
  if (it == handles.end()) return nullptr;
  if (kind != nullptr && it->second.kind != kind) return nullptr;
  return &it->second;
}

void Machine::Advance(DWORD ms) {
  ticks += ms;  // wraps modulo 2^32, as the real counter does
}

// The usual reflected CRC-32, with its table built on the first call: the ASCII digits 123456789
// give 0xCBF43926.
uint32_t Crc32(const void* data, size_t length) {
  static uint32_t table[256];
  static bool ready = false;
  if (!ready) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    ready = true;
  }
  uint32_t crc = 0xFFFFFFFFu;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::string Hex(uint64_t v) {
  char b[32];
  snprintf(b, sizeof b, "0x%" PRIX64, v);
  return b;
}

std::string Dec(int64_t v) { return std::to_string(v); }

std::string Str(const char* s) { return s == nullptr ? "NULL" : std::string(s); }

std::string Ptr(const void* p) {
  return p == nullptr ? "NULL" : Hex(reinterpret_cast<uintptr_t>(p));
}

}  // namespace sim

// ---- Process, language, time --------------------------------------------------------------

using sim::Machine;

// Takes no CallScope, so reading the error adds no log entry and shifts no call numbers.
DWORD WINAPI GetLastError(void) { return sim::t_lastError; }

LANGID WINAPI GetUserDefaultLangID(void) {
  Machine::CallScope c("GetUserDefaultLangID");
  c.Result(sim::Hex(c.m.language));
  return c.m.language;
}

// The clock stands still between calls and moves only through Advance, so a loop that polls it
// without sleeping, waiting or transferring sees no time pass.
DWORD WINAPI GetTickCount(void) {
  Machine::CallScope c("GetTickCount");
  c.Result(sim::Dec(c.m.ticks));
  return c.m.ticks;
}

void WINAPI Sleep(DWORD ms) {
  Machine::CallScope c("Sleep");
  c.Arg(sim::Dec(ms));
  c.m.Advance(ms);
  // Kept apart from the clock, which transfers and timed-out waits also move.
  c.m.totalSleptMs += ms;
}
