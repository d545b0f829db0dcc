// The Linux machine's insides shared by its two halves: the USB side (machine.cpp) and the
// process side (process.cpp: console, language, resources, time, signals, the end of the run).
#pragma once

#include <string>

#include "platform/linux/mappings.h"
#include "platform/windows_api.h"

namespace lnx {

// The run's language, settled once from the locale before anything is printed.
LANGID RunLanguage();
bool RunIsChinese();

// Prints one line on standard error in the run's language, converted to the terminal's
// character set. Standard output is left exactly the program's.
void ReportProblem(const ProblemLine& line);

void SetLastErrorValue(DWORD error);

// Gives the scanner back: releases every claimed interface and attaches again each kernel
// driver that the machine detached. Safe from any thread and more than once; `closeHandles`
// also closes the libusb handles and the context, which only the thread ending the run may do.
void ReleaseDevices(bool closeHandles);

}  // namespace lnx
