// The whole program, run in-process against the current simulated machine.
#pragma once

#include <string>
#include <vector>

namespace testbed {

// The environment variable that names the device log of every run that names none itself.
constexpr const char* kDeviceLogVariable = "SCANFW_DEVICE_LOG";

// Runs the program's entry with these arguments (after the program name), capturing its
// standard output into the machine's output. Returns the exit code. The device log (the
// machine's devices, then the scanner model's lines, each after the milliseconds since the run
// began on the virtual clock: the shape of the other worlds' logs) goes to `deviceLog`, or to
// the file SCANFW_DEVICE_LOG names when `deviceLog` is empty; nowhere when neither names one.
// A run past the machine's bound of calls (sim::kRecordedCalls) says so on standard error and
// in the device log, before its exit line.
int RunProgram(const std::vector<std::string>& args, const std::string& deviceLog = "");

}  // namespace testbed
