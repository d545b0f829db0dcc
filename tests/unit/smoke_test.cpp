/*
 * Runs the whole program against a simulated machine and compares exit code and exact console
 * text.
 */
#include "support.h"

using SmokeTest = SimTest;

TEST_F(SmokeTest, NoScanner) {
  EXPECT_EQ(0, Run());
  EXPECT_EQ("0\r\nDevice not found!!\r\nEnd program...\r\n\r\n", m().output);
}

TEST_F(SmokeTest, CleanUpdate) {
  // Slot 3 rather than 0, so finding it takes more than trying the first.
  m().AttachScanner(3);
  EXPECT_EQ(0, Run());
  EXPECT_EQ(
      "0\r\nDevice found!!\r\n\r\nLoading firmware...\r\n\r\n\r\nChecking firmware...\r\n\r\n"
      "Sending firmware...\r\n\r\nFW Upgrade! Please wait...\r\n\r\n"
      "Burning firmware done!!\r\n\r\n",
      m().output);
}
