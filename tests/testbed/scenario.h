// Scenario files: one whole run as data (devices, scanner, service, language, faults, the
// expected console output). tests/scenarios/FORMAT.md describes the format and
// tests/scenarios/worlds.tsv which world presents what. This is the one reader of the format:
// the Wine and umockdev sides read its dump (scanfw-scenario-dump --json), so it knows nothing
// of the program or of any world's machine, and builds for the host in every tree.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testbed/worlds.h"

namespace testbed {

// The Windows numbers the format speaks in, as the files write them.
constexpr uint32_t kAutoStart = 2;
constexpr uint32_t kDemandStart = 3;
constexpr uint32_t kDisabled = 4;
constexpr uint32_t kErrorGenFailure = 31;

struct ScenarioFault {
  std::string op;  // write, read, wait, overlapped
  int nth = 0;
  std::string mode;    // zero, short, long, timeout
  uint32_t count = 0;  // short and long
};

struct Scenario {
  std::string name;
  std::vector<std::string> worlds{"sim"};
  std::vector<std::string> args;
  uint16_t language = 0x0409;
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
  uint32_t durationMs = 0;
  std::string service = "missing";
  uint32_t serviceStartType = kDemandStart;
  uint32_t serviceWaitHint = 0;
  std::string serviceStop = "at-once";  // at-once, after, refuse, never
  int serviceStopAfter = 0;
  long long serviceControls = -1;  // -1: what the state implies (0x7 running or paused, else 0)
  int serviceStartAfter = 1;
  bool serviceStartNever = false;
  bool serviceStartFallsBack = false;
  uint32_t serviceCallMs = 0;
  struct ServiceFault {
    std::string fn;  // the platform call: OpenSCManagerA ... StartServiceA, LocalAlloc
    int nth = 0;
    uint32_t error = kErrorGenFailure;
  };
  std::vector<ServiceFault> serviceFaults;
  // What the service must be after the run; checked when `hasExpectService`.
  bool hasExpectService = false;
  uint32_t expectServiceState = 0;
  uint32_t expectServiceStartType = 0;
  bool hasExpect = false;
  std::string expect;  // as written in the file: UTF-8, LF line ends
  // What the scanner's log must show, one word per event in the log's words (expect-device),
  // numbers in decimal; each world shows it by its rule (worlds.tsv). Checked when given.
  bool hasExpectDevice = false;
  std::vector<std::string> expectDevice;
  // The lines the Linux program writes to standard error (expect-stderr), as written: UTF-8,
  // LF line ends. Without it, standard error stays empty.
  bool hasExpectStderr = false;
  std::string expectStderr;
  // For each world the file names, the codes (worlds.tsv) of what it shows there only in part.
  std::vector<std::pair<std::string, std::string>> skips;
  // Each directive line of the file, by the row of worlds.tsv it uses: what every world, named
  // or not, makes of the case comes from these.
  struct Use {
    std::string code;
    int line = 0;
    std::string text;  // as written, without its comment
  };
  std::vector<Use> uses;

  bool Names(const std::string& world) const;
  // Why the case does not run in that world ("" when it does).
  std::string SkipReason(const std::string& world) const;
  // The bytes the program must write: code page 950 for the Chinese text, CR LF line ends.
  std::string ExpectedOutput() const;
};

// Reads one file; false with `error` saying where and why, and `code` (when given) the
// refusal's code: one of worlds.tsv for what a named world cannot present, else bad-DIRECTIVE,
// repeated-DIRECTIVE, unknown-directive, unended-BLOCK, not-utf8 or unreadable.
bool LoadScenario(const std::string& path, Scenario* scenario, std::string* error,
                  std::string* code = nullptr);
// The same against another worlds table than the project's.
bool LoadScenario(const std::string& path, const WorldsTable& table, Scenario* scenario,
                  std::string* error, std::string* code = nullptr);
// The same for a file's contents; `path` names it in messages and gives the default name.
bool ReadScenario(const std::string& contents, const std::string& path, const WorldsTable& table,
                  Scenario* scenario, std::string* error, std::string* code = nullptr);

// What was read, one sorted `key value` line per setting: the form the format cases hold.
std::string DumpScenario(const Scenario& scenario);
// Everything that was read, as one JSON object for the Python side: the settings, the skips and
// each line with what every world of `table` (the one it was read against) makes of it.
std::string ScenarioJson(const Scenario& scenario, const WorldsTable& table);
// A refused file in the same form: {"refused": CODE, "error": WHY}.
std::string RefusalJson(const std::string& code, const std::string& error);

// Whether a text is strict UTF-8, as the reader takes a file (as Python decodes it: no overlong
// forms, no surrogates, nothing past U+10FFFF).
bool IsStrictUtf8(const std::string& text);

// UTF-8 to code page 950 through glibc's iconv; an oracle independent of the program's table.
std::string Utf8ToCp950(const std::string& utf8);

}  // namespace testbed
