// What keeps a simulated run from running away: the clock that moves on its own after a stretch
// of calls that left it still, and the bound past which the machine records nothing more.
#include <gtest/gtest-spi.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "protocol.h"
#include "support.h"

namespace {

class MachineBoundsTest : public SimTest {
 protected:
  // Calls that take no time until the run has made `calls` in all.
  void CallUntil(uint64_t calls) {
    while (m().log.size() < calls) GetTickCount();
  }
};

TEST_F(MachineBoundsTest, TheClockMovesAfterAStretchOfCallsThatLeftItStill) {
  m().ticks = 5;
  for (uint64_t i = 0; i < sim::kStillClockCalls; ++i) ASSERT_EQ(5u, GetTickCount()) << i;
  EXPECT_EQ(5 + sim::kStillClockStepMs, GetTickCount());
  EXPECT_EQ(1u, m().stillClockSteps);

  // A pause of nothing leaves the clock still; the call after the stretch finds it moved.
  for (uint64_t i = 1; i < sim::kStillClockCalls; ++i) Sleep(0);
  EXPECT_EQ(5 + 2 * sim::kStillClockStepMs, GetTickCount());

  // Time that passes starts the stretch again, from the clock as it then stands.
  Sleep(1);
  const DWORD now = 6 + 2 * sim::kStillClockStepMs;
  for (uint64_t i = 1; i < sim::kStillClockCalls; ++i) ASSERT_EQ(now, GetTickCount()) << i;
  m().Advance(1);
  for (uint64_t i = 0; i < sim::kStillClockCalls; ++i) ASSERT_EQ(now + 1, GetTickCount()) << i;
  EXPECT_EQ(2u, m().stillClockSteps);
  EXPECT_FALSE(m().RecordFull());
}

TEST_F(MachineBoundsTest, PastItsBoundTheRunKeepsNothingMoreAndFails) {
  m().AttachScanner(0);
  std::vector<std::string> written;
  m().scanner.onLine = [&written](const std::string& line) { written.push_back(line); };
  HANDLE device =
      CreateFileA("\\\\.\\usbscan0", GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
  ASSERT_NE(INVALID_HANDLE_VALUE, device);
  unsigned char query[SCANNER_COMMAND_LENGTH];
  scanner_command_block(query, SCANNER_CODE_STATUS, SCANNER_SELECTOR_READY, 0, 0);
  OVERLAPPED ov{};
  DWORD count = 0;
  // The last call the record keeps is a transfer, and the one after it another.
  CallUntil(sim::kRecordedCalls - 1);
  ASSERT_TRUE(WriteFile(device, query, sizeof query, &count, &ov));
  EXPECT_FALSE(m().RecordFull());
  const size_t transfers = m().scanner.transfers.size();
  const size_t lines = m().scanner.log.size();
  const size_t uses = m().overlappedUses.size();
  ASSERT_EQ(written.size(), lines);
  ASSERT_EQ(sim::kRecordedCalls, m().log.size());

  unsigned char reply[SCANNER_REPLY_LENGTH];
  EXPECT_TRUE(ReadFile(device, reply, sizeof reply, &count, &ov));
  EXPECT_EQ(SCANNER_STATE_READY_TOO, reply[SCANNER_STATE_OFFSET]) << "the scanner still answers";
  EXPECT_TRUE(WriteFile(device, query, sizeof query, &count, &ov));
  CallUntil(sim::kRecordedCalls);
  for (int i = 0; i < 1000; ++i) GetTickCount();
  EXPECT_TRUE(m().RecordFull());
  EXPECT_EQ(sim::kRecordedCalls, m().log.size());
  EXPECT_EQ(transfers, m().scanner.transfers.size());
  EXPECT_EQ(lines, m().scanner.log.size());
  EXPECT_EQ(lines, written.size());
  EXPECT_EQ(uses, m().overlappedUses.size());
  CloseHandle(device);
  m().scanner.onLine = nullptr;

  // A whole run after it: its output is not kept, and its device log ends with the bound's line.
  const std::string path = ::testing::TempDir() + "machine_bounds_" + std::to_string(getpid());
  EXPECT_EQ(0, testbed::RunProgram({}, path));
  EXPECT_EQ("", m().output);
  std::ifstream f(path);
  std::vector<std::string> log;
  for (std::string l; std::getline(f, l);) log.push_back(l);
  std::remove(path.c_str());
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(sim::Machine::RecordBoundLine(), log[log.size() - 2]);
  EXPECT_NE(std::string::npos, log[log.size() - 2].find("100000 platform calls"));
  EXPECT_NONFATAL_FAILURE(ExpectWithinRecordBound(), "sim::kRecordedCalls");
  sim::Reset();
}

}  // namespace
