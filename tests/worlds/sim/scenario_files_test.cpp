// Every scenario file that names the simulated world runs here: the whole program against the
// machine the file describes, its console output compared byte for byte with the file's, and the
// scanner's log with the file's expect-device transcript when it has one.
//
// Two variables of the environment serve the round trip (tests/captures/README.md), which runs
// this suite twice: SCANFW_SCENARIO_FOLDER runs the files of that folder in place of
// tests/scenarios (the files the converter wrote), SCANFW_CASE_OUTPUT keeps each case's console
// text and device log in DIR/NAME/ (stdout, devices.log), for the captures to be written from.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "unit/support.h"
#include "worlds/sim/apply.h"
#include "worlds/sim/transcript.h"

namespace {

std::string ScenarioFolder() {
  const char* folder = std::getenv("SCANFW_SCENARIO_FOLDER");
  return folder != nullptr && *folder != '\0' ? folder : SCANFW_SCENARIO_DIR;
}

std::vector<std::string> ScenarioFiles() {
  std::vector<std::string> files;
  if (DIR* dir = opendir(ScenarioFolder().c_str())) {
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".scn") == 0) files.push_back(name);
    }
    closedir(dir);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A transcript as one line, which a failure shows side by side with the other.
std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

class ScenarioFileTest : public SimTest, public ::testing::WithParamInterface<std::string> {};

// Where the case's console text and the scanner's log are kept (DIR/NAME/) when
// SCANFW_CASE_OUTPUT names DIR; empty when it names none.
std::string CaseFolder(const std::string& file) {
  const char* dir = std::getenv("SCANFW_CASE_OUTPUT");
  if (dir == nullptr || *dir == '\0') return "";
  std::string folder = std::string(dir) + "/" + file.substr(0, file.size() - 4);
  mkdir(dir, 0777);
  mkdir(folder.c_str(), 0777);
  return folder;
}

TEST_P(ScenarioFileTest, OutputIsExactlyAsWritten) {
  testbed::Scenario s;
  std::string error;
  ASSERT_TRUE(testbed::LoadScenario(ScenarioFolder() + "/" + GetParam(), &s, &error)) << error;
  if (!s.Names("sim")) GTEST_SKIP() << "not a case for the simulated machine";
  if (!s.SkipReason("sim").empty()) GTEST_SKIP() << s.SkipReason("sim");
  ASSERT_TRUE(s.hasExpect) << "a scenario says what the console must show";
  testbed::ApplyScenario(s, m());
  const std::string kept = CaseFolder(GetParam());
  EXPECT_EQ(0, testbed::RunProgram(s.args, kept.empty() ? "" : kept + "/devices.log"));
  // As the machine's console took it: CR LF, and code page 950 in row 1.
  if (!kept.empty()) std::ofstream(kept + "/stdout", std::ios::binary) << m().output;
  EXPECT_EQ(s.ExpectedOutput(), m().output);
  if (s.hasExpectDevice) {
    EXPECT_EQ(Joined(testbed::AsShownHere(s.expectDevice, sim::EmbeddedImageLength())),
              Joined(testbed::DeviceTranscript(m().scanner.log)))
        << "the device transcript: the file's expect-device, then the scanner's log";
  }
  if (s.hasExpectService) {
    EXPECT_EQ(s.expectServiceState, m().service.state) << "the service's state after the run";
    EXPECT_EQ(s.expectServiceStartType, m().service.startType) << "its start type";
  }
  // Whatever the run did to the service, it let go of the service manager at the end.
  for (const auto& h : m().OpenHandles()) {
    EXPECT_TRUE(h.kind == sim::HandleKind::kDevice || h.kind == sim::HandleKind::kEvent)
        << sim::HandleKindName(h.kind) << " " << h.name << " still open";
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ScenarioFileTest, ::testing::ValuesIn(ScenarioFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string n = info.param.substr(0, info.param.size() - 4);
                           for (char& c : n) {
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

}  // namespace
