// Ctrl+C, Ctrl+Break or a closed console in the middle of a run, delivered as Windows does it:
// on a thread of its own, while the main thread is wherever the update is.
//
// The handler must put the service's start type back to automatic when the service was taken
// over, and do nothing else: no start request, no wait, no output; and once it has run, the
// take-over must not disable the service any more. The run itself, which the simulated
// process survives, must still restore the service exactly once.
#include <mutex>
#include <thread>

#include "support.h"
#include "worlds/sim/machine/call_scope.h"

namespace {

using namespace support;

const DWORD kLogoffEvent = 5;  // sent to services, not to a console program's own handlers

// What one delivery of a console event saw.
struct Delivery {
  bool done = false;
  bool processEnds = false;  // no handler claimed the event
  DWORD startTypeAfter = 0;
  DWORD stateAfter = 0;
  size_t logBegin = 0;  // the handler's calls, when the main thread waited for it
  size_t logEnd = 0;
};

size_t LogSize() {
  std::lock_guard<std::recursive_mutex> guard(sim::MachineLock());
  return sim::M().log.size();
}

void Deliver(DWORD event, Delivery* d) {
  d->logBegin = LogSize();
  const bool ends = sim::M().DeliverConsoleEvent(event);
  std::lock_guard<std::recursive_mutex> guard(sim::MachineLock());
  d->processEnds = ends;
  d->startTypeAfter = sim::M().service.startType;
  d->stateAfter = sim::M().service.state;
  d->logEnd = sim::M().log.size();
  d->done = true;
}

// Delivers `event` on a new thread just before the nth call of `fn` and waits for the handler
// there, so the handler's calls are the only ones in its stretch of the log.
void InterruptAt(const std::string& fn, int nth, DWORD event, Delivery* d) {
  sim::M().OnCall(fn, nth, [event, d] { std::thread(Deliver, event, d).join(); });
}

class InterruptGuardTest : public SimTest {
 protected:
  // Taken over: running; its start type on demand, so the handler's change shows.
  void SetUpTakenOver() {
    SetUpTakenOverRun(m());
    m().service.startType = SERVICE_DEMAND_START;
    // Busy twice, then burning twice: the ready wait and the burn last a few exchanges each.
    m().scanner.ready = {7, 7, 6};
    m().scanner.progress = {7, 7, 0};
  }

  std::string CleanOutput() {
    sim::Reset();
    SetUpTakenOver();
    EXPECT_EQ(0, Run());
    std::string out = m().output;
    sim::Reset();
    SetUpTakenOver();
    return out;
  }

  std::vector<sim::LogEntry> HandlerCalls(const Delivery& d) {
    return std::vector<sim::LogEntry>(m().log.begin() + d.logBegin, m().log.begin() + d.logEnd);
  }

  // The main thread's calls alone, when it waited for the handler.
  std::vector<sim::LogEntry> MainCalls(const Delivery& d) {
    std::vector<sim::LogEntry> calls(m().log.begin(), m().log.begin() + d.logBegin);
    calls.insert(calls.end(), m().log.begin() + d.logEnd, m().log.end());
    return calls;
  }

  // What holds after every interrupted run that the simulated process survives.
  void ExpectRunRestoredOnce(const std::string& cleanOutput, const Delivery& d) {
    EXPECT_EQ(cleanOutput, m().output) << "the handler prints nothing";
    EXPECT_EQ(1, RestoresAfterLastMessage(MainCalls(d)));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), m().service.state);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_AUTO_START), m().service.startType);
    EXPECT_EQ("none", Describe(LeftOpen(m(), true)));
  }
};

// The handler's own calls: a start type change at most, through a controller of its own that
// it closes again; never a start, a stop or a wait.
void ExpectOnlyStartTypeSet(const std::vector<sim::LogEntry>& calls) {
  int opened = 0;
  int closed = 0;
  for (const sim::LogEntry& e : calls) {
    EXPECT_NE("StartServiceA", e.fn);
    EXPECT_NE("ControlService", e.fn);
    EXPECT_NE("Sleep", e.fn);
    EXPECT_NE("stdout", e.fn);
    if (e.fn == "ChangeServiceConfigA") {
      EXPECT_EQ(std::to_string(SERVICE_AUTO_START), e.args.at(2));
    }
    if (e.fn == "OpenSCManagerA" || e.fn == "OpenServiceA") ++opened;
    if (e.fn == "CloseServiceHandle") ++closed;
  }
  EXPECT_EQ(opened, closed) << "the handler's controller closes what it opened";
}

// The points that matter, with what the handler must leave the service as.
struct Point {
  const char* name;
  const char* fn;
  int nth;
  DWORD startTypeAfter;
  DWORD stateAfter;
};

TEST_F(InterruptGuardTest, HandlerSetsAutomaticStartAndNothingElseAtEveryPoint) {
  const Point points[] = {
      // Before the take-over has decided: there is nothing of the run's to undo yet.
      {"before the take-over decides", "QueryServiceStatus", 1, SERVICE_DEMAND_START,
       SERVICE_RUNNING},
      {"taken over, before the stop", "ControlService", 1, SERVICE_AUTO_START, SERVICE_RUNNING},
      {"ready wait", "WriteFile", 2, SERVICE_AUTO_START, SERVICE_STOPPED},
      {"burn", "WriteFile", 7, SERVICE_AUTO_START, SERVICE_STOPPED},
      {"after the restore", "CloseServiceHandle", 1, SERVICE_AUTO_START, SERVICE_RUNNING},
  };
  for (const Point& p : points) {
    SCOPED_TRACE(p.name);
    const std::string clean = CleanOutput();
    Delivery d;
    InterruptAt(p.fn, p.nth, CTRL_C_EVENT, &d);
    EXPECT_EQ(0, Run());
    ASSERT_TRUE(d.done);
    EXPECT_TRUE(d.processEnds) << "the handler leaves the process to end as without it";
    EXPECT_EQ(p.startTypeAfter, d.startTypeAfter);
    EXPECT_EQ(p.stateAfter, d.stateAfter);
    const std::vector<sim::LogEntry> calls = HandlerCalls(d);
    ExpectOnlyStartTypeSet(calls);
    if (p.startTypeAfter == SERVICE_DEMAND_START) {
      EXPECT_TRUE(calls.empty()) << "not taken over yet: the handler touches nothing";
    }
    ExpectRunRestoredOnce(clean, d);
  }
}

TEST_F(InterruptGuardTest, TakeOverCannotDisableOnceTheHandlerHasRun) {
  for (const char* fn : {"QueryServiceStatus", "ControlService"}) {
    SCOPED_TRACE(fn);
    const std::string clean = CleanOutput();
    Delivery d;
    InterruptAt(fn, 1, CTRL_C_EVENT, &d);
    EXPECT_EQ(0, Run());
    ASSERT_TRUE(d.done);
    for (const sim::LogEntry* e : m().Calls("ChangeServiceConfigA")) {
      EXPECT_NE(std::to_string(SERVICE_DISABLED), e->args.at(2)) << "call " << e->seq;
    }
    ExpectRunRestoredOnce(clean, d);
  }
}

// Delivered while the take-over is disabling the service: the handler waits for the disable to
// finish, and its automatic start type is the one that stays.
TEST_F(InterruptGuardTest, HandlerDuringTheDisableComesAfterIt) {
  const std::string clean = CleanOutput();
  Delivery d;
  std::thread handler;
  // The first configuration query is the disable's first call, made under the guard's lock.
  m().OnCall("QueryServiceConfigA", 1,
             [&] { handler = std::thread(Deliver, CTRL_CLOSE_EVENT, &d); });
  DWORD startTypeWhenLoading = 0;
  m().OnCall("FindResourceA", 1, [&] {
    handler.join();
    std::lock_guard<std::recursive_mutex> guard(sim::MachineLock());
    startTypeWhenLoading = m().service.startType;
  });
  EXPECT_EQ(0, Run());
  ASSERT_TRUE(d.done);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_AUTO_START), d.startTypeAfter);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_AUTO_START), startTypeWhenLoading);
  // The handler's controller opens the manager a second time; the disable has ended by then.
  const auto opens = m().Calls("OpenSCManagerA");
  const auto frees = m().Calls("LocalFree");
  ASSERT_GE(opens.size(), 2u);
  ASSERT_GE(frees.size(), 1u);
  EXPECT_GT(opens[1]->seq, frees[0]->seq) << "the handler ran inside the disable";
  ExpectRunRestoredOnce(clean, Delivery());
}

TEST_F(InterruptGuardTest, EveryConsoleEventOfTheUserActsAndNoOtherDoes) {
  const struct {
    DWORD event;
    DWORD startTypeAfter;
  } cases[] = {
      {CTRL_C_EVENT, SERVICE_AUTO_START},
      {CTRL_BREAK_EVENT, SERVICE_AUTO_START},
      {CTRL_CLOSE_EVENT, SERVICE_AUTO_START},
      {kLogoffEvent, SERVICE_DISABLED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    const std::string clean = CleanOutput();
    Delivery d;
    InterruptAt("WriteFile", 2, c.event, &d);
    EXPECT_EQ(0, Run());
    ASSERT_TRUE(d.done);
    EXPECT_TRUE(d.processEnds);
    EXPECT_EQ(c.startTypeAfter, d.startTypeAfter);
    ExpectOnlyStartTypeSet(HandlerCalls(d));
    ExpectRunRestoredOnce(clean, d);
  }
}

// The handler's configuration query fails: it cannot set the start type, and it says nothing,
// since the program has no message for it and the main thread may be mid-line.
TEST_F(InterruptGuardTest, HandlerThatCannotSetTheStartTypePrintsNothing) {
  const std::string clean = CleanOutput();
  for (int handlerQuery = 3; handlerQuery <= 4; ++handlerQuery) {
    SCOPED_TRACE(handlerQuery == 3 ? "size query" : "configuration query");
    sim::Reset();
    SetUpTakenOver();
    // The take-over makes the first two configuration queries; the handler makes the next.
    m().FailCall("QueryServiceConfigA", handlerQuery, Zero(ERROR_ACCESS_DENIED));
    Delivery d;
    InterruptAt("WriteFile", 2, CTRL_C_EVENT, &d);
    EXPECT_EQ(0, Run());
    ASSERT_TRUE(d.done);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_DISABLED), d.startTypeAfter);
    ExpectRunRestoredOnce(clean, d);
  }
}

TEST_F(InterruptGuardTest, ServiceNotTakenOverIsLeftAlone) {
  m().AttachScanner(0);
  m().service.exists = true;
  m().service.state = SERVICE_STOPPED;
  m().service.startType = SERVICE_DEMAND_START;
  m().scanner.ready = {7, 7, 6};
  Delivery d;
  InterruptAt("WriteFile", 2, CTRL_C_EVENT, &d);
  EXPECT_EQ(0, Run());
  ASSERT_TRUE(d.done);
  EXPECT_TRUE(HandlerCalls(d).empty());
  EXPECT_EQ(static_cast<DWORD>(SERVICE_DEMAND_START), m().service.startType);
  EXPECT_EQ(0, m().service.configChanges);
  EXPECT_EQ(0, m().service.startRequests);
  EXPECT_EQ(0, RestoresAfterLastMessage(m().log));
}

TEST_F(InterruptGuardTest, UninterruptedRunInstallsTheHandlerAndRestoresOnce) {
  SetUpTakenOver();
  EXPECT_EQ(0, Run());
  ASSERT_EQ(1u, m().Calls("SetConsoleCtrlHandler").size());
  EXPECT_EQ("1", m().Calls("SetConsoleCtrlHandler")[0]->args.at(1));
  EXPECT_EQ(1u, m().ConsoleHandlerCount());
  EXPECT_EQ(1, RestoresAfterLastMessage(m().log));
  EXPECT_EQ(1, m().service.startRequests);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), m().service.state);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_AUTO_START), m().service.startType);
}

}  // namespace
