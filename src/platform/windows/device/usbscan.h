// What the Windows discovery and transport share with the still-image driver's device files.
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

// Milliseconds to wait for a transfer's event after the transfer call has returned.
const DWORD kTransferWaitMs = 1000;
