// What the end of the run needs of the scanner's side (scanner.cpp), for run_end.cpp.
#pragma once

namespace lnx {

// Gives the scanner back: from its start no transfer begins; a transfer in flight is cancelled
// and its end awaited (bounded); then the interface is released when claimed and a kernel
// driver that the claim detached is attached again. Safe from any thread and more than once,
// even while the main thread is inside a transfer; `close` also closes libusb's handle and
// context, which only the thread ending the run may do, once nothing else runs.
void GiveBackScanner(bool close);

}  // namespace lnx
