// Scenario files: one whole run as data (devices, scanner, service, language, faults, the
// expected console output). tests/scenarios/FORMAT.md describes the format and
// tests/scenarios/worlds.tsv which world presents what; the Wine suite reads the same files.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/simulated/machine.h"
#include "testbed/worlds.h"

namespace testbed {

struct ScenarioFault {
  std::string op;  // write, read, wait, overlapped
  int nth = 0;
  std::string mode;  // zero, short, long, timeout
  DWORD count = 0;   // short and long
};

struct Scenario {
  std::string name;
  std::vector<std::string> worlds{"sim"};
  std::vector<std::string> args;
  LANGID language = 0x0409;
  struct Device {
    int number = 0;
    std::string kind;  // target, ids, unopenable, descriptor-fails
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    int fill = -1;  // ids: the descriptor bytes the driver fills; -1 when not given (all 8)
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
    DWORD error = ERROR_GEN_FAILURE;
  };
  std::vector<ServiceFault> serviceFaults;
  // What the service must be after the run; checked when `hasExpectService`.
  bool hasExpectService = false;
  DWORD expectServiceState = 0;
  DWORD expectServiceStartType = 0;
  bool hasExpect = false;
  std::string expect;  // as written in the file: UTF-8, LF line ends
  // For each world the file names, the codes (worlds.tsv) of what it shows there only in part.
  std::vector<std::pair<std::string, std::string>> skips;

  bool Names(const std::string& world) const;
  // Why the case does not run in that world ("" when it does).
  std::string SkipReason(const std::string& world) const;
  // The bytes the program must write: code page 950 for the Chinese text, CR LF line ends.
  std::string ExpectedOutput() const;
};

// Reads one file; false with `error` saying where and why, and `code` (when given) the
// refusal's code: one of worlds.tsv for what a named world cannot present, else bad-DIRECTIVE,
// repeated-DIRECTIVE, unknown-directive, unended-expect, not-utf8 or unreadable.
bool LoadScenario(const std::string& path, Scenario* scenario, std::string* error,
                  std::string* code = nullptr);
// The same against another worlds table than the project's.
bool LoadScenario(const std::string& path, const WorldsTable& table, Scenario* scenario,
                  std::string* error, std::string* code = nullptr);
// The same for a file's contents; `path` names it in messages and gives the default name.
bool ReadScenario(const std::string& contents, const std::string& path, const WorldsTable& table,
                  Scenario* scenario, std::string* error, std::string* code = nullptr);

// What was read, one sorted `key value` line per setting, as the Python reader prints it too.
std::string DumpScenario(const Scenario& scenario);

// Sets up the machine as the scenario describes.
void ApplyScenario(const Scenario& scenario, sim::Machine& machine);

// UTF-8 to code page 950 through glibc's iconv; an oracle independent of the program's table.
std::string Utf8ToCp950(const std::string& utf8);

}  // namespace testbed
