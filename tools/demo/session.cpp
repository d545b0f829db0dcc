// Runs the real entry against the simulated machine and shows its console as it is printed.
//
// The simulated machine captures the program's standard output; the demo looks at it before
// every platform call the program makes (OnCall actions that re-arm themselves), so each piece
// of output is shown when the program printed it, at the virtual time it printed it. The same
// actions give the scanner's work a duration on the virtual clock (the image transfer and each
// step of the burn) and note the service's state when the image goes to the scanner.
#include <iconv.h>
#include <time.h>

#include <cstring>

#include "demo.h"
#include "testbed/run.h"

namespace demo {
namespace {

// The scanner's pace: the image goes over the bus at about 10 MB/s, and the burn reports a
// new step every 2 s.
const DWORD kImageBytesPerMs = 10000;
const DWORD kBurnStepMs = 2000;

// The platform calls after which output can appear or time can pass.
const char* const kWatched[] = {
    "GetUserDefaultLangID",
    "CreateFileA",
    "DeviceIoControl",
    "CloseHandle",
    "FindResourceA",
    "LoadResource",
    "LockResource",
    "SizeofResource",
    "CreateEventA",
    "WriteFile",
    "ReadFile",
    "WaitForSingleObject",
    "GetOverlappedResult",
    "GetTickCount",
    "Sleep",
    "OpenSCManagerA",
    "OpenServiceA",
    "QueryServiceStatus",
    "QueryServiceConfigA",
    "ChangeServiceConfigA",
    "ControlService",
    "StartServiceA",
    "CloseServiceHandle",
};

struct Live {
  FILE* console = nullptr;
  bool raw = false;
  bool realTime = false;
  size_t shown = 0;   // bytes of the program's output already shown
  DWORD shownAt = 0;  // virtual time of the last output shown
  SessionResult* result = nullptr;
};

Live g_live;

void SleepForReal(DWORD ms) {
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&t, &t) != 0) {
  }
}

// Shows what the program printed since the last look, after as much real time as passed on the
// virtual clock in between.
void ShowNewOutput() {
  sim::Machine& m = sim::M();
  if (m.output.size() == g_live.shown) return;
  const std::string piece = m.output.substr(g_live.shown);
  g_live.shown = m.output.size();
  if (g_live.realTime) SleepForReal(static_cast<DWORD>(m.ticks - g_live.shownAt));
  g_live.shownAt = m.ticks;
  const std::string text = g_live.raw ? piece : ForTerminal(piece);
  fwrite(text.data(), 1, text.size(), g_live.console);
  fflush(g_live.console);
}

bool IsProgressQuery(const sim::Transfer& t) {
  return t.kind == sim::Transfer::kCommand &&
         scanner_recognise(t.bytes.data(), static_cast<uint32_t>(t.bytes.size())) ==
             SCANNER_PROGRESS_QUERY;
}

void BeforeCall(const std::string& fn);

void Watch(const std::string& fn, int nth) {
  sim::M().OnCall(fn, nth, [fn]() { BeforeCall(fn); });
}

void BeforeCall(const std::string& fn) {
  sim::Machine& m = sim::M();
  // The count is still that of the calls before this one.
  Watch(fn, m.CallCount(fn) + 2);
  ShowNewOutput();
  sim::Scanner& s = m.scanner;
  if (fn == "WriteFile") {
    if (s.ExpectsImage()) {
      // This write is the image.
      g_live.result->during = TakeServiceState("at the image transfer");
      m.Advance(sim::EmbeddedImageLength() / kImageBytesPerMs);
    } else if (!g_live.result->updateRan) {
      g_live.result->during = TakeServiceState("at the first transfer to the scanner");
    }
    g_live.result->updateRan = true;
  } else if (fn == "ReadFile" && !s.transfers.empty() && IsProgressQuery(s.transfers.back())) {
    m.Advance(kBurnStepMs);
  }
}

}  // namespace

ServiceState TakeServiceState(const char* when) {
  const sim::Service& s = sim::M().service;
  ServiceState st;
  st.exists = s.exists;
  st.state = s.state;
  st.startType = s.startType;
  st.when = when;
  return st;
}

std::string ForTerminal(const std::string& bytes) {
  std::string lf;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    lf += bytes[i];
  }
  // Big5 trail bytes are never 0x0D or 0x0A, so line ends could be dropped before converting.
  iconv_t cd = iconv_open("UTF-8", "CP950");
  if (cd == reinterpret_cast<iconv_t>(-1)) return lf;
  std::string out(lf.size() * 3 + 16, '\0');
  char* in = &lf[0];
  size_t inLeft = lf.size();
  char* o = &out[0];
  size_t outLeft = out.size();
  const size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) return lf;  // not code page 950 after all: as it is
  out.resize(out.size() - outLeft);
  return out;
}

SessionResult RunSession(const World& world, FILE* console, bool raw, bool realTime) {
  SessionResult result;
  sim::Machine& m = sim::M();
  g_live = Live();
  g_live.console = console;
  g_live.raw = raw;
  g_live.realTime = realTime;
  g_live.shownAt = m.ticks;
  g_live.result = &result;
  for (const char* fn : kWatched) Watch(fn, 1);

  const DWORD start = m.ticks;
  result.before = TakeServiceState("before");
  result.during.when = "no update ran";
  result.exitCode = testbed::RunProgram(world.args);
  ShowNewOutput();
  result.after = TakeServiceState("after");
  result.virtualMs = m.ticks - start;
  m.ForgetActions();
  g_live = Live();
  return result;
}

}  // namespace demo
