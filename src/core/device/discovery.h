// Finding the scanner: the first platform function of a run.
#pragma once

#include "platform/base.h"

// Opens the first device that is the target model (the build's vendor and product ids) and
// returns its handle, which the run keeps until it ends; INVALID_HANDLE_VALUE when none opens.
// Every other device it opens is closed before the next is tried. What it prints is in the
// language `row`, which the run keeps as long as it runs.
//
// Windows: tries "\\.\usbscan0" to "\\.\usbscan255" and reads each one's descriptor from the
// still-image driver (platform/windows/device/usbscan.h); a failed query prints message 1 and
// the next name is tried.
// Linux: takes libusb's device list once, in bus and then address order with hubs left out (the
// first 256 of them, as the driver's 256 names), and opens no device whose cached descriptor has
// other ids. A scanner that does not open gets a line on standard error and the next one is
// tried; no catalogue message, since the cached descriptor's query cannot fail. The transfers'
// messages are printed in `row`.
HANDLE FindTargetDevice(unsigned short row);
