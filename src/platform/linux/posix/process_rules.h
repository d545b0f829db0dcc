// The process's decisions, as small pure functions: the clock's milliseconds from what the
// kernel's clock says, a pause's deadline, and which signals end the run through the signal thread.
// clock.cpp and run_end/run_end.cpp only feed them what the system says, so they are tested
// without either.
#pragma once

#include <time.h>

#include <cstdint>
#include <vector>

namespace lnx {

// ---- The clock --------------------------------------------------------------------------

// The core's millisecond tick from a reading of CLOCK_MONOTONIC: whole milliseconds, in 32
// bits, wrapping after 49.7 days as the core's unsigned differences expect.
uint32_t TickOf(const timespec& now);

// The reading of CLOCK_MONOTONIC `ms` milliseconds after `now`, as clock_nanosleep takes an
// absolute one: the nanoseconds always below a whole second, or the sleep is refused at once.
timespec DeadlineAfter(const timespec& now, uint32_t ms);

// ---- Signals that end the run -----------------------------------------------------------

// The signals a user or a session sends to end a console program: Ctrl+C, Ctrl+\, a kill, the
// terminal closed. Each is taken by the signal thread, so the scanner is given back first.
std::vector<int> EndingSignals();

// Of EndingSignals(), those the signal thread takes: each but one the program was started with
// ignored (`ignoredAtStart` says, as sigaction reads it; nohup, a background job of a shell
// without job control), which stays ignored as it would without the thread.
std::vector<int> SignalsTaken(bool (*ignoredAtStart)(int));

}  // namespace lnx
