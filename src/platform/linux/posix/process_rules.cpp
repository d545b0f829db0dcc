/*
 * Clock arithmetic and a filter over a fixed signal list, all without state: the caller passes in
 * the clock reading and the ignored-signal test.
 */
#include "posix/process_rules.h"

#include <signal.h>

namespace lnx {

// ---- The clock --------------------------------------------------------------------------

uint32_t TickOf(const timespec& now) {
  const uint64_t ms =
      static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

timespec DeadlineAfter(const timespec& now, uint32_t ms) {
  timespec deadline = now;
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // One carry is enough when `now` is normalised: 5.9 s plus 1200 ms gives 6 s and 1100000000 ns,
  // carried to 7 s and 100000000 ns.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

// ---- Signals that end the run -----------------------------------------------------------

std::vector<int> EndingSignals() { return {SIGINT, SIGQUIT, SIGTERM, SIGHUP}; }

std::vector<int> SignalsTaken(bool (*ignoredAtStart)(int)) {
  std::vector<int> taken;
  for (int s : EndingSignals()) {
    if (!ignoredAtStart(s)) taken.push_back(s);
  }
  // Empty when every signal was ignored; SettleEndingSignals then returns false and no signal
  // thread starts.
  return taken;
}

}  // namespace lnx
