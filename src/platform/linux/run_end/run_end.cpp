// The end of the run, on each way it can end: a return from main or exit(), and SIGINT, SIGQUIT,
// SIGTERM or SIGHUP. Either way the scanner is given back first, once; a signal then ends the
// process as itself, so the parent sees it.
//
// The locking, whole: g_endLock is taken by whichever thread ends the run, and the signal thread
// keeps it until the process is gone, so the two ends never both run. The scanner's own lock
// (scanner.cpp, g_lock) is held while a transfer is submitted and never while it is waited on.
// The give-back takes it first and marks the scanner given back, so no transfer is submitted
// after that; it cancels the one in flight and waits for its end (bounded; the wait lets g_lock
// go, and the main thread takes it only to say the transfer ended, or to be refused the next),
// and only then releases the interface and attaches the driver. So the signal thread can give
// the scanner back while the main thread is inside a transfer, and nothing reaches the scanner
// after the release; only the exit handler, on the main thread, closes libusb.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "posix/console.h"
#include "posix/process_rules.h"
#include "service/interrupt_guard.h"
#include "usb/scanner.h"

namespace lnx {
namespace {

std::mutex g_endLock;

// The signals the signal thread takes (SignalsTaken): one the program was started with ignored
// stays ignored, as it would without the thread: a blocked signal is queued even while ignored,
// so it must stay out of the blocked set.
sigset_t g_endingSignals;

bool IgnoredAtStart(int s) {
  struct sigaction current;
  return sigaction(s, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

bool SettleEndingSignals() {
  sigemptyset(&g_endingSignals);
  const std::vector<int> taken = SignalsTaken(IgnoredAtStart);
  for (int s : taken) sigaddset(&g_endingSignals, s);
  return !taken.empty();
}

// The thread the ending signals are delivered to (every other thread blocks them): it may lock
// and call libusb, which no signal handler may.
void* SignalThread(void*) {
  int signal = 0;
  while (sigwait(&g_endingSignals, &signal) != 0) {
  }
  SilenceOutput();
  g_endLock.lock();  // kept: the process ends before anyone else may end it
  // libusb's handles stay open: the main thread may still be inside a transfer on them.
  GiveBackScanner(false);
  // End as the signal's default action would, so the parent sees the signal.
  ::signal(signal, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(signal);
  _exit(128 + signal);
}

void EndOfRun() {
  g_endLock.lock();
  GiveBackScanner(true);
  g_endLock.unlock();
}

}  // namespace
}  // namespace lnx

// Before the scanner is looked for, so before libusb starts a thread of its own: the ending
// signals are blocked here, on the main thread, and every thread started later inherits the
// block, so only the signal thread takes them.
void InstallInterruptGuard() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  atexit(lnx::EndOfRun);
  if (!lnx::SettleEndingSignals()) return;
  pthread_sigmask(SIG_BLOCK, &lnx::g_endingSignals, nullptr);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, lnx::SignalThread, nullptr) == 0) {
    pthread_detach(thread);
  } else {
    // Without the thread the signals keep their default action, as they would have.
    pthread_sigmask(SIG_UNBLOCK, &lnx::g_endingSignals, nullptr);
  }
}
