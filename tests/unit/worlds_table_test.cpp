// The worlds table: what makes a table, and that a world is one column of it and nothing more.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testbed/scenario.h"
#include "testbed/worlds.h"

namespace {

// The project's table with one more world, `lab`, that runs everything but a running service
// (refused) and a transfer's duration (skipped).
std::string ThreeWorlds() {
  std::ifstream file(SCANFW_SCENARIO_DIR "/worlds.tsv");
  std::ostringstream out;
  std::string line;
  while (std::getline(file, line)) {
    // Comment and blank lines are dropped, so the first line written is the header, which gets the
    // name of the new world as its last cell.
    if (line.empty() || line[0] == '#') continue;
    std::string cell = "yes";
    if (line.rfind("directive\t", 0) == 0) cell = "lab";
    // rfind with position 0 matches only at the start of the line, so the tabs in the pattern pin
    // whole leading columns.
    if (line.rfind("service\trunning\t", 0) == 0) cell = "refuse";
    if (line.rfind("duration\t", 0) == 0) cell = "skip: no transfer clock";
    out << line << '\t' << cell << '\n';
  }
  return out.str();
}

TEST(WorldsTableTest, AWorldIsOneColumn) {
  testbed::WorldsTable table;
  std::string error;
  ASSERT_TRUE(testbed::ParseWorldsTable(ThreeWorlds(), "three.tsv", &table, &error)) << error;
  // The project's own worlds, then the one added: adding a world added one column, at the end.
  testbed::WorldsTable project;
  std::ifstream file(SCANFW_SCENARIO_DIR "/worlds.tsv");
  std::ostringstream text;
  text << file.rdbuf();
  ASSERT_TRUE(testbed::ParseWorldsTable(text.str(), "worlds.tsv", &project, &error)) << error;
  std::vector<std::string> worlds = project.worlds;
  worlds.push_back("lab");
  ASSERT_EQ(worlds, table.worlds);
  ASSERT_EQ("sim", table.worlds[0]);

  const struct {
    const char* text;
    const char* code;  // "" when the file is read
    const char* labSkip;
  } cases[] = {
      {"worlds sim lab\nduration 5\nservice stopped\n", "", "lab shows only in part: duration"},
      {"worlds lab\nservice-wait-hint 9\n", "", ""},
      {"service running\nworlds lab sim\n", "running", ""},
      {"worlds lab wine\ndevice 1 unopenable\n", "unopenable", ""},
      {"worlds sim\nservice running\n", "", ""},
      {"worlds mac\n", "bad-worlds", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testbed::Scenario s;
    std::string code;
    const bool read = testbed::ReadScenario(c.text, "case.scn", table, &s, &error, &code);
    EXPECT_EQ(c.code, read ? std::string() : code) << error;
    if (read) {
      EXPECT_EQ(c.labSkip, s.SkipReason("lab"));
      EXPECT_EQ("", s.SkipReason("sim"));
    }
  }
}

TEST(WorldsTableTest, MalformedTablesAreRefused) {
  const struct {
    const char* what;
    const char* table;
  } cases[] = {
      {"no header", "# only a comment\n"},
      {"no world", "directive\tmode\tcode\n"},
      {"not the fixed columns", "directive\tcode\tmode\tsim\n"},
      {"a cell missing", "directive\tmode\tcode\tsim\twine\nready\t-\tready\tyes\n"},
      {"an unknown word", "directive\tmode\tcode\tsim\nready\t-\tready\tmaybe\n"},
      {"a code twice", "directive\tmode\tcode\tsim\nready\t-\tx\tyes\nprogress\t-\tx\tyes\n"},
      {"a row twice", "directive\tmode\tcode\tsim\nready\t-\ta\tyes\nready\t-\tb\tyes\n"},
      {"a column following no world",
       "directive\tmode\tcode\tsim\tlab(mac)\nready\t-\tr\tyes\tyes\n"},
      {"a column following a follower",
       "directive\tmode\tcode\tsim\tlab(sim)\tbox(lab)\nready\t-\tr\tyes\tyes\tyes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testbed::WorldsTable table;
    std::string error;
    EXPECT_FALSE(testbed::ParseWorldsTable(c.table, "bad.tsv", &table, &error));
    EXPECT_NE(std::string::npos, error.find("bad.tsv")) << error;
  }
}

// A column `lab(sim)` is a world that runs the files naming sim: it has its cells and its name,
// but a worlds line may not name it, and what it refuses refuses no file.
TEST(WorldsTableTest, AFollowingColumnIsNoWordOfWorldsLines) {
  const std::string text =
      "directive\tmode\tcode\tsim\tlab(sim)\n"
      "worlds\t-\tworlds\tyes\tyes\n"
      "duration\t-\tduration\tyes\trefuse\n";
  testbed::WorldsTable table;
  std::string error;
  ASSERT_TRUE(testbed::ParseWorldsTable(text, "follow.tsv", &table, &error)) << error;
  EXPECT_EQ((std::vector<std::string>{"sim", "lab"}), table.worlds);
  EXPECT_EQ((std::vector<std::string>{"", "sim"}), table.follows);
  EXPECT_TRUE(table.Nameable("sim"));
  EXPECT_FALSE(table.Nameable("lab"));
  EXPECT_EQ(1, table.World("lab"));

  testbed::Scenario s;
  std::string code;
  EXPECT_FALSE(testbed::ReadScenario("worlds lab\n", "case.scn", table, &s, &error, &code));
  EXPECT_EQ("bad-worlds", code);
  EXPECT_TRUE(
      testbed::ReadScenario("worlds sim\nduration 5\n", "case.scn", table, &s, &error, &code))
      << error;
  EXPECT_NE(std::string::npos, testbed::WorldsMarkdown(table).find("lab (runs the sim files)"));
}

}  // namespace
