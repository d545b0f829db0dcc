/*
 * Holds the one simulated machine behind M() and the bookkeeping that platform calls share. A call
 * that opens a CallScope first runs the action planned for it, then takes the machine's lock, its
 * numbers and its fault, and is logged when the scope ends. Handles and local memory sit in one
 * table, which the scope changes and OpenHandles reads. Tests plan faults and actions before the
 * calls they are meant for, and read the log afterwards.
 */
#include "worlds/sim/machine/machine.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "worlds/sim/machine/call_scope.h"

namespace sim {

namespace {

std::unique_ptr<Machine>& Current() {
  static std::unique_ptr<Machine> machine(new Machine);
  return machine;
}

thread_local DWORD t_lastError = 0;

}  // namespace

// Recursive, so a thread that already holds it inside one call can enter another.
std::recursive_mutex& MachineLock() {
  static std::recursive_mutex lock;
  return lock;
}

void SetLastErrorValue(DWORD error) { t_lastError = error; }

Machine& M() { return *Current(); }

// Replaces the whole machine, so references taken from M() earlier dangle and no CallScope may be
// open across it. Only the calling thread's last error is cleared.
void Reset() {
  std::lock_guard<std::recursive_mutex> guard(MachineLock());
  Current().reset(new Machine);
  t_lastError = 0;
}

Machine::CallScope::CallScope(const char* fn) : m(M()) {
  {
    // Actions run outside the lock, so they may start threads that call the platform.
    std::function<void()> action;
    {
      std::lock_guard<std::recursive_mutex> guard(MachineLock());
      int next = m.CallCount(fn) + 1;
      auto it = m.actions_.find({fn, next});
      if (it != m.actions_.end()) {
        action = it->second;
        // Erased before it runs, so a call of the same function inside the action cannot start it
        // again. Calls the action makes are numbered before this one.
        m.actions_.erase(it);
      }
    }
    if (action) action();
  }
  // Held until the scope is destroyed; the destructor's body runs before its members go, so the
  // log entry is still added under the lock.
  lock = std::unique_lock<std::recursive_mutex>(MachineLock());
  if (m.ticks != m.stillTicks_) {
    m.stillTicks_ = m.ticks;
    m.stillCalls_ = 0;
  }
  // With the clock unmoved, calls 1 to 1000 pass; call 1001 moves it 60000 ms and counts as the
  // first of the next stretch.
  if (++m.stillCalls_ > kStillClockCalls) {
    m.Advance(kStillClockStepMs);
    m.stillTicks_ = m.ticks;
    m.stillCalls_ = 1;
    ++m.stillClockSteps;
  }
  int nth = ++m.callCounts_[fn];
  entry.seq = ++m.seq_;
  // The scanner keeps its records within the machine's bound too.
  if (m.RecordFull()) m.scanner.recording = false;
  entry.fn = fn;
  auto byCall = m.faultsByCall_.find({fn, nth});
  if (byCall != m.faultsByCall_.end()) fault = byCall->second;
  // Looked up second, so a fault planned by run number wins over one planned by function and
  // count.
  auto bySeq = m.faultsBySeq_.find(entry.seq);
  if (bySeq != m.faultsBySeq_.end()) fault = bySeq->second;
  entry.faulted = fault.mode != FaultMode::kNone;
}

Machine::CallScope::~CallScope() {
  if (entry.seq <= kRecordedCalls) m.log.push_back(entry);
}

HANDLE Machine::CallScope::NewHandle(HandleKind kind, const std::string& name) {
  uintptr_t value = m.nextHandle_;
  // Values run 0x100, 0x104 and so on and are not reused, so a closed handle stays unknown instead
  // of naming a newer object.
  m.nextHandle_ += 4;
  HandleInfo info;
  info.kind = kind;
  info.name = name;
  m.handles_[value] = info;
  return reinterpret_cast<HANDLE>(value);
}

Machine::HandleInfo* Machine::CallScope::Find(HANDLE h, HandleKind kind) {
  auto it = m.handles_.find(reinterpret_cast<uintptr_t>(h));
  if (it == m.handles_.end() || it->second.kind != kind) return nullptr;
  // Points into the map, whose nodes stay put: it holds until this handle is erased, even when
  // others are added.
  return &it->second;
}

bool Machine::CallScope::Close(HANDLE h, HandleKind kind, HandleKind otherKind) {
  auto it = m.handles_.find(reinterpret_cast<uintptr_t>(h));
  if (it == m.handles_.end() || (it->second.kind != kind && it->second.kind != otherKind)) {
    return false;
  }
  m.handles_.erase(it);
  return true;
}

void* Machine::CallScope::Allocate(size_t bytes) {
  // A request for zero bytes still gets one, so that the block has an address of its own to serve
  // as its key.
  void* memory = malloc(bytes == 0 ? 1 : bytes);
  // Fresh memory is not zero on Windows either; a program that relies on it shows.
  memset(memory, 0xCD, bytes);
  HandleInfo info;
  info.kind = HandleKind::kLocal;
  info.memory = memory;
  m.handles_[reinterpret_cast<uintptr_t>(memory)] = info;
  return memory;
}

bool Machine::CallScope::Free(void* memory) {
  HandleInfo* h = Find(memory, HandleKind::kLocal);
  if (h == nullptr) return false;
  // The memory goes first, because erasing the entry destroys what h points to.
  free(h->memory);
  m.handles_.erase(reinterpret_cast<uintptr_t>(memory));
  return true;
}

Machine::~Machine() {
  // Handles other than local memory hold null here, which free ignores.
  for (auto& h : handles_) free(h.second.memory);
}

const char* HandleKindName(HandleKind kind) {
  switch (kind) {
    case HandleKind::kDevice:
      return "device";
    case HandleKind::kEvent:
      return "event";
    case HandleKind::kScManager:
      return "scmanager";
    case HandleKind::kService:
      return "service";
    case HandleKind::kLocal:
      return "local";
  }
  return "?";
}

std::string Machine::RecordBoundLine() {
  return "the run passed the simulated machine's bound of " + std::to_string(kRecordedCalls) +
         " platform calls (sim::kRecordedCalls): its record of calls, its console output and its "
         "device log stop there";
}

void Machine::FailCall(const std::string& fn, int nth, Fault f) { faultsByCall_[{fn, nth}] = f; }

void Machine::FailCallAt(uint64_t n, Fault f) { faultsBySeq_[n] = f; }

void Machine::OnCall(const std::string& fn, int nth, std::function<void()> action) {
  actions_[{fn, nth}] = std::move(action);
}

int Machine::CallCount(const std::string& fn) const {
  auto it = callCounts_.find(fn);
  return it == callCounts_.end() ? 0 : it->second;
}

void Machine::AttachScanner(int n) {
  devices[n].kind = DeviceKind::kPresent;
  devices[n].vendorId = SCANFW_TARGET_VENDOR_ID;
  devices[n].productId = SCANFW_TARGET_PRODUCT_ID;
}

std::vector<OpenHandle> Machine::OpenHandles() const {
  std::vector<OpenHandle> open;
  for (const auto& h : handles_) open.push_back({h.first, h.second.kind, h.second.name});
  return open;
}

// The pointers lead into log, so they hold only until another entry is added.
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
    // A copy, so handlers run without the lock and may change the list meanwhile.
    handlers = ctrlHandlers_;
  }
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
    if ((*it)(ctrlType)) return false;
  }
  return true;
}

void Machine::Advance(DWORD ms) {
  ticks += ms;  // wraps modulo 2^32, as the real counter does
}

// The usual reflected CRC-32: "123456789" gives 0xCBF43926, and no bytes give 0.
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

// Opens no CallScope, so it is neither logged nor counted and leaves the numbering of planned
// faults alone.
DWORD WINAPI GetLastError(void) { return sim::t_lastError; }

LANGID WINAPI GetUserDefaultLangID(void) {
  Machine::CallScope c("GetUserDefaultLangID");
  c.Result(sim::Hex(c.m.language));
  return c.m.language;
}

DWORD WINAPI GetTickCount(void) {
  Machine::CallScope c("GetTickCount");
  c.Result(sim::Dec(c.m.ticks));
  return c.m.ticks;
}

void WINAPI Sleep(DWORD ms) {
  Machine::CallScope c("Sleep");
  c.Arg(sim::Dec(ms));
  // Sleep(0) leaves the clock where it is and so counts towards the still stretch.
  c.m.Advance(ms);
  c.m.totalSleptMs += ms;
}
