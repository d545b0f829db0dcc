// The update sequence as a user and the scanner see it: the exact console transcript of every
// way out, the timing of the ready wait and of the burn on the virtual clock, and what reaches
// the scanner. Cases the Wine world can present as well live in tests/scenarios.
#include "run/update_sequence.h"

#include <string>

#include "support.h"
#include "testbed/scenario.h"

namespace {

using sim::Machine;
using namespace support;

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

std::string Lines(int first, int last) {
  std::string out;
  for (int n = first; n <= last; ++n) out += "Burning firmware... (" + std::to_string(n) + ")\n";
  return out;
}

// The transcript up to each stage of a run whose scanner sits at \\.\usbscan0.
const std::string kLoading = "0\nDevice found!!\n\nLoading firmware...\n\n";
const std::string kChecking = kLoading + "\nChecking firmware...\n\n";
const std::string kBusy = "Device is busy... Please wait...\n\n";
const std::string kSending = "Sending firmware...\n\n";
const std::string kUpgrade = "FW Upgrade! Please wait...\n\n";
const std::string kDone = "Burning firmware done!!\n\n";
const std::string kBurnError = "Burning firmware error!!\n\n";
const std::string kSent = kChecking + kSending + kUpgrade;

size_t Count(const Machine& m, sim::Transfer::Kind kind, uint8_t selector = 0) {
  size_t n = 0;
  for (const auto& t : m.scanner.transfers) {
    if (t.kind != kind) continue;
    if (selector != 0 && (t.bytes.size() != 16 || t.bytes[4] != 0x12 || t.bytes[6] != selector)) {
      continue;
    }
    ++n;
  }
  return n;
}

size_t ReadyQueries(const Machine& m) { return Count(m, sim::Transfer::kCommand, 0x02); }
size_t ProgressQueries(const Machine& m) { return Count(m, sim::Transfer::kCommand, 0x08); }

class UpdateSequenceTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    m().AttachScanner(0);
  }
};

// ---- Every way out ------------------------------------------------------------------------

// What reached the scanner: ready queries, firmware writes, images and progress queries.
struct Received {
  size_t ready, writes, images, progress;
  bool operator==(const Received& o) const {
    return ready == o.ready && writes == o.writes && images == o.images && progress == o.progress;
  }
};

void PrintTo(const Received& r, std::ostream* os) {
  *os << "{ready " << r.ready << ", writes " << r.writes << ", images " << r.images << ", progress "
      << r.progress << "}";
}

Received WhatTheScannerReceived(const Machine& m) {
  Received r{ReadyQueries(m), 0, Count(m, sim::Transfer::kData), ProgressQueries(m)};
  for (const auto& t : m.scanner.transfers) {
    if (t.kind == sim::Transfer::kCommand && t.bytes.size() == 16 && t.bytes[4] == 0x2A) {
      ++r.writes;
    }
  }
  return r;
}

struct WayOut {
  const char* name;
  void (*setup)(Machine&);
  std::string transcript;  // LF line ends; the program's CR LF is compared
  Received received;
};

void PrintTo(const WayOut& c, std::ostream* os) { *os << c.name; }

const WayOut kWaysOut[] = {
    {"LoadFindsNoResource",
     [](Machine& m) { m.resources.mode = sim::ResourceMode::kMissing; },
     kLoading + "Loading firmware (find resource) error!!\n\n",
     {0, 0, 0, 0}},
    {"LoadCannotLoad",
     [](Machine& m) { m.resources.mode = sim::ResourceMode::kLoadFails; },
     kLoading + "Loading firmware (load resource) error!!\n\n",
     {0, 0, 0, 0}},
    {"LoadCannotLock",
     [](Machine& m) { m.resources.mode = sim::ResourceMode::kLockFails; },
     kLoading + "Loading firmware (lock resource) error!!\n\n",
     {0, 0, 0, 0}},
    {"LoadFindsZeroLength",
     [](Machine& m) { m.resources.sizeOverride = 0; },
     kLoading + "Loading firmware (resource length is zero) error!!\n\n",
     {0, 0, 0, 0}},
    // The failed write delivers nothing.
    {"ReadyExchangeFails",
     [](Machine& m) { m.FailCall("WriteFile", 1, Zero()); },
     kChecking + "Write to USB error!!\n\nCheck device status error!!\n\n",
     {0, 0, 0, 0}},
    {"ScannerNeverReady",
     [](Machine& m) { m.scanner.ready = {7}; },
     kChecking + Repeat(kBusy, 600) + "Device is not responsed!!\n\n",
     {600, 0, 0, 0}},
    {"FirmwareWriteExchangeFails",
     [](Machine& m) { m.FailCall("ReadFile", 2, Counted(31)); },
     kChecking + kSending +
         "Request and return USB data size not matched!!\n\nSend FW command error!!\n\n",
     {1, 1, 0, 0}},
    {"ImageTransferFails",
     [](Machine& m) { m.FailCall("WriteFile", 3, Zero()); },
     kChecking + kSending + "Write to USB error!!\n\nSend FW data error!!\n\n",
     {1, 1, 0, 0}},
    {"ProgressExchangeFails",
     [](Machine& m) { m.FailCall("ReadFile", 3, Zero()); },
     kSent + "Read from USB error!!\n\n" + kBurnError,
     {1, 1, 1, 1}},
    {"BurnReportsFailure",
     [](Machine& m) {
       m.scanner.progress = {7, 7, 1};
     },
     kSent + Lines(1, 2) + kBurnError,
     {1, 1, 1, 3}},
    // 1000 ms per transfer: each exchange takes 2 s, so the 900 s bound ends the 450th.
    {"BurnNeverEnds",
     [](Machine& m) {
       m.scanner.progress = {7};
       m.scanner.transferMs = 1000;
     },
     kSent + Lines(1, 450) + kBurnError,
     {1, 1, 1, 450}},
    {"BurnDone",
     [](Machine& m) {
       m.scanner.progress = {7, 0};
     },
     kSent + Lines(1, 1) + kDone,
     {1, 1, 1, 2}},
};

class WayOutTest : public UpdateSequenceTest, public ::testing::WithParamInterface<WayOut> {};

// Each way out shows exactly its transcript, and the still-image service, taken over before
// message 4, is given back once, after that way's last message.
TEST_P(WayOutTest, ShowsItsTranscriptThenRestoresTheServiceOnce) {
  sim::Service& svc = m().service;
  svc.exists = true;
  svc.state = SERVICE_RUNNING;
  svc.controlsAccepted = 0x7;
  svc.startType = SERVICE_AUTO_START;
  GetParam().setup(m());

  EXPECT_EQ(0, Run());

  EXPECT_EQ(Crlf(GetParam().transcript), m().output);
  EXPECT_EQ(GetParam().received, WhatTheScannerReceived(m()));
  EXPECT_EQ(1, svc.stopRequests);
  EXPECT_EQ(1, svc.startRequests);
  EXPECT_EQ(2, svc.configChanges);  // disabled for the update, automatic afterwards
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), svc.state);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_AUTO_START), svc.startType);
  const auto changes = m().Calls("ChangeServiceConfigA");
  ASSERT_EQ(2u, changes.size());
  EXPECT_LT(changes[0]->seq, m().Calls("FindResourceA")[0]->seq);
  const long last = LastOutput();
  EXPECT_GT(FindSeq(changes[1]->seq), last);
  EXPECT_GT(FindCall("StartServiceA"), last);
  for (int i = last + 1; i < static_cast<int>(m().log.size()); ++i) {
    EXPECT_NE("WriteFile", m().log[i].fn) << "nothing reaches the scanner after the way out";
  }
}

INSTANTIATE_TEST_SUITE_P(UpdateSequence, WayOutTest, ::testing::ValuesIn(kWaysOut),
                         [](const ::testing::TestParamInfo<WayOut>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(UpdateSequenceTest, FailedLoadSkipsTheLineFeedAndEveryExchange) {
  m().resources.mode = sim::ResourceMode::kMissing;
  Run();
  EXPECT_TRUE(m().scanner.transfers.empty());
  EXPECT_TRUE(m().Calls("CreateEventA").empty());
  EXPECT_TRUE(m().Calls("LoadResource").empty());
}

// ---- The ready wait -----------------------------------------------------------------------

struct ReadyCase {
  const char* name;
  std::vector<uint16_t> ready;
  int busyReplies;
};

void PrintTo(const ReadyCase& c, std::ostream* os) { *os << c.name; }

const ReadyCase kReadyCases[] = {
    {"ReadyAtOnceWith0", {0}, 0},
    {"ReadyAtOnceWith6", {6}, 0},
    {"BusyFiveTimesThen6", {1, 2, 3, 0xBEEF, 0xFFFF, 6}, 5},
    {"SevenCountsAsBusy", {7, 7, 7, 0}, 3},
    // All 16 bits count: bytes 00 06 are not 6.
    {"HighByteSixIsBusy", {0x0600, 0x0006}, 1},
};

class ReadyWaitTest : public UpdateSequenceTest, public ::testing::WithParamInterface<ReadyCase> {};

TEST_P(ReadyWaitTest, EachBusyReplyGivesMessage11AndAFullSecondsPause) {
  m().scanner.ready = GetParam().ready;
  Run();
  const int busy = GetParam().busyReplies;
  EXPECT_EQ(Crlf(kChecking + Repeat(kBusy, busy) + kSending + kUpgrade + kDone), m().output);
  EXPECT_EQ(static_cast<size_t>(busy + 1), ReadyQueries(m()));
  std::vector<DWORD> sleeps(busy, 1000);
  sleeps.push_back(6000);
  EXPECT_EQ(sleeps, Sleeps());
}

// The user learns of the wait before it is made: each busy reply's message 11 comes after its
// exchange and before its pause, and nothing is printed from the pause to the next query. The
// transcript alone cannot tell, since the pause prints nothing.
TEST_P(ReadyWaitTest, EachMessage11ComesBeforeItsPause) {
  m().scanner.ready = GetParam().ready;
  Run();
  const long from = FindOutput(Crlf("Checking firmware...\n"));
  const long to = FindOutput(Crlf("Sending firmware...\n"));
  ASSERT_GT(to, from);
  // The wait in letters: Q a query written, B message 11, P a 1000 ms pause, o other output.
  std::string order;
  for (int i = from + 1; i < to; ++i) {
    const sim::LogEntry& e = m().log[i];
    if (e.fn == "WriteFile") {
      order += 'Q';
    } else if (e.fn == "Sleep" && e.args[0] == "1000") {
      order += 'P';
    } else if (e.fn == "stdout" &&
               e.text.find("Device is busy... Please wait...") != std::string::npos) {
      order += 'B';
    } else if (e.fn == "stdout" && e.text.find_first_not_of("\r\n") != std::string::npos) {
      order += 'o';
    }
  }
  EXPECT_EQ("Q" + Repeat("BPQ", GetParam().busyReplies), order);
}

INSTANTIATE_TEST_SUITE_P(UpdateSequence, ReadyWaitTest, ::testing::ValuesIn(kReadyCases),
                         [](const ::testing::TestParamInfo<ReadyCase>& info) {
                           return std::string(info.param.name);
                         });

struct NeverReadyCase {
  const char* name;
  DWORD startTicks;
  DWORD transferMs;
  int queries;
  DWORD elapsedAtMessage13;
};

void PrintTo(const NeverReadyCase& c, std::ostream* os) { *os << c.name; }

const NeverReadyCase kNeverReadyCases[] = {
    // Exchanges take no time: a check every 1000 ms lands exactly on the bound.
    {"InstantExchanges", 0, 0, 600, 600000},
    // 150 ms per transfer: a check every 1300 ms; the first at or past the bound is at 600600.
    {"SlowExchanges", 0, 150, 462, 600600},
    // The counter wraps during the wait; it still lasts the full time.
    {"StartJustBeforeTheWrap", 0xFFFFFFFFu - 5000, 0, 600, 600000},
    {"StartAtTheTopOfTheCounter", 0xFFFFFFFFu, 150, 462, 600600},
};

class NeverReadyTest : public UpdateSequenceTest,
                       public ::testing::WithParamInterface<NeverReadyCase> {};

TEST_P(NeverReadyTest, Message13ComesAtTheFirstCheckAtOrPastTenMinutes) {
  const NeverReadyCase& c = GetParam();
  m().ticks = c.startTicks;
  m().scanner.ready = {7};
  m().scanner.transferMs = c.transferMs;
  Run();

  EXPECT_EQ(Crlf(kChecking + Repeat(kBusy, c.queries) + "Device is not responsed!!\n\n"),
            m().output);
  EXPECT_EQ(static_cast<size_t>(c.queries), ReadyQueries(m()));
  EXPECT_EQ(static_cast<size_t>(c.queries) * 2, m().scanner.transfers.size());
  // The wait's start is the first tick reading after message 10, its end the last before 13.
  const long message13 = FindOutput(Crlf("Device is not responsed!!\n"));
  const long message10 = FindOutput(Crlf("Checking firmware...\n"));
  ASSERT_GT(message13, message10);
  DWORD start = 0, end = 0;
  bool haveStart = false;
  for (int i = message10; i < message13; ++i) {
    if (m().log[i].fn != "GetTickCount") continue;
    DWORD reading = static_cast<DWORD>(std::stoul(m().log[i].result));
    if (!haveStart) start = reading;
    haveStart = true;
    end = reading;
  }
  ASSERT_TRUE(haveStart);
  EXPECT_EQ(c.startTicks, start);
  EXPECT_EQ(c.elapsedAtMessage13, static_cast<DWORD>(end - start));
}

INSTANTIATE_TEST_SUITE_P(UpdateSequence, NeverReadyTest, ::testing::ValuesIn(kNeverReadyCases),
                         [](const ::testing::TestParamInfo<NeverReadyCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- The firmware write and the image -----------------------------------------------------

class WriteReplyTest : public UpdateSequenceTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(WriteReplyTest, WhateverTheWriteRepliesTheImageFollows) {
  m().scanner.writeReply = GetParam();
  Run();
  EXPECT_EQ(Crlf(kSent + kDone), m().output);
  const auto& t = m().scanner.transfers;
  ASSERT_EQ(7u, t.size());  // ready, its reply, write, its reply, image, progress, its reply
  EXPECT_EQ(0x2A, t[2].bytes[4]);
  EXPECT_EQ(sim::Transfer::kData, t[4].kind);
}

INSTANTIATE_TEST_SUITE_P(UpdateSequence, WriteReplyTest,
                         ::testing::Values(0, 1, 6, 7, 0x0700, 0xBEEF, 0xFFFF));

class ImageTest : public UpdateSequenceTest, public ::testing::WithParamInterface<int64_t> {};

// The resource's own bytes, its full length, in one write: not a copy, not in pieces.
TEST_P(ImageTest, GoesInOneWriteFromTheEmbeddedBytes) {
  m().resources.sizeOverride = GetParam();
  const DWORD length = GetParam() < 0 ? sim::EmbeddedImageLength() : static_cast<DWORD>(GetParam());
  Run();
  EXPECT_EQ(Crlf(kSent + kDone), m().output);

  const sim::Transfer* write = nullptr;
  const sim::Transfer* data = nullptr;
  for (const auto& t : m().scanner.transfers) {
    if (t.kind == sim::Transfer::kCommand && t.bytes[4] == 0x2A) write = &t;
    if (t.kind == sim::Transfer::kData) {
      EXPECT_EQ(nullptr, data) << "one data transfer";
      data = &t;
    }
  }
  ASSERT_NE(nullptr, write);
  ASSERT_NE(nullptr, data);
  const uint8_t announced[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                                static_cast<uint8_t>(length >> 16),
                                static_cast<uint8_t>(length >> 24)};
  EXPECT_EQ(std::vector<uint8_t>(announced, announced + 4),
            std::vector<uint8_t>(write->bytes.begin() + 12, write->bytes.end()));
  EXPECT_EQ(static_cast<const void*>(sim::EmbeddedImage()), data->address);
  EXPECT_EQ(length, data->length);
  EXPECT_EQ(sim::Crc32(sim::EmbeddedImage(), length), data->crc32);

  const auto writes = m().Calls("WriteFile");
  ASSERT_EQ(4u, writes.size());  // ready query, firmware write, image, progress query
  EXPECT_EQ(std::to_string(length), writes[2]->args[2]);
}

INSTANTIATE_TEST_SUITE_P(UpdateSequence, ImageTest, ::testing::Values(-1, 1),
                         [](const ::testing::TestParamInfo<int64_t>& info) {
                           return info.param < 0 ? std::string("WholeImage")
                                                 : std::string("OneByteResource");
                         });

TEST_F(UpdateSequenceTest, SixSecondsOfSilenceBetweenTheImageAndMessage17) {
  Run();
  const auto writes = m().Calls("WriteFile");
  ASSERT_EQ(4u, writes.size());
  const long image = FindSeq(writes[2]->seq);
  const long message17 = FindOutput(Crlf("FW Upgrade! Please wait...\n"));
  ASSERT_GT(message17, image);
  int pause = -1;
  for (int i = image + 1; i < message17; ++i) {
    EXPECT_NE("stdout", m().log[i].fn);
    if (m().log[i].fn == "Sleep") {
      EXPECT_EQ(-1, pause) << "one pause";
      pause = i;
    }
  }
  ASSERT_NE(-1, pause);
  EXPECT_EQ("6000", m().log[pause].args[0]);
  EXPECT_EQ(message17, pause + 1) << "message 17 right after the pause";
  EXPECT_LT(message17, FindSeq(writes[3]->seq)) << "then the first progress query";
}

// ---- The burn -----------------------------------------------------------------------------

struct ProgressCase {
  const char* name;
  std::vector<uint16_t> progress;
  void (*fault)(Machine&);
  std::string tail;  // after message 17
  size_t queries;
};

void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

const ProgressCase kProgressCases[] = {
    {"DoneAtOnceWith0", {0}, nullptr, kDone, 1},
    {"DoneAtOnceWith6", {6}, nullptr, kDone, 1},
    {"ThreeSevensThen6", {7, 7, 7, 6}, nullptr, Lines(1, 3) + kDone, 4},
    {"FailedAtOnce", {1}, nullptr, kBurnError, 1},
    {"FailedAfterSomeSevens", {7, 7, 7, 7, 1}, nullptr, Lines(1, 4) + kBurnError, 5},
    {"HighByteSevenIsAFailure", {7, 0x0700}, nullptr, Lines(1, 1) + kBurnError, 2},
    // Waits: ready 1-2, write 3-4, image 5, first progress 6-7, second progress 8-9.
    {"TimeOutDuringThePoll",
     {7, 7, 7, 0},
     [](Machine& m) { m.FailCall("WaitForSingleObject", 9, Timeout()); },
     Lines(1, 1) + "USB timeout error!!\n\n" + kBurnError,
     2},
    {"ShortReplyDuringThePoll",
     {7, 7, 7, 0},
     [](Machine& m) { m.FailCall("ReadFile", 5, Counted(16)); },
     Lines(1, 2) + "Request and return USB data size not matched!!\n\n" + kBurnError,
     3},
};

class ProgressTest : public UpdateSequenceTest,
                     public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(ProgressTest, LinesCountTheSevensAndTheLastReplyDecides) {
  m().scanner.progress = GetParam().progress;
  if (GetParam().fault != nullptr) GetParam().fault(m());
  Run();
  EXPECT_EQ(Crlf(kSent + GetParam().tail), m().output);
  EXPECT_EQ(GetParam().queries, ProgressQueries(m()));
  // The poll asks again at once: no pause after the 6000 ms one.
  EXPECT_EQ(std::vector<DWORD>{6000}, Sleeps());
}

INSTANTIATE_TEST_SUITE_P(UpdateSequence, ProgressTest, ::testing::ValuesIn(kProgressCases),
                         [](const ::testing::TestParamInfo<ProgressCase>& info) {
                           return std::string(info.param.name);
                         });

struct BoundCase {
  const char* name;
  DWORD startTicks;
  DWORD transferMs;
  unsigned queries;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class PollBoundTest : public UpdateSequenceTest, public ::testing::WithParamInterface<BoundCase> {};

// A scanner that reports "burning" for ever: the poll ends at its bound, measured on the tick
// counter from just before the first progress query, across the counter's wrap too, and when no
// transfer takes time, so that the clock moves only on its own.
TEST_P(PollBoundTest, EndsTheBurnAfterFifteenMinutes) {
  m().ticks = GetParam().startTicks;
  m().scanner.progress = {7};
  m().scanner.transferMs = GetParam().transferMs;
  Run();
  const unsigned queries = GetParam().queries;
  EXPECT_EQ(Crlf(kSent + Lines(1, static_cast<int>(queries)) + kBurnError), m().output);
  EXPECT_EQ(queries, ProgressQueries(m()));
  EXPECT_EQ(GetParam().transferMs == 0 ? kProgressPollMs / sim::kStillClockStepMs : 0,
            m().stillClockSteps);
  const auto readings = m().Calls("GetTickCount");
  ASSERT_FALSE(readings.empty());
  // The last reading is the one that found the bound reached.
  const long message17 = FindOutput(Crlf("FW Upgrade! Please wait...\n"));
  DWORD pollStart = 0;
  for (size_t i = message17; i < m().log.size(); ++i) {
    if (m().log[i].fn == "GetTickCount") {
      pollStart = static_cast<DWORD>(std::stoul(m().log[i].result));
      break;
    }
  }
  const DWORD last = static_cast<DWORD>(std::stoul(readings.back()->result));
  EXPECT_EQ(kProgressPollMs, static_cast<DWORD>(last - pollStart));
}

const BoundCase kBoundCases[] = {
    {"FromZero", 0, 1000, 450},
    // The poll starts about 9 s before the wrap (11 s of exchanges and pause come first).
    {"AcrossTheWrap", 0xFFFFFFFFu - 20000, 1000, 450},
    // Fifteen stretches of calls with the clock still, a hundred queries each.
    {"OnAStillClock", 0, 0, 1500},
};

INSTANTIATE_TEST_SUITE_P(UpdateSequence, PollBoundTest, ::testing::ValuesIn(kBoundCases),
                         [](const ::testing::TestParamInfo<BoundCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Both languages -----------------------------------------------------------------------

TEST_F(UpdateSequenceTest, ProgressLinesStayEnglishInTheChineseRow) {
  m().language = 0x0404;
  m().scanner.progress = {7, 7, 1};
  Run();
  const std::string expected =
      "0\n設備發現!!\n\n固件裝載中...\n\n\nChecking firmware...\n\n發送韌體...\n\n"
      "韌體升級，請稍候...\n\n" +
      Lines(1, 2) + "升級韌體錯誤!!\n\n";
  EXPECT_EQ(Crlf(testbed::Utf8ToCp950(expected)), m().output);
}

}  // namespace
