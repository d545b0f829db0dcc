// The run's take-over of the still-image service and its restore, over whole runs against the
// simulated machine: what the service goes through, and where in the run it happens.
#include <numeric>

#include "service/wia_control.h"
#include "support.h"
#include "testbed/scenario.h"

namespace {

using support::Count;
using support::FindCall;
using support::FindOutput;
using support::Zero;

const char kCleanRun[] =
    "0\r\nDevice found!!\r\n\r\nLoading firmware...\r\n\r\n\r\nChecking firmware...\r\n\r\n"
    "Sending firmware...\r\n\r\nFW Upgrade! Please wait...\r\n\r\nBurning firmware done!!\r\n\r\n";

// The line after the restore, as the console shows it in `row`: the text, then an empty line.
std::string NotRestored(unsigned short row = 0) {
  const std::string text =
      row == 0 ? support::kNotRestored : testbed::Utf8ToCp950(support::kNotRestoredChinese);
  return text + "\r\n\r\n";
}

// The service as the update found it, at the first call after message 4.
struct During {
  bool seen = false;
  DWORD state = 0;
  DWORD startType = 0;
};

class TakeOverTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    m().AttachScanner(0);
  }

  void WatchDuringUpdate() {
    During* d = &during_;
    m().OnCall("FindResourceA", 1, [d] {
      d->seen = true;
      d->state = sim::M().service.state;
      d->startType = sim::M().service.startType;
    });
  }

  // Watches the clock at the first call of `fn`.
  void TickAt(const std::string& fn, DWORD* ticks) {
    m().OnCall(fn, 1, [ticks] { *ticks = sim::M().ticks; });
  }

  During during_;
};

// Where the take-over must be over: message 4.
long MessageFour() { return FindOutput("Loading firmware..."); }

TEST_F(TakeOverTest, RunningServiceIsStoppedAndDisabledBeforeLoadingThenStartedAgain) {
  struct Case {
    const char* name;
    sim::StopBehaviour stop;
    int stopAfter;
    DWORD startType;
    int startAfter;
  } cases[] = {
      {"stops at once, demand start", sim::StopBehaviour::kAtOnce, 0, SERVICE_DEMAND_START, 1},
      {"stops after three queries, automatic", sim::StopBehaviour::kAfterQueries, 3,
       SERVICE_AUTO_START, 4},
      {"stop pending a while, disabled", sim::StopBehaviour::kAfterQueries, 10, SERVICE_DISABLED,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Reset();
    m().AttachScanner(0);
    support::Running(c.startType);
    m().service.stop = c.stop;
    m().service.stopAfterQueries = c.stopAfter;
    m().service.startAfterQueries = c.startAfter;
    m().service.waitHint = 200;
    during_ = During();
    WatchDuringUpdate();
    EXPECT_EQ(0, Run());

    EXPECT_EQ(kCleanRun, m().output) << "nothing about the service is printed";
    EXPECT_TRUE(during_.seen);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), during_.state);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_DISABLED), during_.startType);
    const long four = MessageFour();
    EXPECT_EQ(1, Count("ControlService", 0, four));
    // The stop wait read the service until it reported it stopped.
    long lastRead = -1;
    for (long i = FindCall("ControlService"); i >= 0 && i < four; ++i) {
      if (m().log[static_cast<size_t>(i)].fn == "QueryServiceStatus") lastRead = i;
    }
    ASSERT_GE(lastRead, 0);
    EXPECT_EQ("TRUE state=1", m().log[static_cast<size_t>(lastRead)].result);
    if (c.startType != SERVICE_DISABLED) {
      EXPECT_EQ(1u, support::StartTypeChanges(SERVICE_DISABLED, 0).size());
      EXPECT_LT(support::StartTypeChanges(SERVICE_DISABLED, 0)[0], four);
    }

    // After the last message: automatic start, one start request, waited for until running.
    const long last = support::LastOutput();
    EXPECT_EQ(support::LastMessage(), FindOutput("Burning firmware done!!"));
    EXPECT_EQ(1u, support::StartTypeChanges(SERVICE_AUTO_START, last).size());
    EXPECT_EQ(1, Count("StartServiceA"));
    EXPECT_GT(FindCall("StartServiceA"), last);
    EXPECT_EQ("TRUE state=4", m().Calls("QueryServiceStatus").back()->result);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), m().service.state);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_AUTO_START), m().service.startType);
    EXPECT_TRUE(support::NoServiceHandles());
  }
}

TEST_F(TakeOverTest, StopThatCompletesAtOnceStillCostsOneWaitHint) {
  support::Running();
  m().service.waitHint = 3000;
  EXPECT_EQ(0, Run());
  EXPECT_EQ(std::vector<DWORD>{3000}, support::Sleeps(FindCall("ControlService"), MessageFour()));
  // The start that is running at the first read after the request: one hint as well.
  EXPECT_EQ(std::vector<DWORD>{3000},
            support::Sleeps(FindCall("StartServiceA"), static_cast<long>(m().log.size())));
}

TEST_F(TakeOverTest, StoppedServiceIsLeftAsItIs) {
  for (DWORD type :
       {static_cast<DWORD>(SERVICE_AUTO_START), static_cast<DWORD>(SERVICE_DEMAND_START),
        static_cast<DWORD>(SERVICE_DISABLED)}) {
    SCOPED_TRACE(type);
    sim::Reset();
    m().AttachScanner(0);
    support::Stopped(type);
    EXPECT_EQ(0, Run());
    EXPECT_EQ(kCleanRun, m().output);
    EXPECT_EQ(0, Count("ControlService"));
    EXPECT_EQ(0, Count("ChangeServiceConfigA"));
    EXPECT_EQ(0, Count("StartServiceA"));
    EXPECT_EQ(1, Count("QueryServiceStatus"));
    EXPECT_EQ(type, m().service.startType);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), m().service.state);
    EXPECT_TRUE(support::NoServiceHandles());
  }
}

// Taken over, but not stopped by the run: disabled at once, no stop request.
TEST_F(TakeOverTest, NotRunningAtTheSecondReadIsDisabledWithoutAStopRequest) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    int startsAtTheEnd;
    DWORD stateAtTheEnd;
  } cases[] = {
      {"paused",
       [] {
         support::Running();
         sim::M().service.state = SERVICE_PAUSED;
       },
       0, SERVICE_PAUSED},
      {"the second read fails",
       [] {
         support::Running();
         sim::M().FailCall("QueryServiceStatus", 2, Zero());
       },
       0, SERVICE_RUNNING},
      {"stopped on its own between the reads",
       [] {
         support::Running();
         sim::M().OnCall("QueryServiceStatus", 2, [] {
           sim::M().service.state = SERVICE_STOPPED;
           sim::M().service.controlsAccepted = 0;
         });
       },
       1, SERVICE_RUNNING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Reset();
    m().AttachScanner(0);
    c.setup();
    EXPECT_EQ(0, Run());
    EXPECT_EQ(kCleanRun, m().output);
    EXPECT_EQ(0, Count("ControlService"));
    const auto disabled = support::StartTypeChanges(SERVICE_DISABLED);
    ASSERT_EQ(1u, disabled.size());
    EXPECT_LT(disabled[0], MessageFour());
    EXPECT_EQ(1u, support::StartTypeChanges(SERVICE_AUTO_START, support::LastOutput()).size());
    EXPECT_EQ(c.startsAtTheEnd, Count("StartServiceA"));
    EXPECT_EQ(c.stateAtTheEnd, m().service.state);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_AUTO_START), m().service.startType);
    EXPECT_TRUE(support::NoServiceHandles());
  }
}

TEST_F(TakeOverTest, RefusedStopKeepsItRunningAndOnlyTheStartTypeChangesAtTheEnd) {
  support::Running(SERVICE_DEMAND_START);
  m().service.stop = sim::StopBehaviour::kRefuse;
  WatchDuringUpdate();
  EXPECT_EQ(0, Run());
  EXPECT_EQ(kCleanRun, m().output);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), during_.state);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_DEMAND_START), during_.startType);
  // No wait after the refusal.
  EXPECT_EQ(0, Count("QueryServiceStatus", FindCall("ControlService"), MessageFour()));
  EXPECT_EQ(0, Count("Sleep", 0, MessageFour()));
  EXPECT_EQ(1u, support::StartTypeChanges(SERVICE_AUTO_START, support::LastOutput()).size());
  EXPECT_EQ(1, Count("ChangeServiceConfigA"));
  EXPECT_EQ(0, Count("StartServiceA"));
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), m().service.state);
}

TEST_F(TakeOverTest, FailedQueryInTheStopWaitEndsItAndStillDisables) {
  support::Running();
  m().service.stop = sim::StopBehaviour::kAfterQueries;
  m().service.stopAfterQueries = 5;
  m().FailCall("QueryServiceStatus", 3, Zero());  // the wait's first query
  EXPECT_EQ(0, Run());
  // Still stopping at the way out, so not started: the run says so.
  EXPECT_EQ(kCleanRun + NotRestored(), m().output);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), m().service.state);
  const auto disabled = support::StartTypeChanges(SERVICE_DISABLED);
  ASSERT_EQ(1u, disabled.size());
  EXPECT_LT(disabled[0], MessageFour());
  EXPECT_EQ(0, Count("Sleep", 0, MessageFour()));
  EXPECT_EQ(static_cast<DWORD>(SERVICE_AUTO_START), m().service.startType);
  EXPECT_TRUE(support::NoServiceHandles());
}

TEST_F(TakeOverTest, WithoutRightsOrServiceTheUpdateRunsAndNothingIsPrinted) {
  struct Case {
    const char* name;
    std::function<void()> setup;
  } cases[] = {
      {"no such service", [] { sim::M().service.exists = false; }},
      {"no rights",
       [] {
         support::Running();
         sim::M().service.rights = false;
       }},
      {"the manager does not open",
       [] {
         support::Running();
         sim::M().FailCall("OpenSCManagerA", 1, Zero(ERROR_ACCESS_DENIED));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Reset();
    m().AttachScanner(0);
    c.setup();
    EXPECT_EQ(0, Run());
    EXPECT_EQ(kCleanRun, m().output);
    EXPECT_EQ(0, Count("QueryServiceStatus"));
    EXPECT_EQ(0, Count("ChangeServiceConfigA"));
    EXPECT_EQ(0, Count("StartServiceA"));
    EXPECT_EQ(1, Count("OpenSCManagerA")) << "one attempt, at the take-over";
    EXPECT_TRUE(support::NoServiceHandles());
  }
}

TEST_F(TakeOverTest, NoScannerNoServiceCall) {
  m().devices[0] = sim::DeviceSlot();
  support::Running();
  EXPECT_EQ(0, Run());
  EXPECT_EQ(0, Count("OpenSCManagerA"));
  EXPECT_EQ(0, Count("CloseServiceHandle"));
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), m().service.state);
}

// Neither wait outlasts its bound, whatever the service reports, and no single sleep runs past
// what remains of it.
TEST_F(TakeOverTest, BothWaitsEndAtTheirBounds) {
  struct Case {
    const char* name;
    DWORD waitHint;
    DWORD callMs;
  } cases[] = {
      {"wait hint 0, spinning on calls that take time", 0, 7},
      {"wait hint 0, calls of no duration: the clock moves only on its own", 0, 0},
      {"wait hint 0xFFFFFFFF", 0xFFFFFFFFu, 0},
      {"wait hint 0xFFFFFFFF, calls that take time", 0xFFFFFFFFu, 7},
      {"wait hint 7000, the last sleep cut short", 7000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A stop that never completes: the update goes on after the bound, with the service disabled.
    sim::Reset();
    m().AttachScanner(0);
    support::Running();
    m().service.stop = sim::StopBehaviour::kNever;
    m().service.waitHint = c.waitHint;
    m().service.callMs = c.callMs;
    DWORD stopAt = 0, disabledAt = 0;
    TickAt("ControlService", &stopAt);
    TickAt("ChangeServiceConfigA", &disabledAt);
    EXPECT_EQ(0, Run());
    EXPECT_EQ(kCleanRun + NotRestored(), m().output);
    // From the request to the disabling; the bound counts from the wait's own first reading,
    // and a few calls lie around it.
    const DWORD stopWait = disabledAt - stopAt;
    EXPECT_GE(stopWait, kServiceStopWaitMs);
    EXPECT_LE(stopWait, kServiceStopWaitMs + 5 * c.callMs);
    const auto stopSleeps = support::Sleeps(FindCall("ControlService"), MessageFour());
    EXPECT_LE(std::accumulate(stopSleeps.begin(), stopSleeps.end(), 0ull), kServiceStopWaitMs);
    const auto disabled = support::StartTypeChanges(SERVICE_DISABLED);
    ASSERT_EQ(1u, disabled.size());
    EXPECT_LT(disabled[0], MessageFour());
    // Still stopping at the way out: set to automatic, and not started.
    EXPECT_EQ(0, Count("StartServiceA"));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_AUTO_START), m().service.startType);

    // A start that never completes, or falls back to stopped: the run still ends.
    for (bool fallsBack : {false, true}) {
      SCOPED_TRACE(fallsBack ? "the start falls back to stopped" : "the start never completes");
      sim::Reset();
      m().AttachScanner(0);
      support::Running();
      m().service.startNeverCompletes = !fallsBack;
      m().service.startFallsBack = fallsBack;
      m().service.waitHint = c.waitHint;
      m().service.callMs = c.callMs;
      DWORD startAt = 0;
      TickAt("StartServiceA", &startAt);
      EXPECT_EQ(0, Run());
      EXPECT_EQ(kCleanRun + NotRestored(), m().output);
      ASSERT_EQ(1, Count("StartServiceA"));
      const DWORD startWait = m().ticks - startAt;
      EXPECT_GE(startWait, kServiceStartWaitMs);
      EXPECT_LE(startWait, kServiceStartWaitMs + 5 * c.callMs);
      const auto startSleeps =
          support::Sleeps(FindCall("StartServiceA"), static_cast<long>(m().log.size()));
      EXPECT_LE(std::accumulate(startSleeps.begin(), startSleeps.end(), 0ull), kServiceStartWaitMs);
      EXPECT_EQ(static_cast<DWORD>(fallsBack ? SERVICE_STOPPED : SERVICE_START_PENDING),
                m().service.state);
      EXPECT_EQ(static_cast<DWORD>(SERVICE_AUTO_START), m().service.startType);
      EXPECT_TRUE(support::NoServiceHandles());
    }
  }
}

// The last sleep of a wait is what remains of the bound, not the whole hint.
TEST_F(TakeOverTest, HugeWaitHintSleepsOnlyWhatRemains) {
  support::Running();
  m().service.stop = sim::StopBehaviour::kNever;
  m().service.waitHint = 0xFFFFFFFFu;
  m().service.callMs = 7;
  EXPECT_EQ(0, Run());
  // The wait reads the clock, queries once (7 ms), then sleeps the rest of the bound.
  EXPECT_EQ(std::vector<DWORD>{kServiceStopWaitMs - 7},
            support::Sleeps(FindCall("ControlService"), MessageFour()));
}

// Every way out of the update, by its last message.
struct WayOut {
  const char* name;
  const char* lastMessage;
  std::function<void(sim::Machine&)> setup;
};

const WayOut kWaysOut[] = {
    {"image not found", "Loading firmware (find resource) error!!",
     [](sim::Machine& m) { m.resources.mode = sim::ResourceMode::kMissing; }},
    {"image not loaded", "Loading firmware (load resource) error!!",
     [](sim::Machine& m) { m.resources.mode = sim::ResourceMode::kLoadFails; }},
    {"image not locked", "Loading firmware (lock resource) error!!",
     [](sim::Machine& m) { m.resources.mode = sim::ResourceMode::kLockFails; }},
    {"image of length 0", "Loading firmware (resource length is zero) error!!",
     [](sim::Machine& m) { m.resources.sizeOverride = 0; }},
    {"status exchange fails", "Check device status error!!",
     [](sim::Machine& m) { m.FailCall("WriteFile", 1, Zero()); }},
    {"scanner never ready", "Device is not responsed!!",
     [](sim::Machine& m) { m.scanner.ready = {7}; }},
    {"write command fails", "Send FW command error!!",
     [](sim::Machine& m) { m.FailCall("WriteFile", 2, Zero()); }},
    {"image transfer fails", "Send FW data error!!",
     [](sim::Machine& m) { m.FailCall("WriteFile", 3, Zero()); }},
    {"burn finished", "Burning firmware done!!", [](sim::Machine&) {}},
    {"burn failed", "Burning firmware error!!",
     [](sim::Machine& m) {
       m.scanner.progress = {7, 1};
     }},
};

TEST_F(TakeOverTest, EveryWayOutRestoresOnceAfterItsLastMessageWhenTakenOver) {
  for (const WayOut& way : kWaysOut) {
    for (bool running : {true, false}) {
      SCOPED_TRACE(std::string(way.name) + (running ? ", taken over" : ", not taken over"));
      sim::Reset();
      m().AttachScanner(0);
      if (running) {
        support::Running();
      } else {
        support::Stopped();
      }
      way.setup(m());
      EXPECT_EQ(0, Run());
      const long last = support::LastOutput();
      ASSERT_GE(last, 0);
      EXPECT_EQ(support::LastMessage(), FindOutput(way.lastMessage))
          << "the way's own last message";
      if (running) {
        const auto restored = support::StartTypeChanges(SERVICE_AUTO_START);
        ASSERT_EQ(1u, restored.size());
        EXPECT_GT(restored[0], last);
        EXPECT_EQ(1, Count("StartServiceA"));
        EXPECT_GT(FindCall("StartServiceA"), restored[0]);
        // The restore is all that follows the last message: no second take-over, no stop.
        EXPECT_EQ(0, Count("ControlService", last));
        EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), m().service.state);
        EXPECT_EQ(static_cast<DWORD>(SERVICE_AUTO_START), m().service.startType);
      } else {
        EXPECT_EQ(0, Count("ChangeServiceConfigA"));
        EXPECT_EQ(0, Count("StartServiceA"));
        EXPECT_EQ(0, Count("QueryServiceStatus", last));
        EXPECT_EQ(static_cast<DWORD>(SERVICE_DEMAND_START), m().service.startType);
      }
      EXPECT_TRUE(support::NoServiceHandles());
    }
  }
}

// ---- Telling the user when the service is not back ------------------------------------------

// After the restore, a service the run took over is checked once: running with automatic start,
// or the run's last line says it is not back and names the repair. Each failing call of the
// give-back, and the runs that must print nothing new. The calls are numbered in the run: the
// take-over's start type is the first size query, configuration query, allocation and change,
// the restore's the second; the status queries are the take-over's three (the stop is at once),
// the restore's read, the start wait's first query and then the check's.
TEST_F(TakeOverTest, ServiceNotBackAtTheEndIsToldOnceAfterTheLastMessage) {
  struct Case {
    const char* name;
    std::function<void(sim::Machine&)> setup;
    const char* own;  // what the restore itself prints before the line, if anything
    bool told;
    DWORD state;
    DWORD startType;
  } cases[] = {
      {"the start type cannot be set back",
       [](sim::Machine& m) { m.FailCall("ChangeServiceConfigA", 2, Zero(ERROR_ACCESS_DENIED)); },
       "", true, SERVICE_STOPPED, SERVICE_DISABLED},
      {"the configuration's size cannot be read",
       [](sim::Machine& m) { m.FailCall("QueryServiceConfigA", 3, Zero(ERROR_ACCESS_DENIED)); },
       "QueryServiceConfig failed (5)\r\n", true, SERVICE_STOPPED, SERVICE_DISABLED},
      {"the configuration cannot be read",
       [](sim::Machine& m) { m.FailCall("QueryServiceConfigA", 4, Zero(ERROR_ACCESS_DENIED)); },
       "QueryServiceConfig failed (5)\r\n", true, SERVICE_STOPPED, SERVICE_DISABLED},
      {"no memory for the configuration",
       [](sim::Machine& m) { m.FailCall("LocalAlloc", 2, Zero(ERROR_NOT_ENOUGH_MEMORY)); },
       "QueryServiceConfig failed (8)\r\n", true, SERVICE_STOPPED, SERVICE_DISABLED},
      {"the restore's status read fails, so no start",
       [](sim::Machine& m) { m.FailCall("QueryServiceStatus", 4, Zero()); }, "", true,
       SERVICE_STOPPED, SERVICE_AUTO_START},
      {"the start request fails",
       [](sim::Machine& m) { m.FailCall("StartServiceA", 1, Zero(ERROR_ACCESS_DENIED)); }, "", true,
       SERVICE_STOPPED, SERVICE_AUTO_START},
      {"still start-pending when the start wait's bound ends",
       [](sim::Machine& m) {
         m.service.startNeverCompletes = true;
         m.service.waitHint = 500;
       },
       "", true, SERVICE_START_PENDING, SERVICE_AUTO_START},
      {"the start falls back to stopped",
       [](sim::Machine& m) {
         m.service.startFallsBack = true;
         m.service.waitHint = 500;  // the wait then runs out its bound on the clock
       },
       "", true, SERVICE_STOPPED, SERVICE_AUTO_START},
      {"still stopping at the way out, so never started",
       [](sim::Machine& m) {
         m.service.stop = sim::StopBehaviour::kNever;
         m.service.waitHint = 500;
       },
       "", true, SERVICE_STOP_PENDING, SERVICE_AUTO_START},
      // Running or paused, but not automatic: the state alone would pass them as back.
      {"stop refused, and the start type cannot be set to automatic",
       [](sim::Machine& m) {
         m.service.stop = sim::StopBehaviour::kRefuse;
         m.FailCall("ChangeServiceConfigA", 1, Zero(ERROR_ACCESS_DENIED));
       },
       "", true, SERVICE_RUNNING, SERVICE_DEMAND_START},
      {"paused when found, and left disabled",
       [](sim::Machine& m) {
         m.service.state = SERVICE_PAUSED;
         m.FailCall("ChangeServiceConfigA", 2, Zero(ERROR_ACCESS_DENIED));
       },
       "", true, SERVICE_PAUSED, SERVICE_DISABLED},
      {"the check's status query fails",
       [](sim::Machine& m) { m.FailCall("QueryServiceStatus", 6, Zero()); }, "", true,
       SERVICE_RUNNING, SERVICE_AUTO_START},
      {"the check's configuration query fails",
       [](sim::Machine& m) { m.FailCall("QueryServiceConfigA", 5, Zero(ERROR_ACCESS_DENIED)); }, "",
       true, SERVICE_RUNNING, SERVICE_AUTO_START},
      {"back: running with automatic start", [](sim::Machine&) {}, "", false, SERVICE_RUNNING,
       SERVICE_AUTO_START},
      {"back: paused when found, and left paused",
       [](sim::Machine& m) { m.service.state = SERVICE_PAUSED; }, "", false, SERVICE_PAUSED,
       SERVICE_AUTO_START},
      {"not taken over: stopped when found",
       [](sim::Machine& m) {
         m.service.state = SERVICE_STOPPED;
         m.service.controlsAccepted = 0;
       },
       "", false, SERVICE_STOPPED, SERVICE_DEMAND_START},
      {"not taken over: no rights", [](sim::Machine& m) { m.service.rights = false; }, "", false,
       SERVICE_RUNNING, SERVICE_DEMAND_START},
  };
  for (const Case& c : cases) {
    for (unsigned short row : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + (row == 0 ? ", English" : ", Chinese"));
      sim::Reset();
      m().AttachScanner(0);
      support::Running(SERVICE_DEMAND_START);
      m().language = row == 0 ? 0x0409 : 0x0404;
      c.setup(m());
      EXPECT_EQ(0, Run());

      const std::string tail = std::string(c.own) + (c.told ? NotRestored(row) : "");
      if (row == 0) {
        EXPECT_EQ(kCleanRun + tail, m().output);
      } else {
        ASSERT_GE(m().output.size(), tail.size());
        EXPECT_EQ(tail, m().output.substr(m().output.size() - tail.size()));
        EXPECT_EQ(std::string::npos, m().output.find(support::kNotRestored));
      }
      // Told once, after the way's last message; then only the controller's handles are closed.
      const long told = support::Find(support::IsNotRestoredLine);
      if (c.told) {
        ASSERT_GE(told, 0);
        EXPECT_GT(told, static_cast<long>(support::LastMessageIndex(m().log)));
        EXPECT_EQ(-1, support::Find(support::IsNotRestoredLine, told + 1));
        for (size_t i = static_cast<size_t>(told) + 1; i < m().log.size(); ++i) {
          const std::string& fn = m().log[i].fn;
          EXPECT_TRUE(fn == "CloseServiceHandle" || (fn == "stdout" && m().log[i].text == "\r\n"))
              << fn;
        }
      } else {
        EXPECT_EQ(-1, told);
      }
      // Nothing of the give-back is retried.
      EXPECT_LE(support::StartTypeChanges(SERVICE_AUTO_START).size(), 1u);
      EXPECT_LE(Count("StartServiceA"), 1);
      EXPECT_EQ(c.state, m().service.state);
      EXPECT_EQ(c.startType, m().service.startType);
      EXPECT_TRUE(support::NoServiceHandles());
    }
  }
}

// The check is one status query and one configuration query, after the start wait: the whole
// configuration in one buffer, so no size query and no allocation; a run that did not take the
// service over makes neither.
TEST_F(TakeOverTest, TheCheckIsOneStatusAndOneConfigurationQuery) {
  support::Running(SERVICE_DEMAND_START);
  EXPECT_EQ(0, Run());
  std::vector<std::string> tail;
  for (long i = FindCall("StartServiceA"); i < static_cast<long>(m().log.size()); ++i) {
    const sim::LogEntry& e = m().log[static_cast<size_t>(i)];
    tail.push_back(e.fn);
    if (e.fn == "QueryServiceConfigA") {
      EXPECT_EQ("buffer", e.args[1]);
      EXPECT_GE(std::stoul(e.args[2]), 8192ul);
      EXPECT_EQ("TRUE startType=2", e.result);
    }
  }
  // The start wait (the clock, a query, the clock, one hint), the check, the controller's end.
  const std::vector<std::string> expected = {"StartServiceA",
                                             "GetTickCount",
                                             "QueryServiceStatus",
                                             "GetTickCount",
                                             "Sleep",
                                             "QueryServiceStatus",
                                             "QueryServiceConfigA",
                                             "CloseServiceHandle",
                                             "CloseServiceHandle"};
  EXPECT_EQ(expected, tail);

  sim::Reset();
  m().AttachScanner(0);
  support::Stopped();
  EXPECT_EQ(0, Run());
  EXPECT_EQ(1, Count("QueryServiceStatus"));
  EXPECT_EQ(0, Count("QueryServiceConfigA"));
}

}  // namespace
