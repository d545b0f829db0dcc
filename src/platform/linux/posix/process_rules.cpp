/*
 * Reduces a clock reading to a 32-bit tick and filters the ending signals through the caller's
 * test, keeping no state between calls.
 */
#include "posix/process_rules.h"

#include <signal.h>

namespace lnx {

// ---- The clock --------------------------------------------------------------------------

uint32_t TickOf(const timespec& now) {
  // Widened before multiplying, so only the final cast wraps: 4294968 s makes 4294968000 ms,
  // returned as 704.
  const uint64_t ms =
      static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

// ---- Signals that end the run -----------------------------------------------------------

std::vector<int> EndingSignals() { return {SIGINT, SIGQUIT, SIGTERM, SIGHUP}; }

std::vector<int> SignalsTaken(bool (*ignoredAtStart)(int)) {
  std::vector<int> taken;
  for (int s : EndingSignals()) {
    if (!ignoredAtStart(s)) taken.push_back(s);
  }
  return taken;
}

}  // namespace lnx
