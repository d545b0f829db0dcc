// Devices that lie: a scanner whose replies come short or not at all, one that switches between
// busy and burning by a script of its own, a driver that fills less of the descriptor than it
// should. Every run ends with its way out's last message, the service restored once.
#include "support.h"

namespace {

using namespace support;

class LyingDeviceTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    SetUpTakenOverRun(m());
  }

  size_t Count(const std::string& text) {
    size_t n = 0;
    for (size_t at = m().output.find(text); at != std::string::npos;
         at = m().output.find(text, at + 1)) {
      ++n;
    }
    return n;
  }

  void ExpectEndsWith(const std::string& tail) {
    ASSERT_GE(m().output.size(), tail.size()) << m().output;
    EXPECT_EQ(tail, m().output.substr(m().output.size() - tail.size()));
  }

  void ExpectRestoredOnce() {
    EXPECT_EQ(1, RestoresAfterLastMessage(m().log));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), m().service.state);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_AUTO_START), m().service.startType);
  }
};

// The scanner starts to answer short from the nth reply on: the ready query's, the write
// command's or the first progress query's.
TEST_F(LyingDeviceTest, ShortOrMissingReplyEndsTheStepAfterTheSizeMessage) {
  const struct {
    int fromRead;
    const char* step;
  } steps[] = {{1, kStatusError}, {2, kCommandError}, {3, kBurnError}};
  for (const auto& step : steps) {
    for (DWORD length : {0u, 1u, 16u, 31u}) {
      SCOPED_TRACE(std::to_string(length) + " bytes from reply " + std::to_string(step.fromRead));
      sim::Reset();
      SetUpTakenOverRun(m());
      m().OnCall("ReadFile", step.fromRead, [length] { sim::M().scanner.replyLength = length; });
      EXPECT_EQ(0, Run());
      ExpectEndsWith(Shown(kSizeMismatch) + Shown(step.step));
      EXPECT_EQ(static_cast<size_t>(step.fromRead), m().Calls("ReadFile").size())
          << "nothing is read after the short reply";
      const auto writes = m().Calls("WriteFile");
      EXPECT_LT(writes.back()->seq, m().Calls("ReadFile").back()->seq)
          << "nothing is written after the short reply";
      ExpectRestoredOnce();
      EXPECT_EQ("none", Describe(LeftOpen(m(), true)));
    }
  }
}

TEST_F(LyingDeviceTest, ScriptedBusyAndBurningStatesEndAsTheScriptSays) {
  const struct {
    const char* name;
    std::vector<uint16_t> ready;
    std::vector<uint16_t> progress;
    DWORD transferMs;
    size_t busy;  // "Device is busy..." messages
    size_t progressLines;
    const char* last;
  } cases[] = {
      // 7 is busy while waiting for ready; bytes 00 07 (0x0700) are not 7 and busy as well.
      {"busy, burning, busy, swapped bytes, then ready", {7, 1, 7, 0x0700, 6}, {0}, 0, 4, 0, kDone},
      {"burning twice, then busy", {6}, {7, 7, 1}, 0, 0, 2, kBurnError},
      {"busy once, burning once, then ready", {1, 6}, {7, 6}, 0, 1, 1, kDone},
      {"burning in swapped bytes", {0}, {0x0700}, 0, 0, 0, kBurnError},
      // Never ready: one query a second for the whole ready wait.
      {"busy for ever", {1}, {0}, 0, 600, 0, kNotResponding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Reset();
    SetUpTakenOverRun(m());
    m().scanner.ready = c.ready;
    m().scanner.progress = c.progress;
    m().scanner.transferMs = c.transferMs;
    EXPECT_EQ(0, Run());
    ExpectEndsWith(Shown(c.last));
    EXPECT_EQ(c.busy, Count("Device is busy... Please wait..."));
    EXPECT_EQ(c.progressLines, Count("Burning firmware... ("));
    ExpectRestoredOnce();
  }
}

// A scanner that reports burning for ever is followed only as long as the poll's bound.
TEST_F(LyingDeviceTest, BurningForEverEndsAtThePollBound) {
  m().scanner.progress = {7};
  m().scanner.transferMs = 1000;  // each exchange takes two seconds of virtual time
  EXPECT_EQ(0, Run());
  ExpectEndsWith(Shown(kBurnError));
  const size_t lines = Count("Burning firmware... (");
  EXPECT_GE(lines, 400u);
  EXPECT_LE(lines, 451u);
  ExpectRestoredOnce();
}

// The driver fills only the first K bytes of the 8-byte descriptor. Vendor and product id are
// the first four: with fewer, the rest reads as zero and the scanner is not recognised.
TEST_F(LyingDeviceTest, DescriptorFilledShortIsReadAsZeros) {
  for (DWORD fill = 0; fill <= 8; ++fill) {
    SCOPED_TRACE("fill " + std::to_string(fill));
    sim::Reset();
    SetUpTakenOverRun(m());
    m().devices[0].descriptorFill = fill;
    EXPECT_EQ(0, Run());
    if (fill < 4) {
      EXPECT_EQ("0\r\n" + Shown(kNotFound), m().output);
      EXPECT_EQ(0, m().service.stopRequests + m().service.configChanges);
      EXPECT_EQ("none", Describe(m().OpenHandles()));
    } else {
      ExpectEndsWith(Shown(kDone));
      ExpectRestoredOnce();
    }
  }
}

// Each query starts from a zeroed record: an earlier device's product id must not complete a
// later device's short answer into the target's identity.
TEST_F(LyingDeviceTest, ShortDescriptorIsNotCompletedByTheDeviceBefore) {
  m().devices[0].vendorId = 0x1234;  // another maker's device with the target's product id
  m().devices[1] = m().devices[0];
  m().devices[1].vendorId = SCANFW_TARGET_VENDOR_ID;
  m().devices[1].productId = 0x9999;
  m().devices[1].descriptorFill = 2;
  m().AttachScanner(2);
  EXPECT_EQ(0, Run());
  ExpectEndsWith(Shown(kDone));
  ExpectRestoredOnce();
  const auto open = m().OpenHandles();
  ASSERT_EQ(1u, open.size());
  EXPECT_EQ("\\\\.\\usbscan2", open[0].name);
}

}  // namespace
