// The whole program, run in-process against the current simulated machine.
#pragma once

#include <string>
#include <vector>

namespace testbed {

// Runs the program's entry with these arguments (after the program name), capturing its
// standard output into the machine's output. Returns the exit code.
int RunProgram(const std::vector<std::string>& args);

}  // namespace testbed
