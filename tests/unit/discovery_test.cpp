// Finding the scanner: which names are opened and how, what is asked of each device, which
// handles are closed, and the one message discovery prints.
#include "device/discovery.h"

#include <string>
#include <vector>

#include "device/usbscan.h"
#include "support.h"
#include "worlds/sim/machine/call_scope.h"

namespace {

// Runs the device search against the simulated machine and judges it by what the machine recorded.
// A test sets up numbered device slots, calls Find for the search alone or Run for the whole
// program, then reads the call log, the captured output and the handles still open. The search
// tries the names from 0 to 255 in order and hands back the first match still open; a device that
// fails its query or has other ids is closed before the next name is tried. All of this state
// lives in the one machine behind sim::M(), so tests that loop over cases reset it before each
// one.
const char kMessage1[] = "Get device descriptor error!!\r\n\r\n";

std::string DeviceName(int n) { return "\\\\.\\usbscan" + std::to_string(n); }

// Writes a handle the way the call log does, so that it can be compared with logged arguments and
// results.
std::string HandleText(HANDLE h) { return sim::Ptr(h); }

// The fill argument is how many bytes of the 8-byte record the device's answer writes; 2 covers
// the vendor id and leaves the product id untouched.
void SetIds(int n, uint16_t vendor, uint16_t product, DWORD fill = 8) {
  sim::DeviceSlot& d = sim::M().devices[n];
  d.kind = sim::DeviceKind::kPresent;
  d.vendorId = vendor;
  d.productId = product;
  d.descriptorFill = fill;
}

class DiscoveryTest : public SimTest {
 protected:
  // Runs discovery alone, capturing what it prints.
  HANDLE Find(unsigned short row = 0) {
    sim::SetCapture(true);
    HANDLE h = FindTargetDevice(row);
    sim::SetCapture(false);
    return h;
  }

  std::vector<std::string> OpenedNames() {
    std::vector<std::string> names;
    for (const sim::LogEntry* e : m().Calls("CreateFileA")) names.push_back(e->args.at(0));
    return names;
  }

  static std::vector<std::string> NamesUpTo(int last) {
    std::vector<std::string> names;
    for (int n = 0; n <= last; ++n) names.push_back(DeviceName(n));
    return names;
  }

  // The handle CreateFileA gave for device n, as the log shows it.
  std::string HandleOf(int n) {
    for (const sim::LogEntry* e : m().Calls("CreateFileA")) {
      if (e->args.at(0) == DeviceName(n)) return e->result;
    }
    return "";
  }

  // The log position of the first call of `fn` whose first argument is `arg`, or 0.
  uint64_t SeqOf(const std::string& fn, const std::string& arg) {
    for (const sim::LogEntry* e : m().Calls(fn)) {
      if (!e->args.empty() && e->args[0] == arg) return e->seq;
    }
    // Callers must rule out 0 before comparing positions: a close that never happened would
    // otherwise count as earlier than every call.
    return 0;
  }

  // Only `h` is still open, and it is device n.
  void ExpectOnlyOpen(HANDLE h, int n) {
    const std::vector<sim::OpenHandle> open = m().OpenHandles();
    // Leaves this helper before open[0] is read from an empty list; the calling test itself goes
    // on.
    ASSERT_EQ(1u, open.size());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h), open[0].value);
    EXPECT_EQ(sim::HandleKind::kDevice, open[0].kind);
    EXPECT_EQ(DeviceName(n), open[0].name);
  }
};

TEST_F(DiscoveryTest, OpensAndQueriesWithTheDriversArguments) {
  // Flipping the low byte makes the vendor id differ for certain. Slot 0 stays empty, 1 is another
  // model, 2 fails its query and 3 is the scanner, which makes four opens but three queries.
  SetIds(1, kTargetVendorId ^ 0x00FF, kTargetProductId);
  m().devices[2].kind = sim::DeviceKind::kDescriptorFails;
  m().AttachScanner(3);
  HANDLE h = Find();
  ASSERT_NE(INVALID_HANDLE_VALUE, h);

  const auto opens = m().Calls("CreateFileA");
  ASSERT_EQ(4u, opens.size());
  for (int n = 0; n < 4; ++n) {
    // Read and write, shared read and write, no security, open existing, FILE_ATTRIBUTE_SYSTEM
    // alone (a synchronous handle), no template.
    const std::vector<std::string> expected = {DeviceName(n), "0xC0000000", "3",   "NULL",
                                               "3",           "0x4",        "NULL"};
    EXPECT_EQ(expected, opens[n]->args) << n;
  }
  EXPECT_EQ(HandleText(h), opens[3]->result);

  const auto queries = m().Calls("DeviceIoControl");
  ASSERT_EQ(3u, queries.size());
  // Device 0 did not open, so query i belongs to device i + 1.
  for (size_t i = 0; i < queries.size(); ++i) {
    // The same 8-byte record in and out, a bytes-returned count, no OVERLAPPED record.
    const std::vector<std::string> expected = {HandleOf(static_cast<int>(i) + 1),
                                               "0x80002018",
                                               "record",
                                               "8",
                                               "record",
                                               "8",
                                               "count",
                                               "NULL"};
    EXPECT_EQ(expected, queries[i]->args) << i;
  }
}

TEST_F(DiscoveryTest, NoDeviceTriesEveryNameAndPrintsNothing) {
  EXPECT_EQ(INVALID_HANDLE_VALUE, Find());
  EXPECT_EQ(NamesUpTo(255), OpenedNames());
  // The whole log is 256 opens: a name that fails to open leads to no query and no close.
  EXPECT_EQ(std::vector<std::string>(256, "CreateFileA"), m().CallNames());
  EXPECT_EQ("", m().output);
  EXPECT_TRUE(m().OpenHandles().empty());
}

TEST_F(DiscoveryTest, FirstMatchEndsTheScan) {
  // Rows 0 and 255 are the two ends of the range. With scanners at both 2 and 7 the lower number
  // wins, and names 3 to 7 are not tried.
  const struct {
    std::vector<int> targets;
    int found;
  } cases[] = {
      {{0}, 0},
      {{3}, 3},
      {{2, 7}, 2},
      {{255}, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.found);
    sim::Reset();
    for (int n : c.targets) m().AttachScanner(n);
    HANDLE h = Find();
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ(NamesUpTo(c.found), OpenedNames());
    EXPECT_EQ(HandleOf(c.found), HandleText(h));
    // Nothing was opened before the match, and the match itself must come back open.
    EXPECT_TRUE(m().Calls("CloseHandle").empty());
    EXPECT_EQ("", m().output);
    ExpectOnlyOpen(h, c.found);
  }
}

TEST_F(DiscoveryTest, OtherModelsAreClosedAndTheScanGoesOn) {
  // Each row breaks the match in a different way, so checking one id alone, or the two in the
  // wrong order, would be caught. The sums and complements are computed as int, hence the casts
  // back to 16 bits.
  const struct {
    const char* what;
    uint16_t vendor;
    uint16_t product;
  } cases[] = {
      {"wrong vendor", static_cast<uint16_t>(kTargetVendorId + 1), kTargetProductId},
      {"wrong product", kTargetVendorId, static_cast<uint16_t>(kTargetProductId + 1)},
      {"both wrong", static_cast<uint16_t>(~kTargetVendorId),
       static_cast<uint16_t>(~kTargetProductId)},
      {"swapped", kTargetProductId, kTargetVendorId},
      {"zero", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim::Reset();
    SetIds(1, c.vendor, c.product);
    m().AttachScanner(5);
    HANDLE h = Find();
    EXPECT_EQ(HandleOf(5), HandleText(h));
    EXPECT_EQ(NamesUpTo(5), OpenedNames());
    // Closed before the next name is tried, and nothing said about it.
    const uint64_t closed = SeqOf("CloseHandle", HandleOf(1));
    ASSERT_NE(0u, closed);
    // The order counts, not just the close: the log must show device 1 closed before name 2 is
    // opened.
    EXPECT_LT(closed, SeqOf("CreateFileA", DeviceName(2)));
    EXPECT_EQ(1u, m().Calls("CloseHandle").size());
    EXPECT_EQ("", m().output);
    ExpectOnlyOpen(h, 5);
  }
}

TEST_F(DiscoveryTest, FailedQueryPrintsMessage1AndTheScanGoesOn) {
  m().devices[1].kind = sim::DeviceKind::kDescriptorFails;
  m().AttachScanner(4);
  HANDLE h = Find();
  EXPECT_EQ(HandleOf(4), HandleText(h));
  EXPECT_EQ(kMessage1, m().output);
  const uint64_t closed = SeqOf("CloseHandle", HandleOf(1));
  ASSERT_NE(0u, closed);
  EXPECT_LT(closed, SeqOf("CreateFileA", DeviceName(2)));
  ExpectOnlyOpen(h, 4);
}

TEST_F(DiscoveryTest, EveryFailedQueryHasItsMessage) {
  // Three failures far apart, with no scanner to end the scan, must give the message three times
  // and three closes.
  for (int n : {0, 9, 200}) m().devices[n].kind = sim::DeviceKind::kDescriptorFails;
  EXPECT_EQ(INVALID_HANDLE_VALUE, Find());
  EXPECT_EQ(256u, OpenedNames().size());
  EXPECT_EQ(std::string(kMessage1) + kMessage1 + kMessage1, m().output);
  EXPECT_EQ(3u, m().Calls("CloseHandle").size());
  EXPECT_TRUE(m().OpenHandles().empty());
}

TEST_F(DiscoveryTest, Message1InTheRowItIsGiven) {
  m().devices[0].kind = sim::DeviceKind::kDescriptorFails;
  // No scanner is attached, so the search fails and the text for the one bad query is the entire
  // output.
  EXPECT_EQ(INVALID_HANDLE_VALUE, Find(1));
  // 獲取設備描述符的錯誤!!
  EXPECT_EQ(
      "\xC0\xF2\xA8\xFA\xB3\x5D\xB3\xC6\xB4\x79\xAD\x7A\xB2\xC5\xAA\xBA\xBF\xF9\xBB\x7E!!\r\n\r\n",
      m().output);
}

TEST_F(DiscoveryTest, UnopenableNamesAreSkippedSilently) {
  for (int n = 0; n < 4; ++n) m().devices[n].kind = sim::DeviceKind::kUnopenable;
  m().AttachScanner(4);
  HANDLE h = Find();
  EXPECT_EQ(HandleOf(4), HandleText(h));
  // The single query is device 4's own; slots 0 to 3 gave no handle to query or close.
  EXPECT_EQ(1u, m().Calls("DeviceIoControl").size());
  EXPECT_TRUE(m().Calls("CloseHandle").empty());
  EXPECT_EQ("", m().output);
  ExpectOnlyOpen(h, 4);
}

TEST_F(DiscoveryTest, RecordIsClearedBeforeEveryQuery) {
  // Device 2's driver fills only the vendor id; a record still holding device 1's product id
  // would make it look like the target.
  SetIds(1, static_cast<uint16_t>(kTargetVendorId + 1), kTargetProductId);
  SetIds(2, kTargetVendorId, kTargetProductId, 2);
  // Neither device may match: 1 has the wrong vendor id, and 2 must not inherit the product id
  // that 1 left in the record. Both handles are closed again.
  EXPECT_EQ(INVALID_HANDLE_VALUE, Find());
  EXPECT_TRUE(m().OpenHandles().empty());
}

TEST_F(DiscoveryTest, WholeRunLeavesOnlyTheScannerOpen) {
  // Puts every kind of miss ahead of the scanner at 6: a name that won't open, a failed query and
  // another model. The second scanner at 9 must not be reached.
  m().devices[0].kind = sim::DeviceKind::kUnopenable;
  m().devices[1].kind = sim::DeviceKind::kDescriptorFails;
  SetIds(2, static_cast<uint16_t>(kTargetVendorId + 1), kTargetProductId);
  m().AttachScanner(6);
  m().AttachScanner(9);
  EXPECT_EQ(0, Run());
  // A find result of 0 means the output begins with this text; what the later steps print after it
  // is not checked here.
  EXPECT_EQ(0u, m().output.find(std::string("0\r\n") + kMessage1 + "Device found!!\r\n\r\n"));
  EXPECT_EQ(NamesUpTo(6), OpenedNames());
  const std::vector<sim::OpenHandle> open = m().OpenHandles();
  ASSERT_EQ(1u, open.size());
  // The open handle is kept as an integer, so it is turned back into a pointer to be written as
  // the log writes it.
  EXPECT_EQ(HandleOf(6), sim::Ptr(reinterpret_cast<void*>(open[0].value)));
}

}  // namespace
