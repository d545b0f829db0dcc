#include "device/discovery.h"

#include <cstdio>
#include <cstring>

#include "device/usbscan.h"
#include "messages/catalogue.h"

#ifndef SCANFW_TARGET_VENDOR_ID
#error "the build passes the target model's vendor id"
#endif
#ifndef SCANFW_TARGET_PRODUCT_ID
#error "the build passes the target model's product id"
#endif

const uint16_t kTargetVendorId = SCANFW_TARGET_VENDOR_ID;
const uint16_t kTargetProductId = SCANFW_TARGET_PRODUCT_ID;

namespace {
const int kDeviceNumbers = 256;
const size_t kNameBufferSize = 200;
}  // namespace

HANDLE FindTargetDevice(unsigned short row) {
  char name[kNameBufferSize];
  memset(name, 0, sizeof name);
  DEVICE_DESCRIPTOR descriptor;
  DWORD returned = 0;
  for (int n = 0; n < kDeviceNumbers; ++n) {
    snprintf(name, sizeof name, "\\\\.\\usbscan%d", n);
    // Synchronous handle (no FILE_FLAG_OVERLAPPED): the transport relies on every transfer
    // having finished when WriteFile or ReadFile returns.
    HANDLE device =
        CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                    OPEN_EXISTING, FILE_ATTRIBUTE_SYSTEM, NULL);
    if (device == INVALID_HANDLE_VALUE) continue;
    memset(&descriptor, 0, sizeof descriptor);
    returned = 0;
    if (!DeviceIoControl(device, kIoctlGetDeviceDescriptor, &descriptor, sizeof descriptor,
                         &descriptor, sizeof descriptor, &returned, NULL)) {
      ShowMessage(kMsgDescriptorError, row);
      CloseHandle(device);
      continue;
    }
    if (descriptor.usVendorId == kTargetVendorId && descriptor.usProductId == kTargetProductId) {
      return device;
    }
    CloseHandle(device);
  }
  return INVALID_HANDLE_VALUE;
}
