// The simulated machine's device log, the one a capture of the run is written from: the
// devices, the scanner model's lines at their virtual times, and each transfer as the bus
// carried it, a transfer call's own fault included.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "support.h"

namespace {

class DeviceLogTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // ctest runs each test as a process of its own, several at once.
    path_ = ::testing::TempDir() + "device_log_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
            std::to_string(getpid()) + ".log";
    std::remove(path_.c_str());
  }
  void TearDown() override {
    std::remove(path_.c_str());
    SimTest::TearDown();
  }

  std::vector<std::string> Lines() {
    std::ifstream f(path_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return lines;
  }

  // The log's transfer lines, without their times.
  std::vector<std::string> Transfers() {
    std::vector<std::string> out;
    for (const std::string& l : Lines()) {
      const size_t at = l.find(' ');
      if (l.compare(at + 1, 9, "transfer ") == 0) out.push_back(l.substr(at + 1));
    }
    return out;
  }

  std::string path_;
};

const char kReady[] = "bytes=20020000120002000000000000000000";
const char kBusy[] = "bytes=ffffffff0700ffffffffffffffffffffffffffffffffffffffffffffffffffff";

TEST_F(DeviceLogTest, TheRunNamesItsFileAndTheLogTellsTheDevicesThenTheScannerAtItsTimes) {
  m().devices[1].kind = sim::DeviceKind::kDescriptorFails;
  m().AttachScanner(125);
  m().scanner.ready = {7, 6};
  m().ticks = 0xFFFFFF00u;  // the clock wraps during the run; the log's times do not
  EXPECT_EQ(0, testbed::RunProgram({}, path_));
  const std::vector<std::string> lines = Lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ("0 device 1 vid=0x0000 pid=0x0000 bcd=0x0100 bus=1 addr=3 descriptor-fails", lines[0]);
  char target[128];
  snprintf(target, sizeof target,
           "0 device 125 vid=0x%04x pid=0x%04x bcd=0x0100 bus=2 addr=7 target",
           SCANFW_TARGET_VENDOR_ID, SCANFW_TARGET_PRODUCT_ID);
  EXPECT_EQ(target, lines[1]);
  EXPECT_EQ("0 cmd 125 20020000120002000000000000000000", lines[2]);
  // The busy reply's pause: the second query a second later on the virtual clock.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "1000 transfer 125 out ep=0x01 asked=16 moved=16 " + std::string(kReady)),
            lines.end());
  EXPECT_EQ(std::to_string(static_cast<DWORD>(m().ticks - 0xFFFFFF00u)) + " exit status=0",
            lines.back());
}

TEST_F(DeviceLogTest, WithoutAFileNamedTheEnvironmentNamesIt) {
  m().AttachScanner(0);
  setenv(testbed::kDeviceLogVariable, path_.c_str(), 1);
  Run();
  unsetenv(testbed::kDeviceLogVariable);
  EXPECT_EQ(kReady, Transfers().at(0).substr(Transfers().at(0).rfind(' ') + 1));
  std::remove(path_.c_str());
  Run();
  EXPECT_TRUE(Lines().empty()) << "no file named, none written";
}

// A call's own fault is the bus's too: the scanner makes it as its fault of that transfer.
TEST_F(DeviceLogTest, ATransferCallsOwnFaultShowsAsTheBusCarriedIt) {
  const struct {
    const char* what;
    const char* fn;
    sim::Fault fault;
    std::string line;  // the second transfer line
  } cases[] = {
      {"a write that fails", "WriteFile", support::Zero(),
       std::string("transfer 0 out ep=0x01 asked=16 moved=0 fault=zero ") + kReady},
      {"a write cut short", "WriteFile", support::Counted(8),
       std::string("transfer 0 out ep=0x01 asked=16 moved=8 ") + kReady},
      {"a read that fails", "ReadFile", support::Zero(),
       "transfer 0 in ep=0x81 asked=32 moved=0 fault=zero bytes="},
      {"a read cut short", "ReadFile", support::Counted(5),
       "transfer 0 in ep=0x81 asked=32 moved=5 bytes=ffffffff07"},
      // A count beyond the transfer misreports it; the bus moved what was asked.
      {"a read miscounted long", "ReadFile", support::Counted(40),
       std::string("transfer 0 in ep=0x81 asked=32 moved=32 ") + kBusy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim::Reset();
    m().AttachScanner(0);
    m().scanner.ready = {7, 6};
    // The call's fault on the first transfer of its kind: the write, or the read after it.
    const size_t at = std::string(c.fn) == "WriteFile" ? 0 : 1;
    m().FailCall(c.fn, 1, c.fault);
    testbed::RunProgram({}, path_);
    const std::vector<std::string> t = Transfers();
    ASSERT_GT(t.size(), at);
    EXPECT_EQ(c.line, t[at]);
  }
}

}  // namespace
