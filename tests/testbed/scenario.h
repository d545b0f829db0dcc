// Scenario files: one whole run as data (devices, scanner, service, language, faults, the
// expected console output), read the same way for the simulated machine and the Wine suite.
// The format is described in tests/scenarios/FORMAT.md.
#pragma once

#include <string>
#include <vector>

#include "platform/simulated/machine.h"

namespace testbed {

struct ScenarioFault {
  std::string op;  // write, read, wait, overlapped
  int nth = 0;
  sim::Fault fault;
};

struct Scenario {
  std::string name;
  bool inSim = true;
  bool inWine = false;
  std::vector<std::string> args;
  LANGID language = 0x0409;
  struct Device {
    int number;
    sim::DeviceSlot slot;
  };
  std::vector<Device> devices;
  std::vector<uint16_t> ready{6};
  uint16_t writeReply = 0;
  std::vector<uint16_t> progress{0};
  std::vector<ScenarioFault> faults;
  DWORD durationMs = 0;
  std::string service = "missing";
  DWORD serviceStartType = SERVICE_DEMAND_START;
  DWORD serviceWaitHint = 0;
  sim::StopBehaviour serviceStop = sim::StopBehaviour::kAtOnce;
  int serviceStopAfter = 0;
  long long serviceControls = -1;  // -1: what the state implies (0x7 running or paused, else 0)
  int serviceStartAfter = 1;
  bool serviceStartNever = false;
  bool serviceStartFallsBack = false;
  DWORD serviceCallMs = 0;
  struct ServiceFault {
    std::string fn;  // the platform call: OpenSCManagerA ... StartServiceA, LocalAlloc
    int nth = 0;
    sim::Fault fault;
  };
  std::vector<ServiceFault> serviceFaults;
  // What the service must be after the run; checked when `hasExpectService`.
  bool hasExpectService = false;
  DWORD expectServiceState = 0;
  DWORD expectServiceStartType = 0;
  bool hasExpect = false;
  std::string expect;  // as written in the file: UTF-8, LF line ends

  // The bytes the program must write: code page 950 for the Chinese text, CR LF line ends.
  std::string ExpectedOutput() const;
};

// Reads one file; false with `error` saying where and why.
bool LoadScenario(const std::string& path, Scenario* scenario, std::string* error);

// Sets up the machine as the scenario describes.
void ApplyScenario(const Scenario& scenario, sim::Machine& machine);

// UTF-8 to code page 950 through glibc's iconv; an oracle independent of the program's table.
std::string Utf8ToCp950(const std::string& utf8);

}  // namespace testbed
