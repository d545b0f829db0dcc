#include "platform/linux/mappings.h"

#include <gtest/gtest.h>

namespace {

TEST(DeviceOrder, HubsLeftOutThenBusThenAddress) {
  std::vector<lnx::ListedDevice> listed = {
      {2, 1, 9}, {2, 5, 0}, {1, 7, 0}, {1, 1, 9}, {1, 3, 0xFF}};
  EXPECT_EQ(lnx::OrderDevices(listed), (std::vector<size_t>{4, 2, 1}));
}

}  // namespace
