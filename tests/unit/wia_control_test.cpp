// The service controller against the simulated service manager: what each operation returns,
// prints and leaves open, on every way it can fail.
#include "service/wia_control.h"

#include <cstring>
#include <functional>

#include "support.h"

namespace {

using support::Count;
using support::Zero;

// Fixture for tests that drive CWIAControl directly; m() reaches the simulated machine that
// SimTest supplies, and the two helpers below capture output and compare handle state.
class ControllerTest : public SimTest {
 protected:
  // Output goes to the machine only while captured; the test runner's own output never is.
  BOOL Captured(const std::function<BOOL()>& operation) {
    // Capture is on just around the operation, so m().output holds what the operation printed and
    // nothing from the assertions around it.
    sim::SetCapture(true);
    BOOL result = operation();
    sim::SetCapture(false);
    return result;
  }

  // Between operations both handles are open, or both closed, in the controller and on the
  // machine alike; the configuration buffer never outlives the operation.
  void ExpectHandles(const CWIAControl& control, bool open) {
    // The members and the machine's count of open handles are checked separately: a member cleared
    // without closing its handle passes the first pair but fails the second. Local memory must be
    // back to zero in both states.
    EXPECT_EQ(open, control.m_hSCManager != NULL);
    EXPECT_EQ(open, control.m_hService != NULL);
    EXPECT_EQ(open ? 1 : 0, support::OpenOfKind(sim::HandleKind::kScManager));
    EXPECT_EQ(open ? 1 : 0, support::OpenOfKind(sim::HandleKind::kService));
    EXPECT_EQ(0, support::OpenOfKind(sim::HandleKind::kLocal));
  }
};

// One case of the table. setup prepares a freshly reset machine, operation runs on a new
// controller, and result, output and openAfter are compared afterwards. notCalled names functions
// whose call count must be 0, which shows how far the operation got.
struct Row {
  const char* name;
  std::function<void(sim::Machine&)> setup;
  std::function<BOOL(CWIAControl&)> operation;
  BOOL result;
  const char* output;
  bool openAfter;
  std::vector<const char*> notCalled;
  // Extra assertions, run while the controller still exists; nullptr leaves the function empty and
  // the loop skips it.
  std::function<void(sim::Machine&)> check;
};

// Passes a real record and throws it away, so the rows using it test the return value and the
// handles, not the contents.
BOOL Status(CWIAControl& c) {
  SERVICE_STATUS s;
  return c.GetServiceStatus(&s);
}
BOOL Disable(CWIAControl& c) { return c.SetStartType(SERVICE_DISABLED); }
BOOL Restore(CWIAControl& c) { return c.RestoreService(); }

// Adapts support::Running to the setup signature; the machine argument is not needed here.
void Running(sim::Machine&) { support::Running(); }

// The rows cover reading the status, then setting the start type, then restoring the service,
// roughly in the order in which the steps of each operation can fail.
const Row kRows[] = {
    {"status, no output record",
     Running,
     [](CWIAControl& c) { return c.GetServiceStatus(NULL); },
     FALSE,
     "",
     false,
     {"OpenSCManagerA"},
     nullptr},
    {"status, the manager does not open",
     [](sim::Machine& m) {
       support::Running();
       // The number given to FailCall picks which call of that function fails, counted from 1;
       // later rows use 2 and 3 to reach a later step.
       m.FailCall("OpenSCManagerA", 1, Zero(ERROR_ACCESS_DENIED));
     },
     Status,
     FALSE,
     "",
     false,
     {"OpenServiceA", "QueryServiceStatus"},
     nullptr},
    {"status, no such service",
     [](sim::Machine& m) { m.service.exists = false; },
     Status,
     FALSE,
     "",
     false,
     {"QueryServiceStatus"},
     [](sim::Machine&) { EXPECT_EQ(1, Count("CloseServiceHandle")); }},
    {"status, rights missing",
     [](sim::Machine& m) {
       support::Running();
       // The manager has opened but the service has not, so a single CloseServiceHandle is
       // expected and no status query.
       m.service.rights = false;
     },
     Status,
     FALSE,
     "",
     false,
     {"QueryServiceStatus"},
     [](sim::Machine&) { EXPECT_EQ(1, Count("CloseServiceHandle")); }},
    {"status, the query fails",
     [](sim::Machine& m) {
       support::Running();
       // Both handles are open when the query fails, so both must be closed again: two closes, and
       // openAfter is false.
       m.FailCall("QueryServiceStatus", 1, Zero());
     },
     Status,
     FALSE,
     "",
     false,
     {},
     [](sim::Machine&) { EXPECT_EQ(2, Count("CloseServiceHandle")); }},
    {"start type, opening fails",
     [](sim::Machine& m) { m.service.exists = false; },
     Disable,
     FALSE,
     "",
     false,
     {"QueryServiceConfigA"},
     nullptr},
    {"start type, the size query fails otherwise",
     [](sim::Machine& m) {
       support::Running();
       // The size query is meant to fail for lack of buffer space. Another error, here 1060, is
       // printed and ends the operation before anything is allocated, but the handles stay open
       // for the next call.
       m.FailCall("QueryServiceConfigA", 1, Zero(ERROR_SERVICE_DOES_NOT_EXIST));
     },
     Disable,
     FALSE,
     "QueryServiceConfig failed (1060)",
     true,
     {"LocalAlloc", "ChangeServiceConfigA"},
     [](sim::Machine&) { EXPECT_EQ(1, Count("QueryServiceConfigA")); }},
    {"start type, an error code past 2^31 reads as signed",
     [](sim::Machine& m) {
       support::Running();
       // 0x80070005 is 2147942405 unsigned; less 2^32 it is the -2147024891 expected in the
       // output, so the message formats the code as a signed number.
       m.FailCall("QueryServiceConfigA", 1, Zero(0x80070005u));
     },
     Disable,
     FALSE,
     "QueryServiceConfig failed (-2147024891)",
     true,
     {"LocalAlloc"},
     nullptr},
    {"start type, LocalAlloc fails",
     [](sim::Machine& m) {
       support::Running();
       // No memory means no second query, no change and nothing to free; the message still speaks
       // of QueryServiceConfig but carries the allocation's error, 8.
       m.FailCall("LocalAlloc", 1, Zero(ERROR_NOT_ENOUGH_MEMORY));
     },
     Disable,
     FALSE,
     "QueryServiceConfig failed (8)",
     true,
     {"ChangeServiceConfigA", "LocalFree"},
     [](sim::Machine&) { EXPECT_EQ(1, Count("QueryServiceConfigA")); }},
    {"start type, the configuration query fails",
     [](sim::Machine& m) {
       support::Running();
       // Call 2 is the one that fills the buffer. It fails after the allocation, so the buffer has
       // to be freed on this path too.
       m.FailCall("QueryServiceConfigA", 2, Zero(ERROR_ACCESS_DENIED));
     },
     Disable,
     FALSE,
     "QueryServiceConfig failed (5)",
     true,
     {"ChangeServiceConfigA"},
     [](sim::Machine&) { EXPECT_EQ(1, Count("LocalFree")); }},
    {"start type, a size query that succeeds leaves no buffer",
     [](sim::Machine& m) {
       support::Running();
       // This fault makes the first query succeed instead of reporting a short buffer. Nothing is
       // allocated, yet the second query is still made and fails with 122, the insufficient buffer
       // error, which is what gets printed.
       sim::Fault answered;
       answered.mode = sim::FaultMode::kCount;
       m.FailCall("QueryServiceConfigA", 1, answered);
     },
     Disable,
     FALSE,
     "QueryServiceConfig failed (122)",
     true,
     {"LocalAlloc", "ChangeServiceConfigA"},
     [](sim::Machine&) { EXPECT_EQ(2, Count("QueryServiceConfigA")); }},
    {"start type, the change fails",
     [](sim::Machine& m) {
       support::Running();
       m.FailCall("ChangeServiceConfigA", 1, Zero(ERROR_ACCESS_DENIED));
     },
     Disable,
     FALSE,
     "",
     true,
     {},
     [](sim::Machine& m) {
       // A refused change leaves the start type as it was and prints nothing; the configuration
       // buffer is still released.
       EXPECT_EQ(static_cast<DWORD>(SERVICE_DEMAND_START), m.service.startType);
       EXPECT_EQ(1, Count("LocalFree"));
     }},
    {"start type, changed",
     Running,
     Disable,
     TRUE,
     "",
     true,
     {},
     [](sim::Machine& m) { EXPECT_EQ(static_cast<DWORD>(SERVICE_DISABLED), m.service.startType); }},
    {"restore, the start type fails",
     [](sim::Machine& m) {
       support::Stopped();
       // Restoring sets the start type first, so a failure there returns FALSE before any start
       // request.
       m.FailCall("QueryServiceConfigA", 1, Zero(ERROR_SERVICE_DOES_NOT_EXIST));
     },
     Restore,
     FALSE,
     "QueryServiceConfig failed (1060)",
     true,
     {"StartServiceA"},
     nullptr},
    {"restore, the status read fails",
     [](sim::Machine& m) {
       support::Stopped();
       // The second status query comes once the start type is already automatic. Its failure
       // closes both handles, hence openAfter is false, and prevents the start request, but the
       // operation still returns TRUE.
       m.FailCall("QueryServiceStatus", 2, Zero());
     },
     Restore,
     TRUE,
     "",
     false,
     {"StartServiceA"},
     [](sim::Machine& m) {
       EXPECT_EQ(static_cast<DWORD>(SERVICE_AUTO_START), m.service.startType);
     }},
    {"restore, the start is refused",
     [](sim::Machine& m) {
       support::Stopped();
       // A refused start is the restore step after the start type change that does turn the result
       // into FALSE; nothing is printed and the handles stay open.
       m.FailCall("StartServiceA", 1, Zero(ERROR_SERVICE_REQUEST_TIMEOUT));
     },
     Restore,
     FALSE,
     "",
     true,
     {},
     nullptr},
    {"restore, a query of the start wait fails",
     [](sim::Machine& m) {
       support::Stopped();
       // The third query is made after the start request. Unlike a failure of the second, it
       // leaves the handles open, and the result remains TRUE because the start was accepted.
       m.FailCall("QueryServiceStatus", 3, Zero());
     },
     Restore,
     TRUE,
     "",
     true,
     {},
     [](sim::Machine&) { EXPECT_EQ(1, Count("StartServiceA")); }},
    {"restore, the start never completes: the wait ends at its bound",
     [](sim::Machine& m) {
       support::Stopped();
       // The service stays in the start pending state for good, so only the time limit can end the
       // wait.
       m.service.startNeverCompletes = true;
       m.service.callMs = 10;
     },
     Restore,
     TRUE,
     "",
     true,
     {},
     [](sim::Machine& m) {
       // The clock must have reached kServiceStartWaitMs with the service still pending, which
       // shows that the limit, not a state change, ended the loop.
       EXPECT_GE(m.ticks, kServiceStartWaitMs);
       EXPECT_EQ(static_cast<DWORD>(SERVICE_START_PENDING), m.service.state);
     }},
    {"restore, running: automatic start and no start request",
     [](sim::Machine&) { support::Running(SERVICE_DISABLED); },
     Restore,
     TRUE,
     "",
     true,
     {"StartServiceA"},
     [](sim::Machine& m) {
       // The service began as disabled, so automatic here proves that the start type is restored
       // even when no start is needed.
       EXPECT_EQ(static_cast<DWORD>(SERVICE_AUTO_START), m.service.startType);
     }},
    {"restore, stopped: one start, waited for until running",
     [](sim::Machine& m) {
       support::Stopped(SERVICE_DISABLED);
       // The service needs several status reads to come up and asks for 250 ms between them, so
       // the wait loop has to go round more than once.
       m.service.startAfterQueries = 3;
       m.service.waitHint = 250;
     },
     Restore,
     TRUE,
     "",
     true,
     {},
     [](sim::Machine& m) {
       EXPECT_EQ(1, Count("StartServiceA"));
       EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), m.service.state);
       EXPECT_EQ(static_cast<DWORD>(SERVICE_AUTO_START), m.service.startType);
       // The one before the start, then three pending reads and the one that saw it running.
       EXPECT_EQ(5, Count("QueryServiceStatus"));
       // State 4 is SERVICE_RUNNING: the last query made is the one that saw the service up, and
       // no further query follows it.
       EXPECT_EQ("TRUE state=4", m.Calls("QueryServiceStatus").back()->result);
       // Over the whole call log there are exactly three sleeps, each as long as the 250 ms wait
       // hint.
       EXPECT_EQ(std::vector<DWORD>(3, 250), support::Sleeps(0, static_cast<long>(m.log.size())));
     }},
};

TEST_F(ControllerTest, EachFailureGivesItsResultOutputAndHandles) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // Resetting drops the previous row's faults, call log and output, so counts such as
    // Count("LocalFree") belong to one row alone.
    sim::Reset();
    row.setup(m());
    {
      // The controller lives in an inner block so that its destructor runs before the last check
      // of the loop, which then finds no handle open even for rows that end with openAfter true.
      CWIAControl control;
      EXPECT_EQ(row.result, Captured([&] { return row.operation(control); }));
      EXPECT_EQ(row.output, m().output);
      ExpectHandles(control, row.openAfter);
      for (const char* fn : row.notCalled) EXPECT_EQ(0, Count(fn)) << fn;
      if (row.check) row.check(m());
    }
    EXPECT_TRUE(m().OpenHandles().empty());
  }
}

// A NULL record is refused before any system call: the log does not grow, and handles opened by an
// earlier call are kept.
TEST_F(ControllerTest, NoOutputRecordLeavesOpenHandlesOpen) {
  support::Running();
  CWIAControl control;
  SERVICE_STATUS s;
  ASSERT_TRUE(control.GetServiceStatus(&s));
  const size_t calls = m().log.size();
  EXPECT_FALSE(control.GetServiceStatus(NULL));
  EXPECT_EQ(calls, m().log.size());
  ExpectHandles(control, true);
}

TEST_F(ControllerTest, FailedQueryClosesServiceThenManagerAndWritesNoRecord) {
  support::Running();
  m().FailCall("QueryServiceStatus", 1, Zero());
  CWIAControl control;
  // The two records get different nonzero patterns, so the checks below can tell a cleared record
  // from an untouched one.
  memset(&control.m_status, 0x5A, sizeof control.m_status);
  SERVICE_STATUS out;
  memset(&out, 0xA5, sizeof out);
  EXPECT_FALSE(control.GetServiceStatus(&out));

  const SERVICE_STATUS zero = {};
  // After the failure the controller's own record is all zeros, while the caller's record keeps
  // its 0xA5 bytes.
  EXPECT_EQ(0, memcmp(&zero, &control.m_status, sizeof zero));
  for (size_t i = 0; i < sizeof out; ++i) {
    EXPECT_EQ(0xA5, reinterpret_cast<const unsigned char*>(&out)[i]);
  }
  auto closes = m().Calls("CloseServiceHandle");
  ASSERT_EQ(2u, closes.size());
  // The log keeps handles as text, so the result of an open call can be matched with the argument
  // of a close call. The service must go first, then the manager it was opened through.
  EXPECT_EQ(m().Calls("OpenServiceA")[0]->result, closes[0]->args[0]);
  EXPECT_EQ(m().Calls("OpenSCManagerA")[0]->result, closes[1]->args[0]);
}

// A failed open leaves no half-open state behind: the second attempt has to open the manager
// again, so both open functions are counted twice.
TEST_F(ControllerTest, AfterAFailureTheNextCallOpensTheManagerAgain) {
  m().service.exists = false;
  CWIAControl control;
  SERVICE_STATUS s;
  EXPECT_FALSE(control.GetServiceStatus(&s));
  EXPECT_FALSE(control.GetServiceStatus(&s));
  EXPECT_EQ(2, Count("OpenSCManagerA"));
  EXPECT_EQ(2, Count("OpenServiceA"));
  ExpectHandles(control, false);

  // The same controller recovers once the service exists; the earlier failures do not stick.
  m().service.exists = true;
  EXPECT_TRUE(control.GetServiceStatus(&s));
  ExpectHandles(control, true);
}

TEST_F(ControllerTest, TwoReadsOpenOnceAndQueryTwice) {
  support::Running();
  CWIAControl control;
  SERVICE_STATUS first, second;
  ASSERT_TRUE(control.GetServiceStatus(&first));
  // Changing the state between the reads shows that the second read asks the machine again and
  // does not repeat the first answer.
  m().service.state = SERVICE_PAUSED;
  ASSERT_TRUE(control.GetServiceStatus(&second));
  EXPECT_EQ(1, Count("OpenSCManagerA"));
  EXPECT_EQ(1, Count("OpenServiceA"));
  EXPECT_EQ(2, Count("QueryServiceStatus"));
  EXPECT_EQ(0, Count("CloseServiceHandle"));
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), first.dwCurrentState);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_PAUSED), second.dwCurrentState);
  // The controller's record holds the latest status, the same bytes that the caller received.
  EXPECT_EQ(0, memcmp(&second, &control.m_status, sizeof second));
}

TEST_F(ControllerTest, ReadingIntoItsOwnRecordWorks) {
  support::Running();
  m().service.waitHint = 1234;
  CWIAControl control;
  // The output pointer is the controller's own record, so source and destination are the same
  // memory. Clearing or copying in the wrong order would lose the values checked below.
  ASSERT_TRUE(control.GetServiceStatus(&control.m_status));
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), control.m_status.dwCurrentState);
  EXPECT_EQ(0x7u, control.m_status.dwControlsAccepted);
  EXPECT_EQ(1234u, control.m_status.dwWaitHint);
}

// The current type is still queried, which takes a buffer that must be freed once, but an equal
// type produces no change call and no output.
TEST_F(ControllerTest, NoChangeCallWhenTheStartTypeAlreadyMatches) {
  for (DWORD type :
       {static_cast<DWORD>(SERVICE_AUTO_START), static_cast<DWORD>(SERVICE_DISABLED)}) {
    SCOPED_TRACE(type);
    sim::Reset();
    support::Running(type);
    CWIAControl control;
    EXPECT_TRUE(control.SetStartType(static_cast<BYTE>(type)));
    EXPECT_EQ(0, Count("ChangeServiceConfigA"));
    EXPECT_EQ(1, Count("LocalFree"));
    EXPECT_EQ("", m().output);
  }
}

TEST_F(ControllerTest, ChangeCallAndBufferAsTheManagerExpectsThem) {
  support::Running();
  CWIAControl control;
  ASSERT_TRUE(control.SetStartType(SERVICE_DISABLED));
  // The buffer is the size the size query reported, fixed memory.
  auto sizeQuery = m().Calls("QueryServiceConfigA")[0];
  // The size query passes no buffer and size 0, and only asks for the needed byte count.
  EXPECT_EQ((std::vector<std::string>{m().Calls("OpenServiceA")[0]->result, "NULL", "0", "count"}),
            sizeQuery->args);
  auto alloc = m().Calls("LocalAlloc");
  ASSERT_EQ(1u, alloc.size());
  EXPECT_EQ("0x0", alloc[0]->args[0]);
  // The size allocated is the size handed to the second query, so the manager is never told of
  // more room than there is.
  EXPECT_EQ(alloc[0]->args[1], m().Calls("QueryServiceConfigA")[1]->args[2]);
  auto change = m().Calls("ChangeServiceConfigA");
  ASSERT_EQ(1u, change.size());
  // Only the start type is set, to 4 for disabled. 0xFFFFFFFF is SERVICE_NO_CHANGE for the service
  // type and error control, and each NULL leaves its setting alone.
  EXPECT_EQ((std::vector<std::string>{m().Calls("OpenServiceA")[0]->result, "0xFFFFFFFF", "4",
                                      "0xFFFFFFFF", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL",
                                      "NULL"}),
            change[0]->args);
}

TEST_F(ControllerTest, AccessAskedIsExecuteOfTheManagerAndFiveRightsOfTheService) {
  support::Running();
  CWIAControl control;
  SERVICE_STATUS s;
  ASSERT_TRUE(control.GetServiceStatus(&s));
  EXPECT_EQ((std::vector<std::string>{"NULL", "NULL", "0x20000000"}),
            m().Calls("OpenSCManagerA")[0]->args);
  auto open = m().Calls("OpenServiceA");
  ASSERT_EQ(1u, open.size());
  EXPECT_EQ("STISVC", open[0]->args[1]);
  // 0x37 is 0x01 + 0x02 + 0x04 + 0x10 + 0x20: query configuration, change configuration, query
  // status, start and stop.
  EXPECT_EQ("0x37", open[0]->args[2]);
}

TEST_F(ControllerTest, DestructorClosesTheManagerThenTheService) {
  support::Running();
  {
    CWIAControl control;
    SERVICE_STATUS s;
    ASSERT_TRUE(control.GetServiceStatus(&s));
  }
  auto closes = m().Calls("CloseServiceHandle");
  ASSERT_EQ(2u, closes.size());
  // The destructor closes the manager first, the opposite of the order after a failed query, so
  // this test and that one each pin their own order.
  EXPECT_EQ(m().Calls("OpenSCManagerA")[0]->result, closes[0]->args[0]);
  EXPECT_EQ(m().Calls("OpenServiceA")[0]->result, closes[1]->args[0]);
  EXPECT_TRUE(m().OpenHandles().empty());
}

// Construction opens nothing, and destruction with no handles makes no close call: the log stays
// empty.
TEST_F(ControllerTest, UnusedControllerTouchesNothing) {
  support::Running();
  { CWIAControl control; }
  EXPECT_TRUE(m().log.empty());
}

// The controller's one message has no line feed: in a run, message 4 continues its line.
TEST_F(ControllerTest, SizeQueryMessageRunsIntoMessageFour) {
  m().AttachScanner(0);
  support::Running();
  // The start type step fails inside a complete run of the program; the run still ends with 0 and
  // goes on to load the firmware.
  m().FailCall("QueryServiceConfigA", 1, Zero(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_EQ(0, Run());
  EXPECT_NE(std::string::npos,
            m().output.find("Device found!!\r\n\r\nQueryServiceConfig failed (1060)"
                            "Loading firmware...\r\n\r\n"))
      << m().output;
}

}  // namespace
