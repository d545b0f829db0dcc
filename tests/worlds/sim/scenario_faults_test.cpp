// The fault lines of scenario files: what each one plants in the machine, what the scanner's
// log shows of it in expect-device's words, and the lines the reader must refuse rather than
// run a case that does not do what its file says.
#include <unistd.h>

#include <cstdio>

#include "unit/support.h"
#include "worlds/sim/apply.h"
#include "worlds/sim/transcript.h"

namespace {

class ScenarioFaultsTest : public SimTest {
 protected:
  // False can also mean that no temporary file could be made; error is then left untouched, so a
  // refusal shows by its message as well.
  bool Load(const std::string& text, testbed::Scenario* s, std::string* error) {
    // A writable array, because mkstemp replaces the X's in place with the name it chose.
    char path[] = "/tmp/scanfw-scenario-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return false;
    FILE* f = fdopen(fd, "w");
    fputs(text.c_str(), f);
    // Flushes the buffered text and closes fd too, so it has to come before the reader opens the
    // path.
    fclose(f);
    bool ok = testbed::LoadScenario(path, s, error);
    unlink(path);
    return ok;
  }

  // A fresh machine with the target and the one line set up on it.
  void ApplyLine(const std::string& line) {
    sim::Reset();
    testbed::Scenario s;
    std::string error;
    ASSERT_TRUE(Load("device 0 target\n" + line + "\n", &s, &error)) << error;
    testbed::ApplyScenario(s, m());
  }
};

TEST_F(ScenarioFaultsTest, EachFaultLandsOnItsCall) {
  const struct {
    const char* line;
    const char* fn;
    int nth;
    sim::FaultMode mode;
    DWORD count;
  } cases[] = {
      {"fault write 3 zero", "WriteFile", 3, sim::FaultMode::kZero, 0},
      {"fault read 2 short 20", "ReadFile", 2, sim::FaultMode::kCount, 20},
      {"fault read 1 long 33", "ReadFile", 1, sim::FaultMode::kCount, 33},
      {"fault wait 5 timeout", "WaitForSingleObject", 5, sim::FaultMode::kTimeout, 0},
      {"fault wait 1 zero", "WaitForSingleObject", 1, sim::FaultMode::kZero, 0},
      {"fault overlapped 4 zero", "GetOverlappedResult", 4, sim::FaultMode::kZero, 0},
      {"fault overlapped 2 short 8", "GetOverlappedResult", 2, sim::FaultMode::kCount, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ApplyLine(c.line);
    if (HasFatalFailure()) return;
    ASSERT_EQ(1u, m().PlannedFaults().size());
    const auto it = m().PlannedFaults().find({c.fn, c.nth});
    ASSERT_NE(m().PlannedFaults().end(), it);
    EXPECT_EQ(c.mode, it->second.mode);
    EXPECT_EQ(c.count, it->second.count);
  }
}

TEST_F(ScenarioFaultsTest, LinesThatCannotHappenAreRefused) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"fault read 1 timeout\n", false},
      {"fault write 1 timeout\n", false},
      {"fault wait 1 short 3\n", false},
      {"fault wait 1 long 3\n", false},
      {"fault write 0 zero\n", false},
      {"fault write 1 short\n", false},
      {"fault write 1 short -1\n", false},
      {"fault send 1 zero\n", false},
      // What the emulated device can present, and what it cannot.
      {"worlds sim wine\nfault write 2 short 3\nfault read 1 zero\n", true},
      {"worlds sim wine\nfault write 2 long 17\n", false},
      {"worlds sim wine\nfault wait 1 timeout\n", false},
      {"worlds sim wine\nfault overlapped 1 zero\n", false},
      {"duration 5\nworlds wine sim\n", false},
      {"worlds sim wine\ndevice 1 unopenable\n", false},
      {"worlds sim\nduration 5\nfault overlapped 1 zero\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testbed::Scenario s;
    std::string error;
    EXPECT_EQ(c.ok, Load(c.text, &s, &error)) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
    }
  }
}

// What the scanner saw of each fault, in expect-device's words: a cut command block, a cut
// image, a failed read; a fault of the machine's own calls leaves no word, and a block the
// scanner does not know is named by its bytes.
TEST_F(ScenarioFaultsTest, EachFaultShowsInTheTranscriptAsTheScannerSawIt) {
  const struct {
    const char* line;
    const char* words;
  } cases[] = {
      {"fault write 1 short 3", "fault:write:1:short:3 partial"},
      {"fault write 3 short 100",
       "ReadyQuery reply:6 FirmwareWrite reply:0 fault:write:3:short:100 data:100"},
      {"fault read 1 zero", "ReadyQuery fault:read:1:zero"},
      {"fault wait 1 timeout", "ReadyQuery"},
      {"fault overlapped 2 short 8", "ReadyQuery reply:6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ApplyLine(c.line);
    if (HasFatalFailure()) return;
    testbed::RunProgram({});
    std::string got;
    for (const auto& w : testbed::DeviceTranscript(m().scanner.log))
      got += (got.empty() ? "" : " ") + w;
    EXPECT_EQ(c.words, got);
  }

  sim::Reset();
  m().AttachScanner(0);
  HANDLE device =
      CreateFileA("\\\\.\\usbscan0", GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
  const unsigned char block[16] = {0x20, 0x02, 0, 0, 0x12, 0, 0x05};
  DWORD count = 0;
  ASSERT_TRUE(WriteFile(device, block, sizeof block, &count, NULL));
  CloseHandle(device);
  EXPECT_EQ(std::vector<std::string>{"unknown:20020000120005000000000000000000"},
            testbed::DeviceTranscript(m().scanner.log));
  // The image as this world sends it: one write of its length.
  EXPECT_EQ((std::vector<std::string>{"FirmwareWrite", "reply:0", "data:12345"}),
            testbed::AsShownHere({"FirmwareWrite", "reply:0", "data:image"}, 12345));
}

}  // namespace
