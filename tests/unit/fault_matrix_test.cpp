// The fault matrix: every platform call of a whole successful update, failed in turn in every
// way that kind of call can fail, each time in a fresh run of the whole program.
//
// The matrix is generated from the call log of the clean run, so a call the program starts to
// make is covered without touching this file, and a kind of call nobody has said how to fail
// fails the test. Each run must end as the failing call's phase says, restore the service once
// when it was taken over, leave no handle open but the scanner's, and send nothing to the
// scanner after the failed transfer.
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "support.h"
#include "testbed/run.h"

namespace {

using namespace support;

struct Mode {
  const char* name;
  sim::FaultMode mode;
  // For counts: how far the reported count is off the requested one.
  int countDelta;
  DWORD error;
};

const Mode kModeZero = {"zero", sim::FaultMode::kZero, 0, ERROR_GEN_FAILURE};
const Mode kModeTimeout = {"time-out", sim::FaultMode::kTimeout, 0, 0};
const Mode kModeShort = {"short count", sim::FaultMode::kCount, -1, 0};
const Mode kModeLong = {"long count", sim::FaultMode::kCount, +1, 0};
const Mode kModeDenied = {"zero, access denied", sim::FaultMode::kZero, 0, ERROR_ACCESS_DENIED};
const Mode kModeTooSmall = {"zero, buffer too small", sim::FaultMode::kZero, 0,
                            ERROR_INSUFFICIENT_BUFFER};
const Mode kModeNoMemory = {"NULL, out of memory", sim::FaultMode::kZero, 0,
                            ERROR_NOT_ENOUGH_MEMORY};

// How each kind of call can fail. An empty list is a decision, not an omission: the call cannot
// fail (the language id, the clock, sleeping) or it releases something and its result is not
// the program's to act on.
const std::map<std::string, std::vector<Mode>>& FailureModes() {
  static const std::map<std::string, std::vector<Mode>> modes = {
      {"SetConsoleCtrlHandler", {kModeZero}},
      {"GetUserDefaultLangID", {}},
      {"CreateFileA", {kModeZero}},
      {"DeviceIoControl", {kModeZero}},
      {"OpenSCManagerA", {kModeZero}},
      {"OpenServiceA", {kModeZero}},
      {"QueryServiceStatus", {kModeZero}},
      {"ControlService", {kModeZero}},
      {"QueryServiceConfigA", {kModeDenied, kModeTooSmall}},
      {"LocalAlloc", {kModeNoMemory}},
      {"LocalFree", {}},
      {"ChangeServiceConfigA", {kModeZero}},
      {"StartServiceA", {kModeZero}},
      {"CloseServiceHandle", {}},
      {"FindResourceA", {kModeZero}},
      {"LoadResource", {kModeZero}},
      {"LockResource", {kModeZero}},
      {"SizeofResource", {kModeZero}},
      {"GetTickCount", {}},
      {"Sleep", {}},
      {"CreateEventA", {kModeZero}},
      {"WriteFile", {kModeZero, kModeShort, kModeLong}},
      {"ReadFile", {kModeZero, kModeShort, kModeLong}},
      {"WaitForSingleObject", {kModeZero, kModeTimeout}},
      {"GetOverlappedResult", {kModeZero, kModeShort, kModeLong}},
      {"CloseHandle", {}},
  };
  return modes;
}

enum class Phase {
  kStart,
  kDiscovery,
  kTakeOver,
  kLoad,
  kReadyWait,
  kWriteCommand,
  kData,
  kPoll,
  kRestore,
  kCheck  // after the restore: is the service back?
};

const char* PhaseName(Phase p) {
  static const char* const names[] = {"start",      "discovery",     "take-over", "load",
                                      "ready wait", "write command", "data",      "poll",
                                      "restore",    "check"};
  return names[static_cast<int>(p)];
}

// A call of the clean run, with what the matrix needs to know about it.
struct Call {
  uint64_t seq;
  std::string fn;
  Phase phase;
  DWORD requested;           // transfers: the byte count asked for (or expected)
  std::string outputBefore;  // the console output of the clean run before this call
  bool firstStatusRead;      // take-over: part of the status read that decides the take-over
  bool restoreBeforeStart;   // restore: made before the start request
};

// The phase of each call, told by the console messages printed before it.
std::vector<Call> Classify(const std::vector<sim::LogEntry>& log) {
  std::vector<Call> calls;
  std::string output;
  Phase phase = Phase::kStart;
  bool closedInSending = false;  // the write command's event is closed: the data follows
  bool statusReadDone = false;
  bool startRequested = false;
  DWORD lastTransferLength = 0;
  for (const sim::LogEntry& e : log) {
    if (e.fn == "stdout") {
      output += e.text;
      auto saw = [&](const char* text) { return output.find(text) != std::string::npos; };
      if (saw(kDone)) {
        phase = Phase::kRestore;
      } else if (saw("FW Upgrade! Please wait...")) {
        phase = Phase::kPoll;
      } else if (saw("Sending firmware...")) {
        phase = closedInSending ? Phase::kData : Phase::kWriteCommand;
      } else if (saw("Checking firmware...")) {
        phase = Phase::kReadyWait;
      } else if (saw("Loading firmware...")) {
        phase = Phase::kLoad;
      } else if (saw("Device found!!")) {
        phase = Phase::kTakeOver;
      } else {
        phase = Phase::kDiscovery;
      }
      continue;
    }
    Call c{e.seq, e.fn, phase, 0, output, false, false};
    if (e.fn == "WriteFile" || e.fn == "ReadFile") {
      lastTransferLength = static_cast<DWORD>(std::stoul(e.args.at(2)));
      c.requested = lastTransferLength;
    } else if (e.fn == "GetOverlappedResult") {
      c.requested = lastTransferLength;
    }
    if (phase == Phase::kTakeOver && !statusReadDone) {
      c.firstStatusRead = true;
      statusReadDone = e.fn == "QueryServiceStatus";
    }
    if (phase == Phase::kRestore) {
      c.restoreBeforeStart = !startRequested;
      if (e.fn == "StartServiceA") startRequested = true;
    }
    if (phase == Phase::kWriteCommand && e.fn == "CloseHandle") {
      closedInSending = true;
      phase = Phase::kData;
    }
    calls.push_back(c);
  }
  // The check follows the start wait: the configuration query after the start request, and the
  // status query just before it.
  bool started = false;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].phase != Phase::kRestore) continue;
    if (calls[i].fn == "StartServiceA") started = true;
    if (started && calls[i].fn == "QueryServiceConfigA") {
      calls[i].phase = Phase::kCheck;
      for (size_t j = i; j-- > 0;) {
        if (calls[j].fn == "QueryServiceStatus") {
          calls[j].phase = Phase::kCheck;
          break;
        }
      }
    }
  }
  return calls;
}

// The transport's own message for a failed transfer call, or the failing step's own message
// where the call is not a transfer; empty when the failure is silent.
std::string OwnMessage(const Call& c, const Mode& mode) {
  if (c.fn == "WriteFile")
    return Shown(mode.mode == sim::FaultMode::kZero ? kWriteError : kSizeMismatch);
  if (c.fn == "ReadFile")
    return Shown(mode.mode == sim::FaultMode::kZero ? kReadError : kSizeMismatch);
  if (c.fn == "WaitForSingleObject") return Shown(kTimeout);
  if (c.fn == "GetOverlappedResult")
    return Shown(mode.mode == sim::FaultMode::kZero ? kOverlapped : kSizeMismatch);
  if (c.fn == "DeviceIoControl") return Shown("Get device descriptor error!!");
  if (c.fn == "FindResourceA") return Shown("Loading firmware (find resource) error!!");
  if (c.fn == "LoadResource") return Shown("Loading firmware (load resource) error!!");
  if (c.fn == "LockResource") return Shown("Loading firmware (lock resource) error!!");
  if (c.fn == "SizeofResource") {
    return Shown("Loading firmware (resource length is zero) error!!");
  }
  // The controller's one text: no line feed, and the error code of the call that failed. The
  // check's own query prints nothing: the line after it says what the user must know.
  if (c.fn == "QueryServiceConfigA" && c.phase != Phase::kCheck) {
    return "QueryServiceConfig failed (" + std::to_string(mode.error) + ")";
  }
  if (c.fn == "LocalAlloc") {
    return "QueryServiceConfig failed (" + std::to_string(mode.error) + ")";
  }
  return "";
}

// The message of the step whose call failed, when the failure ends the update there.
const char* StepMessage(Phase p) {
  switch (p) {
    case Phase::kDiscovery:
      return kNotFound;
    case Phase::kReadyWait:
      return kStatusError;
    case Phase::kWriteCommand:
      return kCommandError;
    case Phase::kData:
      return kDataError;
    case Phase::kPoll:
      return kBurnError;
    default:
      return nullptr;
  }
}

bool EndsTheUpdate(Phase p) { return StepMessage(p) != nullptr || p == Phase::kLoad; }

// What the service must look like at the end of the run.
enum class ServiceEnd {
  kUntouched,         // never taken over: running, automatic, nothing asked of it
  kRestored,          // running and automatic again
  kLeftDisabled,      // the restore could not set the start type, so it went no further
  kStoppedAutomatic,  // automatic, but the restore's status read or start request failed
  kStarted,           // automatic, started; the start wait's query failed, and the check's query
                      // found it running
};

ServiceEnd ExpectedService(const Call& c) {
  switch (c.phase) {
    case Phase::kStart:
      return ServiceEnd::kRestored;
    case Phase::kDiscovery:
      return ServiceEnd::kUntouched;
    case Phase::kTakeOver:
      return c.firstStatusRead ? ServiceEnd::kUntouched : ServiceEnd::kRestored;
    case Phase::kCheck:
      return ServiceEnd::kRestored;
    case Phase::kRestore:
      if (c.fn == "QueryServiceConfigA" || c.fn == "LocalAlloc" || c.fn == "ChangeServiceConfigA") {
        return ServiceEnd::kLeftDisabled;
      }
      if (c.fn == "StartServiceA" || c.restoreBeforeStart) return ServiceEnd::kStoppedAutomatic;
      return ServiceEnd::kStarted;
    default:
      return ServiceEnd::kRestored;
  }
}

std::string Rest(const std::string& whole, const std::string& before) {
  return whole.substr(before.size());
}

// One run with one call failing; its checks return early through the ASSERTs.
void CheckRun(const Call& c, const Mode& mode, const std::string& cleanOutput,
              size_t cleanTransfers) {
  EXPECT_EQ(0, testbed::RunProgram({}));
  sim::Machine& m = sim::M();

  // The run is the clean one up to the fault, and the fault met the call it was meant for.
  const sim::LogEntry* hit = nullptr;
  for (const sim::LogEntry& e : m.log) {
    if (e.seq == c.seq && e.fn != "stdout") hit = &e;
  }
  ASSERT_TRUE(hit != nullptr && hit->fn == c.fn && hit->faulted)
      << "the run went another way before the faulted call";

  // Console output: the clean run's up to the fault, then the phase's ending, then the line of a
  // service that is not seen back: left stopped or disabled, or a failed check. It starts a line
  // of its own after the controller's text.
  const ServiceEnd end = ExpectedService(c);
  const std::string own = OwnMessage(c, mode);
  std::string expected = c.outputBefore + own;
  if (StepMessage(c.phase) != nullptr) {
    expected += Shown(StepMessage(c.phase));
  } else if (!EndsTheUpdate(c.phase)) {
    expected += Rest(cleanOutput, c.outputBefore);
  }
  if (end == ServiceEnd::kLeftDisabled || end == ServiceEnd::kStoppedAutomatic ||
      c.phase == Phase::kCheck) {
    if (c.phase == Phase::kRestore && !own.empty()) expected += "\r\n";
    expected += Shown(kNotRestored);
  }
  EXPECT_EQ(expected, m.output);

  // Nothing reaches the scanner after a failed transfer: the update gives up at once.
  if (EndsTheUpdate(c.phase)) {
    for (const sim::LogEntry& e : m.log) {
      if (e.seq > c.seq && (e.fn == "WriteFile" || e.fn == "ReadFile")) {
        ADD_FAILURE() << e.fn << " (call " << e.seq << ") after the failure";
      }
    }
  } else {
    EXPECT_EQ(cleanTransfers, m.scanner.transfers.size());
  }

  // The service, and the restore step on the way out.
  const sim::Service& s = m.service;
  EXPECT_EQ(end == ServiceEnd::kUntouched ? 0 : 1, RestoresAfterLastMessage(m.log));
  switch (end) {
    case ServiceEnd::kUntouched:
      EXPECT_EQ(0, s.stopRequests);
      EXPECT_EQ(0, s.configChanges);
      EXPECT_EQ(0, s.startRequests);
      EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), s.state);
      EXPECT_EQ(static_cast<DWORD>(SERVICE_AUTO_START), s.startType);
      break;
    case ServiceEnd::kRestored:
      EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), s.state);
      EXPECT_EQ(static_cast<DWORD>(SERVICE_AUTO_START), s.startType);
      break;
    case ServiceEnd::kLeftDisabled:
      EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), s.state);
      EXPECT_EQ(static_cast<DWORD>(SERVICE_DISABLED), s.startType);
      EXPECT_EQ(0, s.startRequests);
      break;
    case ServiceEnd::kStoppedAutomatic:
      EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), s.state);
      EXPECT_EQ(static_cast<DWORD>(SERVICE_AUTO_START), s.startType);
      EXPECT_EQ(0, s.startRequests);
      break;
    case ServiceEnd::kStarted:
      EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), s.state);
      EXPECT_EQ(static_cast<DWORD>(SERVICE_AUTO_START), s.startType);
      EXPECT_EQ(1, s.startRequests);
      break;
  }

  // Nothing left open but the scanner's device handle (a discovery that failed keeps none).
  const bool found = c.phase != Phase::kDiscovery;
  EXPECT_EQ("none", Describe(LeftOpen(m, found)));
  if (found) {
    EXPECT_EQ(1u, m.OpenHandles().size()) << "the device handle is kept open";
  }
}

// The clean update the matrix is taken from: the service is taken over; one busy reply and one
// burning reply, so the second pass of each poll is failed too.
void SetUpCleanUpdate() {
  SetUpTakenOverRun(sim::M());
  sim::M().scanner.ready = {7, 6};
  sim::M().scanner.progress = {7, 0};
}

using FaultMatrixTest = SimTest;

TEST_F(FaultMatrixTest, EveryFaultOfACleanUpdateIsSurvived) {
  SetUpCleanUpdate();
  ASSERT_EQ(0, Run());
  const std::string cleanOutput = m().output;
  ASSERT_GE(cleanOutput.size(), strlen(kDone) + 4);
  ASSERT_EQ(Shown(kDone), cleanOutput.substr(cleanOutput.size() - strlen(kDone) - 4));
  const size_t cleanTransfers = m().scanner.transfers.size();
  const std::vector<Call> calls = Classify(m().log);

  std::set<std::string> undeclared;
  for (const Call& c : calls) {
    if (FailureModes().count(c.fn) == 0) undeclared.insert(c.fn);
  }
  for (const std::string& fn : undeclared) {
    ADD_FAILURE() << fn << " is called in an update, but no way for it to fail is declared";
  }

  int injected = 0;
  int survived = 0;
  const ::testing::TestResult* result =
      ::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (const Call& c : calls) {
    auto modes = FailureModes().find(c.fn);
    if (modes == FailureModes().end()) continue;
    for (const Mode& mode : modes->second) {
      SCOPED_TRACE("call " + std::to_string(c.seq) + " " + c.fn + " (" + PhaseName(c.phase) +
                   "), " + mode.name);
      const int failuresBefore = result->total_part_count();
      sim::Reset();
      SetUpCleanUpdate();
      sim::Fault fault;
      fault.mode = mode.mode;
      fault.error = mode.error;
      if (mode.mode == sim::FaultMode::kCount) {
        fault.count = static_cast<DWORD>(static_cast<int64_t>(c.requested) + mode.countDelta);
      }
      m().FailCallAt(c.seq, fault);
      ++injected;
      CheckRun(c, mode, cleanOutput, cleanTransfers);
      if (result->total_part_count() == failuresBefore) ++survived;
    }
  }
  // The reliability figure.
  printf("fault matrix: %d faults injected, %d survived\n", injected, survived);
  RecordProperty("faults_injected", injected);
  RecordProperty("faults_survived", survived);
  EXPECT_EQ(injected, survived);
  EXPECT_GT(injected, 0);
}

}  // namespace
