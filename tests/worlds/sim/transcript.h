// The scanner's side of a simulated run in the words of a scenario file's expect-device, read
// from the scanner model's log as the other worlds' suites read theirs
// (scanfw_kit/device_log.py, `transcript`), so that one transcript is checked in every world.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testbed {

// One word for each event of the log (its lines without their times, as sim::Scanner::log
// holds them): a command named from its bytes alone, reply:S, data:N, partial, and a transfer's
// fault as fault:OP:K:MODE[:N]. Lines of no such event (the transfer lines, the replies' own
// lines) give none.
std::vector<std::string> DeviceTranscript(const std::vector<std::string>& log);

// An expect-device transcript as this world shows it: data:image is the image in one write of
// `imageLength` bytes, as the Windows program sends it.
std::vector<std::string> AsShownHere(const std::vector<std::string>& words, uint32_t imageLength);

}  // namespace testbed
