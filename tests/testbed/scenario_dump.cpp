// scanfw-scenario-dump [--json] [--as PATH] FILE: what the scenario reader makes of a file, as
// the sorted dump the format cases hold (or `refused: CODE`); with --json, all of it as the
// Python side reads it. FILE `-` is standard input, named PATH in messages and by default.
// --worlds-markdown: the worlds table as FORMAT.md shows it.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "testbed/scenario.h"
#include "testbed/worlds.h"

namespace {

int Usage() {
  fprintf(stderr,
          "usage: scanfw-scenario-dump [--json] [--as PATH] FILE|-\n"
          "       scanfw-scenario-dump --worlds-markdown\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  std::string file, as;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--worlds-markdown" && argc == 2) {
      fputs(testbed::WorldsMarkdown(testbed::Worlds()).c_str(), stdout);
      return 0;
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--as" && i + 1 < argc) {
      as = argv[++i];
    } else if (file.empty() && !arg.empty() && (arg == "-" || arg[0] != '-')) {
      file = arg;
    } else {
      return Usage();
    }
  }
  if (file.empty() || (!as.empty() && file != "-")) return Usage();

  const testbed::WorldsTable& table = testbed::Worlds();
  testbed::Scenario s;
  std::string error, code;
  bool read;
  if (file == "-") {
    std::ostringstream whole;
    whole << std::cin.rdbuf();
    read = testbed::ReadScenario(whole.str(), as.empty() ? "-" : as, table, &s, &error, &code);
  } else {
    read = testbed::LoadScenario(file, table, &s, &error, &code);
  }
  if (json) {
    fputs((read ? testbed::ScenarioJson(s, table) : testbed::RefusalJson(code, error)).c_str(),
          stdout);
  } else if (read) {
    fputs(testbed::DumpScenario(s).c_str(), stdout);
  } else {
    printf("refused: %s\n", code.c_str());
    fprintf(stderr, "%s\n", error.c_str());
  }
  return 0;
}
