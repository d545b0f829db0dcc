// The command transport against the simulated scanner: every way a transfer can fail, what the
// call then prints and leaves behind, and what it hands the system on the way.
#include "device/transport.h"

#include <cstring>

#include "device/commands.h"
#include "support.h"
#include "testbed/scenario.h"
#include "worlds/sim/machine/call_scope.h"

namespace {

// One letter per platform call of the transport, in the order the log holds them.
std::string CallLetters(const sim::Machine& m) {
  // Case matters: W is the write itself and w the wait for it. A call with no row here adds no
  // letter, so a new platform call in the transport stays out of the compared strings until it
  // gets one.
  static const char* const kLetters[][2] = {{"GetUserDefaultLangID", "L"},
                                            {"CreateEventA", "E"},
                                            {"WriteFile", "W"},
                                            {"ReadFile", "R"},
                                            {"WaitForSingleObject", "w"},
                                            {"GetOverlappedResult", "g"},
                                            {"CloseHandle", "C"}};
  std::string letters;
  for (const std::string& fn : m.CallNames()) {
    for (const auto& l : kLetters) {
      if (fn == l[0]) letters += l[1];
    }
  }
  return letters;
}

size_t OpenEvents(const sim::Machine& m) {
  size_t n = 0;
  // The comparison adds 1 or 0. Filtering by kind is needed because the fixture keeps its device
  // handle open, so a count of all open handles would not drop to zero after a call.
  for (const auto& h : m.OpenHandles()) n += h.kind == sim::HandleKind::kEvent;
  return n;
}

class TransportTest : public SimTest {
 protected:
  // Runs once per test, and again by hand for each row of the failure tables after sim::Reset, so
  // it must build all that a row needs from a freshly reset machine.
  void SetUp() override {
    SimTest::SetUp();
    // The scanner has to be there before the open below, which names device number 0.
    m().AttachScanner(0);
    device_ = CreateFileA("\\\\.\\usbscan0", GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                          0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, device_);
    m().log.clear();  // only the transport's own calls count
  }

  // Sends the ready query and leaves the answer in reply_. The result is held in a local so that
  // capture is switched off again before the caller's expectations run.
  BOOL Command(HANDLE device) {
    sim::SetCapture(true);
    BOOL ok = SendUsbCommand(device, MakeReadyQuery(), &reply_);
    sim::SetCapture(false);
    return ok;
  }

  BOOL Data(HANDLE device, const void* data, DWORD length) {
    sim::SetCapture(true);
    BOOL ok = SendUsbData(device, data, length);
    sim::SetCapture(false);
    return ok;
  }

  HANDLE device_ = INVALID_HANDLE_VALUE;
  StatusReply reply_;
  // The expected counts in kDataRows are built around this size: 299 is one byte short, 301 one
  // too many. Changing it means changing those rows and the literal 300s below.
  uint8_t data_[300] = {};
};

// These are compared with the raw output, so they carry the CR LF pairs and the blank line exactly
// as printed.
const char kTimeout[] = "USB timeout error!!\r\n\r\n";
const char kOverlapped[] = "Get USB overlapped result error!!\r\n\r\n";
const char kWrite[] = "Write to USB error!!\r\n\r\n";
const char kRead[] = "Read from USB error!!\r\n\r\n";
const char kSize[] = "Request and return USB data size not matched!!\r\n\r\n";

// One planned failure and its whole visible effect: the text printed and the calls made up to the
// return. A string that ends in C shows the event closed; "LE" has no C because no event was
// created.
struct FailureRow {
  const char* what;
  const char* fn;  // the call that fails, and its number within the operation
  // Counted from 1 for each function separately. In a command the first WaitForSingleObject
  // belongs to the write and the second to the read, while the read's ReadFile is still number 1.
  int nth;
  // A wrong count does not stop the operation at the faulted call. With Counted(15) on a 16-byte
  // write the wait and the result still follow, giving "LEWwgC", and only then is the size found
  // not to match.
  sim::Fault fault;
  const char* output;
  const char* calls;  // see CallLetters
};

using support::Counted;
using support::Timeout;
using support::Zero;

// SendUsbCommand: the write of 16 bytes, then the read of 32.
const FailureRow kCommandRows[] = {
    {"no event", "CreateEventA", 1, Zero(), "", "LE"},
    {"write fails", "WriteFile", 1, Zero(), kWrite, "LEWC"},
    {"write wait times out", "WaitForSingleObject", 1, Timeout(), kTimeout, "LEWwC"},
    {"write wait fails", "WaitForSingleObject", 1, Zero(), kTimeout, "LEWwC"},
    {"write result fails", "GetOverlappedResult", 1, Zero(), kOverlapped, "LEWwgC"},
    {"short write", "WriteFile", 1, Counted(15), kSize, "LEWwgC"},
    {"nothing written", "WriteFile", 1, Counted(0), kSize, "LEWwgC"},
    {"long write", "WriteFile", 1, Counted(17), kSize, "LEWwgC"},
    {"write result miscounts", "GetOverlappedResult", 1, Counted(8), kSize, "LEWwgC"},
    {"read fails", "ReadFile", 1, Zero(), kRead, "LEWwgRC"},
    {"read wait times out", "WaitForSingleObject", 2, Timeout(), kTimeout, "LEWwgRwC"},
    {"read wait fails", "WaitForSingleObject", 2, Zero(), kTimeout, "LEWwgRwC"},
    {"read result fails", "GetOverlappedResult", 2, Zero(), kOverlapped, "LEWwgRwgC"},
    {"short reply", "ReadFile", 1, Counted(31), kSize, "LEWwgRwgC"},
    {"empty reply", "ReadFile", 1, Counted(0), kSize, "LEWwgRwgC"},
    {"long reply", "ReadFile", 1, Counted(33), kSize, "LEWwgRwgC"},
    {"read result miscounts", "GetOverlappedResult", 2, Counted(16), kSize, "LEWwgRwgC"},
};

// SendUsbData of 300 bytes: one write, nothing read.
const FailureRow kDataRows[] = {
    {"no event", "CreateEventA", 1, Zero(), "", "LE"},
    {"write fails", "WriteFile", 1, Zero(), kWrite, "LEWC"},
    {"wait times out", "WaitForSingleObject", 1, Timeout(), kTimeout, "LEWwC"},
    {"wait fails", "WaitForSingleObject", 1, Zero(), kTimeout, "LEWwC"},
    {"result fails", "GetOverlappedResult", 1, Zero(), kOverlapped, "LEWwgC"},
    {"short write", "WriteFile", 1, Counted(299), kSize, "LEWwgC"},
    {"nothing written", "WriteFile", 1, Counted(0), kSize, "LEWwgC"},
    {"long write", "WriteFile", 1, Counted(301), kSize, "LEWwgC"},
    {"result miscounts", "GetOverlappedResult", 1, Counted(16), kSize, "LEWwgC"},
};

TEST_F(TransportTest, EveryCommandFailurePrintsItsOneMessageAndClosesTheEvent) {
  for (const FailureRow& row : kCommandRows) {
    SCOPED_TRACE(row.what);
    // Each row needs a machine of its own: the planned failure, the log and the output of the row
    // before must not reach this one. The failure is planned after SetUp, which opens the device
    // anew.
    sim::Reset();
    SetUp();
    m().FailCall(row.fn, row.nth, row.fault);
    // Every row starts from the same non-zero reply bytes, not from whatever an earlier row's read
    // left there.
    memset(reply_.bytes, 0xAB, sizeof reply_.bytes);
    EXPECT_FALSE(Command(device_));
    EXPECT_EQ(row.output, m().output);
    EXPECT_EQ(row.calls, CallLetters(m()));
    EXPECT_EQ(0u, OpenEvents(m()));
  }
}

TEST_F(TransportTest, EveryDataFailurePrintsItsOneMessageAndClosesTheEvent) {
  for (const FailureRow& row : kDataRows) {
    SCOPED_TRACE(row.what);
    sim::Reset();
    SetUp();
    m().FailCall(row.fn, row.nth, row.fault);
    EXPECT_FALSE(Data(device_, data_, sizeof data_));
    EXPECT_EQ(row.output, m().output);
    EXPECT_EQ(row.calls, CallLetters(m()));
    EXPECT_EQ(0u, OpenEvents(m()));
    // Sending data has no reply stage, so a read must not appear whichever step failed.
    EXPECT_TRUE(m().Calls("ReadFile").empty());
  }
}

TEST_F(TransportTest, ABadHandleFailsSilentlyBeforeAnyEventOrTransfer) {
  const HANDLE bad[] = {NULL, INVALID_HANDLE_VALUE};
  for (HANDLE h : bad) {
    SCOPED_TRACE(h == NULL ? "null" : "invalid");
    // Cleared for each handle, so that the "LL" below is one L from the command and one from the
    // data call of this round alone.
    m().log.clear();
    EXPECT_FALSE(Command(h));
    EXPECT_FALSE(Data(h, data_, sizeof data_));
    EXPECT_EQ("", m().output);
    // The language row is still taken first, once per call.
    EXPECT_EQ("LL", CallLetters(m()));
  }
  EXPECT_TRUE(m().scanner.transfers.empty());
  EXPECT_TRUE(m().overlappedUses.empty());
}

TEST_F(TransportTest, ACommandWritesSixteenBytesAndReadsTheWholeReply) {
  // The two bytes differ and neither is zero, so a reply decoded in the wrong byte order would
  // give 0x0607 and fail the check below.
  m().scanner.ready = {0x0706};
  const CommandBlock query = MakeReadyQuery();
  EXPECT_TRUE(Command(device_));
  EXPECT_EQ("", m().output);
  EXPECT_EQ("LEWwgRwgC", CallLetters(m()));
  EXPECT_EQ(0u, OpenEvents(m()));

  ASSERT_EQ(2u, m().scanner.transfers.size());
  // Transfer 0 is the command as the scanner got it and transfer 1 the reply it sent back.
  // Comparing both with the caller's blocks covers each direction.
  EXPECT_EQ(std::vector<uint8_t>(query.bytes, query.bytes + 16), m().scanner.transfers[0].bytes);
  const std::vector<uint8_t>& sent = m().scanner.transfers[1].bytes;
  ASSERT_EQ(32u, sent.size());
  EXPECT_EQ(0, memcmp(sent.data(), reply_.bytes, 32));
  EXPECT_EQ(0x0706, ReadDeviceState(reply_));

  const auto writes = m().Calls("WriteFile");
  const auto reads = m().Calls("ReadFile");
  ASSERT_EQ(1u, writes.size());
  ASSERT_EQ(1u, reads.size());
  EXPECT_EQ("16", writes[0]->args[2]);
  // The system is handed the caller's own reply block as the read buffer, with no buffer in
  // between, so the block must hold all 32 bytes and stay valid until the call returns.
  EXPECT_EQ(sim::Ptr(reply_.bytes), reads[0]->args[1]);
  EXPECT_EQ("32", reads[0]->args[2]);
}

// One record and one unnamed auto-reset event serve the whole call: zero at the start, the
// event in hEvent, not cleared between the write and the read, the one count throughout.
TEST_F(TransportTest, OneRecordAndOneEventServeTheWholeCommand) {
  EXPECT_TRUE(Command(device_));
  const auto create = m().Calls("CreateEventA");
  ASSERT_EQ(1u, create.size());
  // In order: security, manual reset, initial state, name. With manual reset 0, the wait that sees
  // the write finish also returns the event to unsignalled, so the same event can then serve the
  // read.
  EXPECT_EQ((std::vector<std::string>{"NULL", "0", "0", "NULL"}), create[0]->args);
  const std::string event = create[0]->result;

  for (const auto* wait : m().Calls("WaitForSingleObject")) {
    EXPECT_EQ((std::vector<std::string>{event, "1000"}), wait->args);
  }
  for (const auto* result : m().Calls("GetOverlappedResult")) {
    EXPECT_EQ(sim::Ptr(device_), result->args[0]);
    // The last argument is the wait flag: the result call is told to wait for completion, even
    // though the event has already been waited for.
    EXPECT_EQ("1", result->args[3]);
  }
  const auto close = m().Calls("CloseHandle");
  ASSERT_EQ(1u, close.size());
  EXPECT_EQ(event, close[0]->args[0]);

  const auto& uses = m().overlappedUses;
  // Two uses for the write and two for the read, each transfer call followed by its result call.
  ASSERT_EQ(4u, uses.size());
  const char* const order[] = {"WriteFile", "GetOverlappedResult", "ReadFile",
                               "GetOverlappedResult"};
  for (size_t i = 0; i < uses.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(order[i], uses[i].fn);
    ASSERT_NE(nullptr, uses[i].record);
    EXPECT_EQ(uses[0].record, uses[i].record);
    // All four calls share one byte count variable as well as one record, so each overwrites the
    // count the call before it stored.
    EXPECT_EQ(uses[0].count, uses[i].count);
    EXPECT_EQ(event, sim::Ptr(uses[i].atEntry.hEvent));
    EXPECT_EQ(0u, uses[i].atEntry.Offset);
    EXPECT_EQ(0u, uses[i].atEntry.OffsetHigh);
  }
  EXPECT_NE(nullptr, uses[0].count);
  EXPECT_EQ(0u, uses[0].atEntry.Internal);
  EXPECT_EQ(0u, uses[0].atEntry.InternalHigh);
  // The read starts with what the system left in the record after the write.
  EXPECT_EQ(16u, uses[2].atEntry.InternalHigh);
}

TEST_F(TransportTest, DataGoesInOneWriteFromTheCallersBytes) {
  // Neighbouring bytes differ and the pattern repeats only after 256 bytes: it starts 1, 8, 15,
  // and byte 37 is 260 cut to 4. A shifted, zeroed or repeated piece would therefore show.
  for (size_t i = 0; i < sizeof data_; ++i) data_[i] = static_cast<uint8_t>(i * 7 + 1);
  EXPECT_TRUE(Data(device_, data_, sizeof data_));
  EXPECT_EQ("", m().output);
  EXPECT_EQ("LEWwgC", CallLetters(m()));
  EXPECT_EQ(0u, OpenEvents(m()));
  const auto writes = m().Calls("WriteFile");
  ASSERT_EQ(1u, writes.size());
  EXPECT_EQ(sim::Ptr(data_), writes[0]->args[1]);
  EXPECT_EQ("300", writes[0]->args[2]);
  ASSERT_EQ(1u, m().scanner.transfers.size());
  EXPECT_EQ(300u, m().scanner.transfers[0].length);
  EXPECT_EQ(std::vector<uint8_t>(data_, data_ + 300), m().scanner.transfers[0].bytes);
}

TEST_F(TransportTest, DataOfLengthZeroIsOneEmptyWrite) {
  // Zero bytes asked for and zero reported is a match, so this succeeds, whereas the "nothing
  // written" row fails because it asked for 300.
  EXPECT_TRUE(Data(device_, data_, 0));
  EXPECT_EQ("", m().output);
  EXPECT_EQ("LEWwgC", CallLetters(m()));
  const auto writes = m().Calls("WriteFile");
  ASSERT_EQ(1u, writes.size());
  EXPECT_EQ("0", writes[0]->args[2]);
}

TEST_F(TransportTest, TheImageGoesWholeAfterTheWriteCommand) {
  // As the update sends it: the write command, then the image straight from the resource.
  StatusReply reply;
  ASSERT_TRUE(SendUsbCommand(device_, MakeFirmwareWrite(sim::EmbeddedImageLength()), &reply));
  ASSERT_TRUE(SendUsbData(device_, sim::EmbeddedImage(), sim::EmbeddedImageLength()));
  ASSERT_EQ(3u, m().scanner.transfers.size());
  // Transfers 0 and 1 are the write command and its reply, so the image is number 2.
  const sim::Transfer& image = m().scanner.transfers[2];
  EXPECT_EQ(sim::Transfer::kData, image.kind);
  // The same address, not merely equal bytes: the image is not copied on its way to the write.
  EXPECT_EQ(sim::EmbeddedImage(), image.address);
  EXPECT_EQ(sim::EmbeddedImageLength(), image.length);
  EXPECT_EQ(sim::Crc32(sim::EmbeddedImage(), sim::EmbeddedImageLength()), image.crc32);
}

// The row is taken from the user's language at the start of every call, not once.
TEST_F(TransportTest, MessagesFollowTheLanguageOfEachCall) {
  struct {
    LANGID language;
    bool command;
    std::string output;
  } const cases[] = {
      {0x0404, true, testbed::Utf8ToCp950("讀取USB錯誤!!\r\n\r\n")},
      {0x0409, true, kRead},
      {0x0404, false, testbed::Utf8ToCp950("寫入USB錯誤!!\r\n\r\n")},
      {0x0804, true, kRead},
      {0x0C04, false, kWrite},
  };
  // Planned failures are numbered over the whole test, so these track the calls made so far. A
  // command whose read is to fail still makes one good write: after the first two rows both stand
  // at 2, and the data row that follows fails write 3.
  int reads = 0, writes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    m().language = c.language;
    m().output.clear();
    if (c.command) {
      m().FailCall("ReadFile", ++reads, Zero());
      ++writes;
      EXPECT_FALSE(Command(device_));
    } else {
      m().FailCall("WriteFile", ++writes, Zero());
      EXPECT_FALSE(Data(device_, data_, sizeof data_));
    }
    // The Chinese row is expected as code page 950 bytes. Of the languages tried only 0x0404 gets
    // it; 0x0804 and 0x0C04 print English.
    EXPECT_EQ(c.output, m().output);
  }
  EXPECT_EQ(0u, OpenEvents(m()));
}

TEST_F(TransportTest, CallsFollowEachOtherWithNothingCarriedOver) {
  // One reply is used up per query, so the two commands must read different states, and a reply_
  // left over from the first would show as 7 again.
  m().scanner.ready = {7, 6};
  EXPECT_TRUE(Command(device_));
  EXPECT_EQ(7, ReadDeviceState(reply_));
  EXPECT_TRUE(Command(device_));
  EXPECT_EQ(6, ReadDeviceState(reply_));
  const auto create = m().Calls("CreateEventA");
  ASSERT_EQ(2u, create.size());
  EXPECT_EQ(0u, OpenEvents(m()));
  // The second call starts from a fresh record, whatever the first left in its own.
  ASSERT_EQ(8u, m().overlappedUses.size());
  // The first command makes uses 0 to 3, so use 4 is the second command's write. A record carried
  // over would still hold the first reply's 32 here.
  EXPECT_EQ(0u, m().overlappedUses[4].atEntry.InternalHigh);
  EXPECT_EQ(create[1]->result, sim::Ptr(m().overlappedUses[4].atEntry.hEvent));
}

}  // namespace

// The scanner's own faults (the model's plan, not a planned failure of the call): a failed
// transfer fails its call, a short one comes back short, one never completed leaves its event
// unsignalled; the program tells each as it tells the call's failure.
TEST_F(TransportTest, TheScannersOwnFaultsReachTheProgramAsTheDriverReportsThem) {
  const struct {
    scanner_fault fault;
    const char* output;
    // A write that fails or never completes is not recorded, but a short one is. In the read rows
    // the command is already recorded as 1, and a short reply makes it 2.
    size_t transfers;  // what the scanner's record holds after the command
  } cases[] = {
      {{SCANNER_WRITE, 1, SCANNER_FAULT_ZERO, 0}, kWrite, 0},
      {{SCANNER_WRITE, 1, SCANNER_FAULT_SHORT, 8}, kSize, 1},
      {{SCANNER_WRITE, 1, SCANNER_FAULT_SILENT, 0}, kTimeout, 0},
      {{SCANNER_READ, 1, SCANNER_FAULT_STALL, 0}, kRead, 1},
      {{SCANNER_READ, 1, SCANNER_FAULT_SHORT, 20}, kSize, 2},
      {{SCANNER_READ, 1, SCANNER_FAULT_SILENT, 0}, kTimeout, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fault.kind == SCANNER_WRITE ? "write " : "read ") +
                 std::to_string(c.fault.mode));
    m().output.clear();
    // A new scanner empties the transfer record, so each row counts from zero. It must come before
    // the faults are set, because the assignment replaces those too.
    m().scanner = sim::Scanner();
    m().scanner.faults = {c.fault};
    EXPECT_FALSE(Command(device_));
    EXPECT_EQ(c.output, m().output);
    EXPECT_EQ(c.transfers, m().scanner.transfers.size());
    EXPECT_EQ(0u, OpenEvents(m()));
  }
}

// What the driver leaves as the last error of a transfer the scanner failed, as Windows gives it
// for the USB stack's status: the program reads none of them, but a log of the calls does.
TEST_F(TransportTest, AFailedTransfersLastErrorIsWhatWindowsGivesForItsKind) {
  const DWORD kDeviceNotConnected = 1167;  // ERROR_DEVICE_NOT_CONNECTED
  const struct {
    scanner_fault fault;
    DWORD error;
  } cases[] = {
      {{SCANNER_WRITE, 1, SCANNER_FAULT_ZERO, 0}, ERROR_IO_DEVICE},
      {{SCANNER_WRITE, 1, SCANNER_FAULT_STALL, 0}, ERROR_GEN_FAILURE},
      {{SCANNER_WRITE, 1, SCANNER_FAULT_NODEV, 0}, kDeviceNotConnected},
      {{SCANNER_READ, 1, SCANNER_FAULT_STALL, 0}, ERROR_GEN_FAILURE},
      {{SCANNER_READ, 1, SCANNER_FAULT_NODEV, 0}, kDeviceNotConnected},
      {{SCANNER_READ, 1, SCANNER_FAULT_OVERFLOW, 0}, ERROR_IO_DEVICE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fault.kind == SCANNER_WRITE ? "write " : "read ") +
                 std::to_string(c.fault.mode));
    m().scanner = sim::Scanner();
    m().scanner.faults = {c.fault};
    const CommandBlock command = MakeReadyQuery();
    uint8_t reply[32];
    DWORD moved = 0;
    sim::SetLastErrorValue(0);
    if (c.fault.kind == SCANNER_WRITE) {
      EXPECT_FALSE(WriteFile(device_, command.bytes, sizeof command.bytes, &moved, NULL));
    } else {
      ASSERT_TRUE(WriteFile(device_, command.bytes, sizeof command.bytes, &moved, NULL));
      EXPECT_FALSE(ReadFile(device_, reply, sizeof reply, &moved, NULL));
    }
    EXPECT_EQ(c.error, GetLastError());
  }
}
