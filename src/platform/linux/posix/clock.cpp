// The clock and the pause the core times its waits with: CLOCK_MONOTONIC, which no change of the
// system's time moves.
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "platform/base.h"
#include "posix/process_rules.h"

DWORD ReadTickCount() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return lnx::TickOf(now);
}

void PauseFor(DWORD ms) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const timespec deadline = lnx::DeadlineAfter(now, ms);
  // Against an absolute deadline, so an interrupted sleep goes on for what is left of it.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}
