// Finding the scanner among the still-image driver's devices.
#pragma once

#include <cstdint>

#include "platform/windows_api.h"

// The still-image driver's control code and descriptor record; the SDK keeps both in driver-kit
// headers, so the program defines them from the values the driver answers to.
const DWORD kIoctlGetDeviceDescriptor = 0x80002018;

struct DEVICE_DESCRIPTOR {
  uint16_t usVendorId;
  uint16_t usProductId;
  uint16_t usBcdDevice;
  uint16_t usLanguageId;
};
static_assert(sizeof(DEVICE_DESCRIPTOR) == 8, "the driver fills exactly 8 bytes");

extern const uint16_t kTargetVendorId;
extern const uint16_t kTargetProductId;

// Tries "\\.\usbscan0" to "\\.\usbscan255" and returns the open handle of the first device whose
// descriptor names the target model, or INVALID_HANDLE_VALUE when none does. Every other handle
// it opens is closed before the next name is tried.
HANDLE FindTargetDevice(unsigned short row);
