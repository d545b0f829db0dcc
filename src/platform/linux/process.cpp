// The process side of the Linux machine: the console (standard output with LF line ends and the
// Big5 texts in the terminal's character set, the problem lines on standard error), the
// language from the locale, the embedded image as the program's resource, memory, locks, the
// clock, the absent service manager, and the end of the run on every way it can end.
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "messages/catalogue.h"
#include "platform/linux/machine.h"
#include "platform/linux/mappings.h"

// The build embeds the image in this binary, as the Windows build embeds it in the exe.
extern "C" const uint8_t scanfw_image_begin[];
extern "C" const uint8_t scanfw_image_end[];

namespace lnx {
namespace {

thread_local DWORD t_lastError = ERROR_SUCCESS;

ConsoleChoice g_console;
StreamConverter g_stdoutConverter;
// Set once the run is being ended by a signal: what the main thread still prints then comes
// from the interface being taken away under it, and would only mislead.
std::atomic<bool> g_ending{false};
// Held by whichever thread ends the run, until the process is gone.
std::mutex g_endLock;

// What an installed locale's LC_CTYPE says its codeset is, or "" when it is not installed.
std::string InstalledCodeset(const std::string& name) {
  locale_t l = newlocale(LC_CTYPE_MASK, name.c_str(), static_cast<locale_t>(0));
  if (l == static_cast<locale_t>(0)) return std::string();
  std::string codeset = nl_langinfo_l(CODESET, l);
  freelocale(l);
  return codeset;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A parent may have left the pipe or terminal non-blocking: wait until it takes more,
      // as a blocking write would, rather than lose the rest of a line.
      pollfd p = {fd, POLLOUT, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    if (n <= 0) return false;  // a closed pipe (SIGPIPE is ignored) or a full disk
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Standard output as the program prints it: LF stays LF; in a Chinese run the Big5 bytes are
// converted to the terminal's character set.
ssize_t WriteStdout(void*, const char* data, size_t size) {
  if (g_ending.load()) return static_cast<ssize_t>(size);
  std::string out;
  g_stdoutConverter.Feed(data, size, &out);
  // stdio takes a negative count as bytes and goes on from the wrong place, putting stray
  // bytes into what follows: a cookie's writer reports a failure as 0.
  if (!WriteAll(STDOUT_FILENO, out.data(), out.size())) return 0;
  return static_cast<ssize_t>(size);
}

void InstallStdout() {
  if (g_console.language == kLangChineseTaiwan) {
    g_stdoutConverter.Open(g_console.codeset.c_str(), kConsoleSourceCodeset);
  }
  cookie_io_functions_t io = {nullptr, WriteStdout, nullptr, nullptr};
  FILE* f = fopencookie(nullptr, "w", io);
  if (f == nullptr) return;
  // Unbuffered: each print is out before it returns, as on a console, and nothing printed is
  // lost when a signal ends the run.
  setvbuf(f, nullptr, _IONBF, 0);
  stdout = f;
}

void SettleConsole() {
  std::vector<std::string> chinese;
  for (int n = 0; n < kCatalogueMessages; ++n) {
    const char* text = CatalogueText(n, 1);
    if (text != nullptr) chinese.push_back(text);
  }
  g_console = ChooseConsole(getenv("LC_ALL"), getenv("LC_MESSAGES"), getenv("LC_CTYPE"),
                            getenv("LANG"), chinese, InstalledCodeset);
}

}  // namespace

LANGID RunLanguage() { return g_console.language; }
bool RunIsChinese() { return g_console.language == kLangChineseTaiwan; }

void SetLastErrorValue(DWORD error) { t_lastError = error; }

void ReportProblem(const ProblemLine& problem) {
  const std::string& chinese = problem.chinese;
  std::string line = problem.english;
  if (RunIsChinese()) {
    StreamConverter converter;
    std::string converted;
    if (converter.Open(g_console.codeset.c_str(), "UTF-8")) {
      converter.Feed(chinese.data(), chinese.size(), &converted);
      // A character the terminal cannot show would turn the line into question marks: the
      // English line says the same.
      if (converter.Pending() == 0 && converted.find('?') == std::string::npos) line = converted;
    } else if (SameCodeset(g_console.codeset, "UTF-8")) {
      line = chinese;
    }
  }
  line += '\n';
  WriteAll(STDERR_FILENO, line.data(), line.size());
}

namespace {

// ---- The end of the run ------------------------------------------------------------------

std::mutex g_handlersLock;
// Never destroyed: the signal thread may still read it while the process exits.
std::vector<PHANDLER_ROUTINE>& g_handlers = *new std::vector<PHANDLER_ROUTINE>;
bool g_ignoreCtrlC = false;

// The signals the signal thread takes: SIGINT, SIGTERM and SIGHUP, each unless the program was
// started with it ignored (nohup, a background job of a shell without job control). That one
// stays ignored, as it would without the thread: a blocked signal is queued even while ignored,
// so it must stay out of the blocked set.
sigset_t g_endingSignals;

bool SettleEndingSignals() {
  sigemptyset(&g_endingSignals);
  bool any = false;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current;
    if (sigaction(s, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&g_endingSignals, s);
    any = true;
  }
  return any;
}

// The program's console handlers, the last installed first, until one has handled the event.
bool RunConsoleHandlers(DWORD event) {
  std::vector<PHANDLER_ROUTINE> handlers;
  {
    std::lock_guard<std::mutex> guard(g_handlersLock);
    if (event == CTRL_C_EVENT && g_ignoreCtrlC) return true;
    handlers = g_handlers;
  }
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
    if ((*it)(event)) return true;
  }
  return false;
}

// The thread the ending signals are delivered to (every other thread blocks them): a Windows
// console handler runs on a thread of its own too, and here it may lock and call libusb, which
// no signal handler may.
void* SignalThread(void*) {
  for (;;) {
    int signal = 0;
    if (sigwait(&g_endingSignals, &signal) != 0) continue;
    const bool handled = RunConsoleHandlers(CtrlEventOfSignal(signal));
    if (!SignalEndsProcess(signal, handled)) continue;
    g_ending.store(true);
    g_endLock.lock();  // kept: the process ends before anyone else may end it
    ReleaseDevices(false);
    // End as the signal's default action would, so the parent sees the signal.
    ::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal);
    _exit(128 + signal);
  }
  return nullptr;
}

// A return from main and exit() both come here.
void EndOfRun() {
  g_endLock.lock();
  ReleaseDevices(true);
  g_endLock.unlock();
}

// Before main and before any thread: the ending signals are blocked here so that every thread
// started later (libusb's among them) inherits the block and only the signal thread takes them.
void InstallMachine() {
  SettleConsole();
  InstallStdout();
  // A reader that goes away (scanfw | head) must not stop an update half way: the write fails
  // and the update goes on.
  ::signal(SIGPIPE, SIG_IGN);
  if (SettleEndingSignals()) {
    pthread_sigmask(SIG_BLOCK, &g_endingSignals, nullptr);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, SignalThread, nullptr) == 0) {
      pthread_detach(thread);
    } else {
      // Without the thread the signals keep their default action, as they would have.
      pthread_sigmask(SIG_UNBLOCK, &g_endingSignals, nullptr);
    }
  }
  atexit(EndOfRun);
}

// ---- Resources ---------------------------------------------------------------------------

const WORD kFirmwareId = 119;
const DWORD kErrorResourceTypeNotFound = 1813;
const DWORD kErrorResourceNameNotFound = 1814;
char g_entry;  // the firmware entry's handle is its address
char g_data;   // and the loaded data's

// Defined after everything it uses, so this file's other objects exist when it runs.
struct Installer {
  Installer() { InstallMachine(); }
} g_installer;

}  // namespace
}  // namespace lnx

DWORD WINAPI GetLastError(void) { return lnx::t_lastError; }

LANGID WINAPI GetUserDefaultLangID(void) { return lnx::RunLanguage(); }

DWORD WINAPI GetTickCount(void) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ms =
      static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<DWORD>(ms);  // wraps after 49.7 days, as on Windows
}

void WINAPI Sleep(DWORD ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  if (ms == INFINITE) {
    for (;;) pause();
  }
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  // Against an absolute deadline, so an interrupted sleep goes on for what is left of it.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  std::lock_guard<std::mutex> guard(lnx::g_handlersLock);
  if (handler == nullptr) {
    lnx::g_ignoreCtrlC = add != FALSE;
    return TRUE;
  }
  auto& list = lnx::g_handlers;
  if (add) {
    list.push_back(handler);
    return TRUE;
  }
  for (auto it = list.end(); it != list.begin();) {
    --it;
    if (*it == handler) {
      list.erase(it);
      return TRUE;
    }
  }
  lnx::SetLastErrorValue(87);  // ERROR_INVALID_PARAMETER
  return FALSE;
}

HRSRC WINAPI FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
  const bool typeMatches =
      reinterpret_cast<uintptr_t>(type) >= 0x10000 && strcmp(type, "BINARY") == 0;
  if (module != NULL || !typeMatches) {
    lnx::SetLastErrorValue(lnx::kErrorResourceTypeNotFound);
    return NULL;
  }
  if (reinterpret_cast<uintptr_t>(name) != lnx::kFirmwareId) {
    lnx::SetLastErrorValue(lnx::kErrorResourceNameNotFound);
    return NULL;
  }
  return &lnx::g_entry;
}

HGLOBAL WINAPI LoadResource(HMODULE, HRSRC entry) {
  if (entry != &lnx::g_entry) {
    lnx::SetLastErrorValue(ERROR_INVALID_HANDLE);
    return NULL;
  }
  return &lnx::g_data;
}

LPVOID WINAPI LockResource(HGLOBAL data) {
  if (data != &lnx::g_data) return NULL;
  // The embedded bytes themselves: a resource is never copied when it is locked.
  return const_cast<uint8_t*>(scanfw_image_begin);
}

DWORD WINAPI SizeofResource(HMODULE, HRSRC entry) {
  if (entry != &lnx::g_entry) return 0;
  return static_cast<DWORD>(scanfw_image_end - scanfw_image_begin);
}

HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes) {
  const UINT kZeroInit = 0x0040;
  void* memory =
      (flags & kZeroInit) != 0 ? calloc(1, bytes == 0 ? 1 : bytes) : malloc(bytes == 0 ? 1 : bytes);
  if (memory == NULL) lnx::SetLastErrorValue(ERROR_NOT_ENOUGH_MEMORY);
  return memory;
}

HLOCAL WINAPI LocalFree(HLOCAL memory) {
  free(memory);
  return NULL;
}

// Windows' critical sections may be entered again by the thread that holds them.
void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  cs->impl = new std::recursive_mutex;
}
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) {
  static_cast<std::recursive_mutex*>(cs->impl)->lock();
}
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  static_cast<std::recursive_mutex*>(cs->impl)->unlock();
}
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  delete static_cast<std::recursive_mutex*>(cs->impl);
  cs->impl = nullptr;
}

// There is no still-image service: every call fails as it does on Windows for a user without
// the rights to it, which the program already takes in its stride without a word.
SC_HANDLE WINAPI OpenSCManagerA(LPCSTR, LPCSTR, DWORD) {
  lnx::SetLastErrorValue(ERROR_ACCESS_DENIED);
  return NULL;
}
SC_HANDLE WINAPI OpenServiceA(SC_HANDLE, LPCSTR, DWORD) {
  lnx::SetLastErrorValue(ERROR_ACCESS_DENIED);
  return NULL;
}
BOOL WINAPI QueryServiceStatus(SC_HANDLE, LPSERVICE_STATUS) {
  lnx::SetLastErrorValue(ERROR_ACCESS_DENIED);
  return FALSE;
}
BOOL WINAPI QueryServiceConfigA(SC_HANDLE, LPQUERY_SERVICE_CONFIGA, DWORD, LPDWORD) {
  lnx::SetLastErrorValue(ERROR_ACCESS_DENIED);
  return FALSE;
}
BOOL WINAPI ChangeServiceConfigA(SC_HANDLE, DWORD, DWORD, DWORD, LPCSTR, LPCSTR, LPDWORD, LPCSTR,
                                 LPCSTR, LPCSTR, LPCSTR) {
  lnx::SetLastErrorValue(ERROR_ACCESS_DENIED);
  return FALSE;
}
BOOL WINAPI ControlService(SC_HANDLE, DWORD, LPSERVICE_STATUS) {
  lnx::SetLastErrorValue(ERROR_ACCESS_DENIED);
  return FALSE;
}
BOOL WINAPI StartServiceA(SC_HANDLE, DWORD, LPCSTR*) {
  lnx::SetLastErrorValue(ERROR_ACCESS_DENIED);
  return FALSE;
}
BOOL WINAPI CloseServiceHandle(SC_HANDLE) {
  lnx::SetLastErrorValue(ERROR_INVALID_HANDLE);
  return FALSE;
}
