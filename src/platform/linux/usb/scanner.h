// What the end of the run needs of the scanner's side (scanner.cpp), for run_end.cpp.
#pragma once

namespace lnx {

// Gives the scanner back: releases its interface when claimed and attaches again a kernel driver
// that the claim detached. Safe from any thread and more than once, even while the main thread
// is inside a transfer; `close` also closes libusb's handle and context, which only the thread
// ending the run may do, once nothing else runs.
void GiveBackScanner(bool close);

}  // namespace lnx
