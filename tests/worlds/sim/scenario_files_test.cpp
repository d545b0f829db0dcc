// Every scenario file that names the simulated world runs here: the whole program against the
// machine the file describes, its console output compared byte for byte with the file's.
#include <dirent.h>

#include <algorithm>

#include "unit/support.h"
#include "worlds/sim/apply.h"

namespace {

std::vector<std::string> ScenarioFiles() {
  std::vector<std::string> files;
  if (DIR* dir = opendir(SCANFW_SCENARIO_DIR)) {
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".scn") == 0) files.push_back(name);
    }
    closedir(dir);
  }
  std::sort(files.begin(), files.end());
  return files;
}

class ScenarioFileTest : public SimTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ScenarioFileTest, OutputIsExactlyAsWritten) {
  testbed::Scenario s;
  std::string error;
  ASSERT_TRUE(
      testbed::LoadScenario(std::string(SCANFW_SCENARIO_DIR) + "/" + GetParam(), &s, &error))
      << error;
  if (!s.Names("sim")) GTEST_SKIP() << "not a case for the simulated machine";
  if (!s.SkipReason("sim").empty()) GTEST_SKIP() << s.SkipReason("sim");
  ASSERT_TRUE(s.hasExpect) << "a scenario says what the console must show";
  testbed::ApplyScenario(s, m());
  EXPECT_EQ(0, Run(s.args));
  EXPECT_EQ(s.ExpectedOutput(), m().output);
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
