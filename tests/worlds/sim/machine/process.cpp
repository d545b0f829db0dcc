// The program file's resources, local memory, the console (its control handlers and standard
// output in text mode) and locks.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "worlds/sim/machine/call_scope.h"

using sim::Machine;

// The build embeds the image in this binary, as the Windows build embeds it in the exe.
extern "C" const uint8_t scanfw_image_begin[];
extern "C" const uint8_t scanfw_image_end[];

namespace sim {

const uint8_t* EmbeddedImage() { return scanfw_image_begin; }
DWORD EmbeddedImageLength() { return static_cast<DWORD>(scanfw_image_end - scanfw_image_begin); }

namespace {

const uintptr_t kResourceEntry = 0x7F0119;
const uintptr_t kResourceData = 0x7F0219;

bool IsFirmwareName(LPCSTR name) { return reinterpret_cast<uintptr_t>(name) == 119; }

// LoadResource and LockResource alike: `next` for the handle the step before gave, unless the
// world or the test makes this step fail. Neither sets a last error.
void* ResourceStep(Machine::CallScope& c, const void* given, uintptr_t expected,
                   ResourceMode failing, void* next) {
  if (reinterpret_cast<uintptr_t>(given) != expected || c.m.resources.mode == failing ||
      c.fault.mode == FaultMode::kZero) {
    c.Result("NULL");
    return nullptr;
  }
  c.Result(Ptr(next));
  return next;
}

std::string ResourceName(LPCSTR name) {
  uintptr_t v = reinterpret_cast<uintptr_t>(name);
  if (v < 0x10000) return "#" + Dec(static_cast<int64_t>(v));
  return Str(name);
}

// Standard output as the Windows runtime gives it in text mode: each LF goes out as CR LF,
// every other byte unchanged. Outside a run it passes straight through, so a test runner's own
// output is not captured.
bool g_capturing = false;
int g_realStdout = -1;

ssize_t WriteStdout(void*, const char* data, size_t size) {
  std::lock_guard<std::recursive_mutex> guard(MachineLock());
  if (!g_capturing) {
    size_t done = 0;
    while (done < size) {
      ssize_t n = write(g_realStdout, data + done, size - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') text += '\r';
    text += data[i];
  }
  Machine& m = M();
  if (m.RecordFull()) return static_cast<ssize_t>(size);
  m.output += text;
  LogEntry e;
  e.fn = "stdout";
  e.text = text;
  m.log.push_back(e);
  return static_cast<ssize_t>(size);
}

void InstallStdout() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  fflush(stdout);
  g_realStdout = dup(fileno(stdout));
  cookie_io_functions_t io = {nullptr, WriteStdout, nullptr, nullptr};
  FILE* f = fopencookie(nullptr, "w", io);
  // Unbuffered: each print is out before it returns, as on a console, so the log keeps output
  // and platform calls in their true order.
  setvbuf(f, nullptr, _IONBF, 0);
  stdout = f;
}

}  // namespace

void SetCapture(bool on) {
  InstallStdout();
  fflush(stdout);
  std::lock_guard<std::recursive_mutex> guard(MachineLock());
  g_capturing = on;
}

}  // namespace sim

HRSRC WINAPI FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
  Machine::CallScope c("FindResourceA");
  c.Args({sim::Ptr(module), sim::ResourceName(name), sim::ResourceName(type)});
  bool found = module == NULL && sim::IsFirmwareName(name) &&
               reinterpret_cast<uintptr_t>(type) >= 0x10000 && strcmp(type, "BINARY") == 0 &&
               c.m.resources.mode != sim::ResourceMode::kMissing &&
               c.fault.mode != sim::FaultMode::kZero;
  if (!found) {
    c.Fail(1813, "NULL");  // the resource type cannot be found
    return NULL;
  }
  HRSRC h = reinterpret_cast<HRSRC>(sim::kResourceEntry);
  c.Result(sim::Ptr(h));
  return h;
}

HGLOBAL WINAPI LoadResource(HMODULE module, HRSRC entry) {
  Machine::CallScope c("LoadResource");
  c.Args({sim::Ptr(module), sim::Ptr(entry)});
  return static_cast<HGLOBAL>(sim::ResourceStep(c, entry, sim::kResourceEntry,
                                                sim::ResourceMode::kLoadFails,
                                                reinterpret_cast<void*>(sim::kResourceData)));
}

LPVOID WINAPI LockResource(HGLOBAL data) {
  Machine::CallScope c("LockResource");
  c.Arg(sim::Ptr(data));
  // The embedded bytes themselves: a resource is never copied when it is locked.
  return sim::ResourceStep(c, data, sim::kResourceData, sim::ResourceMode::kLockFails,
                           const_cast<uint8_t*>(sim::EmbeddedImage()));
}

DWORD WINAPI SizeofResource(HMODULE module, HRSRC entry) {
  Machine::CallScope c("SizeofResource");
  c.Args({sim::Ptr(module), sim::Ptr(entry)});
  DWORD size = 0;
  if (reinterpret_cast<uintptr_t>(entry) == sim::kResourceEntry &&
      c.fault.mode != sim::FaultMode::kZero) {
    size = c.m.resources.sizeOverride >= 0 ? static_cast<DWORD>(c.m.resources.sizeOverride)
                                           : sim::EmbeddedImageLength();
  }
  c.Result(sim::Dec(size));
  return size;
}

HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes) {
  Machine::CallScope c("LocalAlloc");
  c.Args({sim::Hex(flags), sim::Dec(static_cast<int64_t>(bytes))});
  if (c.FailsAsPlanned("NULL")) return NULL;
  void* memory = c.Allocate(bytes);
  c.Result(sim::Ptr(memory));
  return memory;
}

HLOCAL WINAPI LocalFree(HLOCAL memory) {
  Machine::CallScope c("LocalFree");
  c.Arg(sim::Ptr(memory));
  if (!c.Free(memory)) {
    c.Fail(ERROR_INVALID_HANDLE, sim::Ptr(memory));
    return memory;
  }
  c.Result("NULL");
  return NULL;
}

BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  Machine::CallScope c("SetConsoleCtrlHandler");
  c.Args({handler == nullptr ? "NULL" : "handler", sim::Dec(add)});
  if (c.fault.mode == sim::FaultMode::kZero) {
    c.Result("FALSE");
    return FALSE;
  }
  auto& list = c.ConsoleHandlers();
  if (add) {
    list.push_back(handler);
  } else {
    for (auto it = list.end(); it != list.begin();) {
      --it;
      if (*it == handler) {
        list.erase(it);
        break;
      }
    }
  }
  c.Result("TRUE");
  return TRUE;
}

// Locks are real: the console handler runs on another thread, as on Windows. They are not
// logged, since their order is the threads' business and not the program's output.
void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) { cs->impl = new std::mutex; }
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) {
  static_cast<std::mutex*>(cs->impl)->lock();
}
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  static_cast<std::mutex*>(cs->impl)->unlock();
}
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  delete static_cast<std::mutex*>(cs->impl);
  cs->impl = nullptr;
}
