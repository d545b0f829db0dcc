// The machines the demo's scenarios present: one matching scanner at \\.\usbscan0 and the
// still-image service running with automatic start, as on a typical Windows machine.
#include <cstring>

#include "demo.h"
#include "worlds/sim/apply.h"

namespace demo {

const BuiltInScenario kScenarios[] = {
    {"clean", "a few busy replies, then a burn over several progress steps"},
    {"busy", "the scanner stays busy; the program gives up after 600 s"},
    {"burn-fails", "the scanner reports a failed burn after three progress steps"},
    {"timeout", "a transfer of the burn's third progress query times out"},
    {"no-scanner", "no still-image device at all"},
};
const size_t kScenarioCount = sizeof kScenarios / sizeof kScenarios[0];

namespace {

sim::Fault Timeout() {
  sim::Fault f;
  f.mode = sim::FaultMode::kTimeout;
  return f;
}

void TypicalService(sim::Service& s) {
  s.exists = true;
  s.state = SERVICE_RUNNING;
  s.controlsAccepted = 0x7;
  s.startType = SERVICE_AUTO_START;
}

}  // namespace

bool SetUpWorld(const Options& options, World* world, std::string* error) {
  sim::Reset();
  sim::Machine& m = sim::M();
  world->args = options.programArgs;

  if (!options.scenarioFile.empty()) {
    testbed::Scenario s;
    if (!testbed::LoadScenario(options.scenarioFile, &s, error)) return false;
    testbed::ApplyScenario(s, m);
    world->title = s.name;
    if (options.programArgs.empty()) world->args = s.args;
    world->hasExpected = s.hasExpect;
    world->expected = s.ExpectedOutput();
  } else {
    const BuiltInScenario* found = nullptr;
    for (size_t i = 0; i < kScenarioCount; ++i) {
      if (options.scenario == kScenarios[i].name) found = &kScenarios[i];
    }
    if (found == nullptr) {
      *error = "unknown scenario '" + options.scenario + "' (see --help)";
      return false;
    }
    world->title = std::string(found->name) + ": " + found->title;
    TypicalService(m.service);
    if (options.scenario != "no-scanner") m.AttachScanner(0);
    m.scanner.ready = {7, 7, 6};
    m.scanner.progress = {7, 7, 7, 0};
    if (options.scenario == "busy") {
      m.scanner.ready = {7};
    } else if (options.scenario == "burn-fails") {
      m.scanner.ready = {6};
      m.scanner.progress = {7, 7, 7, 1};
    } else if (options.scenario == "timeout") {
      // Event waits: two per ready exchange (three), two for the firmware write, one for the
      // image, then two per progress exchange: the 14th is the third progress query's.
      m.FailCall("WaitForSingleObject", 14, Timeout());
    }
  }
  if (options.langGiven) m.language = options.chinese ? 0x0404 : 0x0409;
  return true;
}

}  // namespace demo
