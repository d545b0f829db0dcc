// What the program prints beside the catalogue: the lines on standard error, and the silence
// once a signal is ending the run. The console itself (the language, standard output in the
// terminal's character set) is settled before main, in console.cpp.
#pragma once

#include "stderr_lines.h"

namespace lnx {

// Prints one line on standard error in the run's language, converted to the terminal's
// character set. Standard output is left exactly the program's.
void ReportProblem(const ProblemLine& line);

// From now on nothing more reaches standard output or standard error: the run is being ended by
// a signal, and what the main thread still prints would come from the scanner being taken away
// under it, which would only mislead.
void SilenceOutput();

}  // namespace lnx
