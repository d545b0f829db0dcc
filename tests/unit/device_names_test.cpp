// The device names the simulated machine answers to: only those the still-image driver makes.
#include "worlds/sim/machine/device_names.h"

#include <gtest/gtest.h>

namespace {

TEST(DeviceNames, OnlyTheNamesTheDriverMakes) {
  const struct {
    const char* name;
    int number;
  } cases[] = {
      {"\\\\.\\usbscan0", 0},
      {"\\\\.\\usbscan7", 7},
      {"\\\\.\\usbscan255", 255},
      {"\\\\.\\usbscan256", -1},
      {"\\\\.\\usbscan07", -1},
      {"\\\\.\\usbscan", -1},
      {"\\\\.\\usbscan-1", -1},
      {"\\\\.\\usbscan1x", -1},
      {"\\\\.\\USBSCAN1", -1},
      {"/dev/bus/usb/001/002", -1},
      {"\\\\.\\usbscan99999999999", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(StillImageDeviceNumber(c.name), c.number) << c.name;
  EXPECT_EQ(StillImageDeviceNumber(nullptr), -1);
}

}  // namespace
