// scanfw-demo: the real program against a simulated Windows machine with one matching scanner,
// shown as a user on Windows would see it, with a report of what the scanner received.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "worlds/sim/machine/machine.h"

namespace demo {

struct Options {
  std::string scenario = "clean";
  std::string scenarioFile;
  bool chinese = false;  // --lang zh-TW
  bool langGiven = false;
  bool raw = false;
  bool realTime = false;
  std::vector<std::string> programArgs;  // after "--"
};

// ---- The world ----------------------------------------------------------------------------

struct BuiltInScenario {
  const char* name;
  const char* title;
};
extern const BuiltInScenario kScenarios[];
extern const size_t kScenarioCount;

// The run as the demo sets it up.
struct World {
  std::string title;
  std::vector<std::string> args;
  bool hasExpected = false;
  std::string expected;  // what a scenario file says the console must show (program bytes)
};

// Sets up the current simulated machine; false with `error` when the scenario is unknown or its
// file cannot be read.
bool SetUpWorld(const Options& options, World* world, std::string* error);

// ---- The session --------------------------------------------------------------------------

// The still-image service at one moment.
struct ServiceState {
  bool exists = false;
  DWORD state = 0;
  DWORD startType = 0;
  std::string when;  // where in the run it was taken, for "during"
};
ServiceState TakeServiceState(const char* when);

struct SessionResult {
  ServiceState before, during, after;
  bool updateRan = false;  // something reached the scanner
  DWORD virtualMs = 0;
  int exitCode = 0;
};

// Runs the program with its console shown on `console` as it is printed: CR LF and code page 950
// turned into what a Linux terminal shows, or the bytes unchanged with `raw`; paced in real time
// as the virtual clock advances with `realTime`.
SessionResult RunSession(const World& world, FILE* console, bool raw, bool realTime);

// Code page 950 (and ASCII) to UTF-8, CR LF to LF.
std::string ForTerminal(const std::string& programBytes);

// ---- The report ---------------------------------------------------------------------------

void PrintReport(FILE* out, const World& world, const SessionResult& result, bool realTime);

// The commands the scanner received, consecutive repeats folded: "ReadyQuery x3, ...".
std::string CommandSequence(const sim::Scanner& scanner);

}  // namespace demo
