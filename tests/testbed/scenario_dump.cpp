// scanfw-scenario-dump FILE: what the scenario reader makes of a file, as the sorted dump the
// format cases hold (or `refused: CODE`); --worlds-markdown: the worlds table as FORMAT.md
// shows it.
#include <cstdio>
#include <string>

#include "testbed/scenario.h"
#include "testbed/worlds.h"

int main(int argc, char** argv) {
  const std::string arg = argc == 2 ? argv[1] : "";
  if (arg.empty() || arg == "--help") {
    fprintf(stderr, "usage: scanfw-scenario-dump FILE | --worlds-markdown\n");
    return 2;
  }
  if (arg == "--worlds-markdown") {
    fputs(testbed::WorldsMarkdown(testbed::Worlds()).c_str(), stdout);
    return 0;
  }
  testbed::Scenario s;
  std::string error, code;
  if (!testbed::LoadScenario(arg, &s, &error, &code)) {
    printf("refused: %s\n", code.c_str());
    fprintf(stderr, "%s\n", error.c_str());
    return 0;
  }
  fputs(testbed::DumpScenario(s).c_str(), stdout);
  return 0;
}
