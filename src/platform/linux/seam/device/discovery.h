// Finding the scanner among the USB devices libusb lists.
#pragma once

#include "platform/base.h"

// Takes libusb's device list once, in bus and then address order with hubs left out (the first
// 256 of them, as the driver's 256 names), and opens the first device with the target model's
// ids that opens; no other device is opened. A scanner that does not open gets a line on standard
// error and the next one is tried. No catalogue message: the ids come from libusb's cached
// descriptor, whose query cannot fail. The transfers' messages are printed in `row`, which the
// run keeps as long as it runs. INVALID_HANDLE_VALUE when no scanner opens.
HANDLE FindTargetDevice(unsigned short row);
