// The scanner model through its C interface, as a world drives it: the commands it knows, its
// state lists, the image whole and in pieces, its own faults, the plan's text and the log lines
// the suites read.
#include "scanner_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Block = std::vector<uint8_t>;

// The last two fields default to zero because the status queries are known only with both at zero.
// On the wire, as the log tests spell it, Ready() is 20 02 00 00 12 00 02 00 and eight zeros: the
// code sits at byte 4 and the selector at byte 6.
Block Command(uint8_t code, uint8_t selector, unsigned argument = 0, unsigned long length = 0) {
  Block b(SCANNER_COMMAND_LENGTH);
  scanner_command_block(b.data(), code, selector, argument, length);
  return b;
}

Block Ready() { return Command(SCANNER_CODE_STATUS, SCANNER_SELECTOR_READY); }
Block Progress() { return Command(SCANNER_CODE_STATUS, SCANNER_SELECTOR_PROGRESS); }
// Announces an image of `length` bytes, and the writes after it are taken as that image. The
// length goes little-endian into the last four bytes, so Write(2) ends in 02 00 00 00.
Block Write(unsigned long length) {
  return Command(SCANNER_CODE_FIRMWARE_WRITE, SCANNER_SELECTOR_PROGRESS,
                 SCANNER_FIRMWARE_WRITE_ARGUMENT, length);
}

// The oracle: CRC-32 bit by bit, as zlib defines it.
uint32_t Crc(const Block& b, size_t n) {
  // Only the first `n` bytes count, so `n` must not exceed the block's size. The register starts
  // as all ones and is complemented at the end, which makes the CRC of no bytes 0.
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= b[i];
    // This is the reflected form: the low bit leaves first, and the polynomial is folded in only
    // when that bit was set.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}

// Always eight lower-case digits, zeros in front, since the result is compared as text with the
// model's lines. The ten characters and the terminator fit in the 16 bytes.
std::string Hex8(uint32_t v) {
  char s[16];
  snprintf(s, sizeof s, "0x%08x", v);
  return s;
}

// Each test drives one model through Send and Reply, or Exchange for both, and then compares
// outcomes, counters and the collected lines. Faults are numbered by transfer, so an extra Send or
// Reply in a test shifts which transfer a planned fault hits.
class ScannerModel : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }

  // A new scanner of the default plan, its log lines into log_, the transfer lines (the bus's
  // view, which every write and read ends with) into transfers_.
  void Fresh() {
    log_.clear();
    transfers_.clear();
    scanner_init(&m_);
    m_.device = 5;
    // The log callback casts this pointer back to ScannerModel. A test that points `world` at
    // something else must also replace or clear `log`, or the cast would be wrong.
    m_.world = this;
    m_.log = [](void* world, const scanner_line* l) {
      auto* self = static_cast<ScannerModel*>(world);
      // Copied by length into a string of its own, so the kept line does not depend on the model's
      // buffer. A line that starts with "transfer " goes to transfers_, the rest to log_ in order
      // of arrival.
      std::string line(l->text, l->length);
      (line.rfind("transfer ", 0) == 0 ? self->transfers_ : self->log_).push_back(line);
    };
  }

  // Reads the text into the current plan and does not reset the transfer counts. A test that plans
  // after some transfers calls scanner_restart, so that "write 3" counts from one again. The
  // assertion leaves only this helper: after a refused plan the test body runs on.
  void Plan(const std::string& text) {
    uint32_t bad = 0;
    ASSERT_EQ(1, scanner_plan_read(&m_.plan, text.data(), static_cast<uint32_t>(text.size()), room_,
                                   64, &bad))
        << text << ": bad at " << bad;
  }

  // With `ends` at 1 the world says its transfer is complete, which ends an image even short of
  // its announced length. With 0 the block is a piece, and more of the image may follow.
  scanner_outcome Send(const Block& b, int ends = 1) {
    scanner_outcome o;
    scanner_write(&m_, b.data(), static_cast<uint32_t>(b.size()), ends, &o);
    return o;
  }

  // The reply's state, or -1 when no reply came.
  int Reply(uint32_t room = SCANNER_REPLY_LENGTH, scanner_outcome* out = nullptr) {
    uint8_t reply[64];
    // Zeroed first, so that a byte the model counted as moved but did not write fails the 0xFF
    // check below instead of passing by chance. `room` must stay within these 64 bytes.
    memset(reply, 0, sizeof reply);
    scanner_outcome o;
    scanner_read(&m_, reply, room, &o);
    if (out) *out = o;
    // The state lies in bytes 4 and 5, so a reply needs six bytes to have one. A read cut to 4
    // gives -1, while one cut to 20 still gives its state.
    if (o.result != SCANNER_MOVED || o.moved < 6) return -1;
    // Apart from the two state bytes, each byte that moved must be 0xFF. Bytes beyond `moved` are
    // not looked at, which lets short replies through.
    for (uint32_t i = 0; i < o.moved; ++i) {
      if (i != SCANNER_STATE_OFFSET && i != SCANNER_STATE_OFFSET + 1) {
        EXPECT_EQ(0xFF, reply[i]);
      }
    }
    // Low byte first: 07 00 is 7, and FF FF is 65535, the state given for an unknown command.
    return reply[4] | reply[5] << 8;
  }

  // One write and one read, whatever becomes of the write. If the write fails, the read still
  // happens and returns the previous state, so a caller that cares must look at the outcome or the
  // log.
  int Exchange(const Block& b) {
    Send(b);
    return Reply();
  }

  scanner_model m_;
  // The value lists of a plan take their space from here. Its size is repeated as 64 in the calls
  // to scanner_plan_read, and the two must change together.
  uint16_t room_[64];
  std::vector<std::string> log_;
  std::vector<std::string> transfers_;
};

// A command counts only when all of its fixed bytes fit. The announced length is the one free
// field, and only in a firmware write: 8388608 and 0 are both accepted there, while a status query
// with length 1 is unknown.
TEST_F(ScannerModel, KnowsTheThreeCommandsByTheirWholeBlocks) {
  const struct {
    const char* what;
    Block block;
    scanner_command want;
  } cases[] = {
      {"ReadyQuery", Ready(), SCANNER_READY_QUERY},
      {"ProgressQuery", Progress(), SCANNER_PROGRESS_QUERY},
      {"FirmwareWrite", Write(8388608), SCANNER_FIRMWARE_WRITE},
      {"FirmwareWrite of nothing", Write(0), SCANNER_FIRMWARE_WRITE},
      {"FirmwareWrite, another argument",
       Command(SCANNER_CODE_FIRMWARE_WRITE, SCANNER_SELECTOR_PROGRESS, 5, 16), SCANNER_UNKNOWN},
      {"FirmwareWrite, the ready selector",
       Command(SCANNER_CODE_FIRMWARE_WRITE, SCANNER_SELECTOR_READY, 4, 16), SCANNER_UNKNOWN},
      {"status query, another selector", Command(SCANNER_CODE_STATUS, 0x04), SCANNER_UNKNOWN},
      {"status query with a length", Command(SCANNER_CODE_STATUS, SCANNER_SELECTOR_READY, 0, 1),
       SCANNER_UNKNOWN},
      {"status query with an argument", Command(SCANNER_CODE_STATUS, SCANNER_SELECTOR_PROGRESS, 1),
       SCANNER_UNKNOWN},
      {"another code", Command(0x99, 0x00), SCANNER_UNKNOWN},
      {"all zero", Block(16, 0), SCANNER_UNKNOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.want, scanner_recognise(c.block.data(), 16));
  }
  Block tag = Ready();
  tag[0] = 0x02;
  tag[1] = 0x20;
  EXPECT_EQ(SCANNER_UNKNOWN, scanner_recognise(tag.data(), 16)) << "the tag byte-swapped";
  // Byte 5 lies between the code and the selector and is zero in the known commands.
  Block reserved = Ready();
  reserved[5] = 1;
  EXPECT_EQ(SCANNER_UNKNOWN, scanner_recognise(reserved.data(), 16)) << "a reserved byte set";
  // The 16 bytes are all there and valid. Only the stated length is short, so the refusal comes
  // from the length alone.
  EXPECT_EQ(SCANNER_UNKNOWN, scanner_recognise(Ready().data(), 15)) << "a block one byte short";
  EXPECT_STREQ("firmware-write", scanner_command_word(SCANNER_FIRMWARE_WRITE));
}

// The plan text mixes semicolon, newline and comma as separators on purpose. Five queries against
// "7 7 6" give 7 7 6 6 6, and four against "7,1" give 7 1 1 1.
TEST_F(ScannerModel, EachListAnswersInTurnAndItsLastValueRepeats) {
  Plan("ready 7 7 6; write-reply 3\nprogress 7,1");
  std::vector<int> ready, progress;
  for (int i = 0; i < 5; ++i) ready.push_back(Exchange(Ready()));
  EXPECT_EQ(3, Exchange(Write(0)));
  // An announced length of zero is still followed by a write, an empty one. It ends the image
  // before the progress queries begin.
  Send(Block{});  // the image of nothing
  for (int i = 0; i < 4; ++i) progress.push_back(Exchange(Progress()));
  EXPECT_EQ((std::vector<int>{7, 7, 6, 6, 6}), ready);
  EXPECT_EQ((std::vector<int>{7, 1, 1, 1}), progress);
  EXPECT_EQ(SCANNER_STATE_UNKNOWN_COMMAND, Exchange(Command(0x99, 0)));
  // The unknown command above got a reply but is counted as neither kind of query, so the totals
  // stay at five and four.
  EXPECT_EQ(5u, m_.ready_queries);
  EXPECT_EQ(4u, m_.progress_queries);
}

TEST_F(ScannerModel, TheDefaultPlanIsReadyThenDone) {
  EXPECT_EQ(6, Exchange(Ready()));
  EXPECT_EQ(0, Exchange(Write(0)));
  Send(Block{});
  EXPECT_EQ(0, Exchange(Progress()));
  EXPECT_EQ(SCANNER_REPLY_LENGTH, m_.plan.reply_length);
}

TEST_F(ScannerModel, TheImageWholeOrInPiecesIsOneDataLineWithItsLengthAndCrc) {
  Block image(100000);
  // 131 * i alone repeats every 256 bytes, so pieces swapped or lost at such a boundary could go
  // unseen. Adding i >> 9 shifts the pattern by one every 512 bytes: byte 256 is 0x00 but byte 512
  // is 0x01. The last byte, at 99999, is 93 + 195 = 288, cut to 0x20.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 131u + (i >> 9));
  const std::string whole = "data 5 len=100000 crc=" + Hex8(Crc(image, image.size())) +
                            " first=0x00 last=0x" +
                            [&] {
                              char s[4];
                              snprintf(s, sizeof s, "%02x", image.back());
                              return std::string(s);
                            }() +
                            " announced=100000";
  const struct {
    const char* what;
    std::vector<size_t> pieces;  // each ends nothing; the image ends at its length
  } cases[] = {
      {"one transfer", {100000}},
      {"pieces of 16 KiB", {16384, 16384, 16384, 16384, 16384, 16384, 1696}},
      {"a byte, then the rest", {1, 99999}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts the model back at its start for each case. The collected lines belong to the fixture
    // and need their own clearing.
    scanner_restart(&m_);
    log_.clear();
    Exchange(Write(image.size()));
    size_t at = 0;
    for (size_t n : c.pieces) {
      scanner_outcome o;
      // `ends` is 0 even for the last piece, so only reaching 100000 bytes can close the image and
      // bring out the data line.
      scanner_write(&m_, image.data() + at, static_cast<uint32_t>(n), 0, &o);
      EXPECT_EQ(SCANNER_TOOK_IMAGE, o.took);
      EXPECT_EQ(n, o.moved);
      at += n;
    }
    // Asserted, not just expected, because the next check reads log_[3]. The count also shows that
    // seven pieces still make a single data line while `pieces` is unset.
    ASSERT_EQ(4u, log_.size()) << "cmd, reply, read, data";
    EXPECT_EQ(whole, log_[3]);
    // Over at its length: the next block is a command again.
    EXPECT_EQ(0, Exchange(Progress()));
  }
}

TEST_F(ScannerModel, AShortOrEndedTransferEndsTheImageWhereItStopped) {
  // The first byte differs from the others, so that the first= and last= fields cannot be mixed up
  // unnoticed.
  Block image(4096, 0x5A);
  image[0] = 0x11;
  // A piece shorter than asked (a fault) ends the transfer, as a short packet does.
  Plan("fault write 3 short 1000");
  // The command is write 1 and the two halves are writes 2 and 3. The fault lets 1000 bytes of the
  // second half through, so the image ends at 2048 + 1000 = 3048 of the 4096 announced.
  Exchange(Write(4096));
  Send(Block(image.begin(), image.begin() + 2048), 0);
  Send(Block(image.begin() + 2048, image.end()), 0);
  EXPECT_EQ("fault write 3 short 1000", log_[3]);
  EXPECT_EQ(
      "data 5 len=3048 crc=" + Hex8(Crc(image, 3048)) + " first=0x11 last=0x5a announced=4096",
      log_[4]);
  // The world says its one transfer is over.
  scanner_plan_default(&m_.plan);
  scanner_restart(&m_);
  log_.clear();
  Exchange(Write(4096));
  Send(Block(image.begin(), image.begin() + 10), 1);
  EXPECT_EQ("data 5 len=10 crc=" + Hex8(Crc(image, 10)) + " first=0x11 last=0x5a announced=4096",
            log_.back());
  EXPECT_EQ(0, Exchange(Progress())) << "what follows is a command again";
}

// A world whose writes are the bus's pieces (usbfs URBs) hands each with `ends` 0: the scanner
// cannot see a piece's end, only the announced length or a short piece ends the image.
TEST_F(ScannerModel, InPiecesEachWriteOfTheImageIsALineAtItsOffset) {
  Block image(3000);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7u + 1);
  // Builds the line expected for `n` bytes at offset `at`. The CRC covers that piece alone and is
  // not carried on from the piece before.
  auto piece = [&](size_t at, size_t n, const char* more) {
    char s[160];
    snprintf(s, sizeof s,
             "data 5 len=%zu crc=%s first=0x%02x last=0x%02x announced=3000 offset=%zu%s", n,
             Hex8(Crc(Block(image.begin() + at, image.end()), n)).c_str(), image[at],
             image[at + n - 1], at, more);
    return std::string(s);
  };
  // From here each image write gets a data line of its own with an offset, in place of one line
  // for the whole image. The setting outlives scanner_restart: the lines expected after the
  // restarts below still carry offsets.
  m_.pieces = 1;
  Exchange(Write(3000));
  log_.clear();
  for (size_t at : {0, 1024, 2048}) {
    // The last piece is what remains: 3000 - 2048 = 952 bytes.
    const size_t n = std::min<size_t>(1024, 3000 - at);
    EXPECT_EQ(SCANNER_TOOK_IMAGE, Send(Block(image.begin() + at, image.begin() + at + n), 0).took);
  }
  EXPECT_EQ(
      (std::vector<std::string>{piece(0, 1024, ""), piece(1024, 1024, ""), piece(2048, 952, "")}),
      log_);
  EXPECT_EQ(0, Exchange(Progress())) << "over at its length";

  // A short piece ends it where it stopped; a failed one ends it with nothing more to tell.
  Plan("fault write 3 short 100; fault write 7 stall");
  // Counting starts anew: the command is write 1, the first piece 2, the short piece 3. The ready
  // query is then 4, the second command 5, its first piece 6, and the stalled piece 7. A write
  // added in between would move the faults.
  scanner_restart(&m_);
  Exchange(Write(3000));
  Send(Block(image.begin(), image.begin() + 1024), 0);
  log_.clear();
  Send(Block(image.begin() + 1024, image.begin() + 2048), 0);
  EXPECT_EQ((std::vector<std::string>{"fault write 3 short 100", piece(1024, 100, "")}), log_);
  EXPECT_EQ(SCANNER_TOOK_COMMAND, Send(Ready()).took);
  Reply();
  Exchange(Write(3000));
  Send(Block(image.begin(), image.begin() + 1024), 0);
  log_.clear();
  // Nothing moved, so there is a fault line but no data line. Since 1024 bytes had arrived before,
  // the failure ends the image, unlike a failure of its first write.
  EXPECT_EQ(SCANNER_FAILED, Send(Block(image.begin() + 1024, image.begin() + 2048), 0).result);
  EXPECT_EQ((std::vector<std::string>{"fault write 7 stall"}), log_);
  EXPECT_EQ(SCANNER_TOOK_COMMAND, Send(Ready()).took) << "the image is over";

  // Data nobody announced still ends with its write.
  Plan("fault write 99 zero");
  scanner_restart(&m_);
  log_.clear();
  // Without an announced length there is nothing to wait for, so the line comes at once although
  // `ends` is 0. Write 99 is not reached here, and no fault fires.
  Send(Block(3, 0xA5), 0);
  EXPECT_EQ((std::vector<std::string>{"data 5 len=3 crc=" + Hex8(Crc(Block(3, 0xA5), 3)) +
                                      " first=0xa5 last=0xa5 unannounced offset=0"}),
            log_);
}

TEST_F(ScannerModel, WhatNobodyAnnouncedIsDataOrACutBlock) {
  Plan("fault write 2 short 8");
  Block data(300, 0xA5);
  scanner_outcome o = Send(data);
  EXPECT_EQ(SCANNER_TOOK_UNANNOUNCED, o.took);
  // This is the second write, so 8 of the 16 bytes arrive. A cut command is not carried out: it is
  // logged as the bytes that came, and the state stays as it was.
  o = Send(Ready());
  EXPECT_EQ(SCANNER_TOOK_PARTIAL, o.took);
  EXPECT_EQ(8u, o.moved);
  EXPECT_EQ((std::vector<std::string>{
                "data 5 len=300 crc=" + Hex8(Crc(data, 300)) + " first=0xa5 last=0xa5 unannounced",
                "fault write 2 short 8",
                "partial-cmd 5 2002000012000200",
            }),
            log_);
  // Nothing was asked since: the reply is the old state again, and says so.
  EXPECT_EQ(SCANNER_STATE_UNKNOWN_COMMAND, Reply(32, &o));
  EXPECT_TRUE(o.stale);
  EXPECT_EQ("read 5 len=32 state=65535 stale", log_.back());
}

TEST_F(ScannerModel, EachFaultHitsItsTransferOfItsKindAlone) {
  const struct {
    const char* plan;
    scanner_kind kind;
    // Counted from one, separately for writes and reads: "read 2" is the fourth transfer of the
    // run below.
    uint32_t nth;
    scanner_result result;
    uint32_t moved;
    const char* line;
  } cases[] = {
      {"fault write 2 zero", SCANNER_WRITE, 2, SCANNER_FAILED, 0, "fault write 2 zero"},
      {"fault write 1 stall", SCANNER_WRITE, 1, SCANNER_FAILED, 0, "fault write 1 stall"},
      {"fault write 3 nodev", SCANNER_WRITE, 3, SCANNER_FAILED, 0, "fault write 3 nodev"},
      {"fault read 1 error", SCANNER_READ, 1, SCANNER_FAILED, 0, "fault read 1 error"},
      {"fault read 2 overflow", SCANNER_READ, 2, SCANNER_FAILED, 0, "fault read 2 overflow"},
      {"fault read 2 silent", SCANNER_READ, 2, SCANNER_SILENT, 0, "fault read 2 silent"},
      {"fault write 1 silent", SCANNER_WRITE, 1, SCANNER_SILENT, 0, "fault write 1 silent"},
      {"fault read 1 short 4", SCANNER_READ, 1, SCANNER_MOVED, 4, "fault read 1 short 4"},
      // A short count beyond the reply moves the whole reply.
      {"fault read 2 short 40", SCANNER_READ, 2, SCANNER_MOVED, 32, "fault read 2 short 32"},
      {"fault write 2 short 0", SCANNER_WRITE, 2, SCANNER_MOVED, 0, "fault write 2 short 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan);
    // A fresh model for each case, so that counts start at zero and no fault is left from the case
    // before.
    Fresh();
    Plan(c.plan);
    log_.clear();
    // Three exchanges; only the planned transfer is hit.
    std::vector<scanner_outcome> outcomes;
    for (int i = 0; i < 3; ++i) {
      outcomes.push_back(Send(Ready()));
      scanner_outcome o;
      Reply(32, &o);
      outcomes.push_back(o);
    }
    for (size_t i = 0; i < outcomes.size(); ++i) {
      // Outcomes alternate write, read, starting with a write. Index 3 is odd, so a read, and 3 /
      // 2 + 1 makes it the second one.
      const bool hit = (i % 2 == 0 ? SCANNER_WRITE : SCANNER_READ) == c.kind && i / 2 + 1 == c.nth;
      SCOPED_TRACE(i);
      EXPECT_EQ(hit ? c.result : SCANNER_MOVED, outcomes[i].result);
      // A transfer that was not hit moves in full: 16 bytes for a command, 32 for a reply. "short
      // 0" counts as moved with no bytes, not as a failure.
      EXPECT_EQ(hit ? c.moved : (i % 2 ? 32u : 16u), outcomes[i].moved);
    }
    EXPECT_EQ(1, std::count(log_.begin(), log_.end(), std::string(c.line)));
    // Failed and silent transfers count as well. If they did not, a later fault number would point
    // at a different transfer after each failure.
    EXPECT_EQ(3u, m_.writes);
    EXPECT_EQ(3u, m_.reads);
  }
}

TEST_F(ScannerModel, AFailedImageWriteLeavesTheImageToCome) {
  Plan("fault write 2 zero");
  Exchange(Write(16));
  EXPECT_EQ(SCANNER_FAILED, Send(Block(16, 0x33)).result);
  // The command was write 1 and the failed data write 2. No byte of the image had arrived, so the
  // model still waits for it and takes the same block sent again.
  EXPECT_EQ(SCANNER_TOOK_IMAGE, Send(Block(16, 0x33)).took);
}

TEST_F(ScannerModel, TheLogTellsAnUpdateInTheWordsTheSuitesRead) {
  // The short read brings 20 bytes, enough to include the state, so its line still says state=6
  // after the fault line.
  Plan("ready 7 6; progress 7 0; fault read 2 short 20");
  Exchange(Ready());
  Exchange(Ready());
  Exchange(Write(2));
  Send(Block{0x07, 0xE8});
  Exchange(Progress());
  Exchange(Progress());
  EXPECT_EQ((std::vector<std::string>{
                "cmd 5 20020000120002000000000000000000",
                "reply 5 state=7 ready",
                "read 5 len=32 state=7",
                "cmd 5 20020000120002000000000000000000",
                "reply 5 state=6 ready",
                "fault read 2 short 20",
                "read 5 len=20 state=6",
                "cmd 5 200200002a0008000400000002000000",
                "reply 5 state=0 firmware-write",
                "read 5 len=32 state=0",
                "data 5 len=2 crc=" + Hex8(Crc(Block{0x07, 0xE8}, 2)) +
                    " first=0x07 last=0xe8 announced=2",
                "cmd 5 20020000120008000000000000000000",
                "reply 5 state=7 progress",
                "read 5 len=32 state=7",
                "cmd 5 20020000120008000000000000000000",
                "reply 5 state=0 progress",
                "read 5 len=32 state=0",
            }),
            log_);
}

// The transfer lines are what a capture of the run is written from: every write and read,
// failed or not, with what was handed over and what came of it.
TEST_F(ScannerModel, EachTransferEndsWithItsLineOnTheBus) {
  Plan("ready 7 6; fault write 2 zero; fault read 2 short 20");
  // Differ from the 0x01 and 0x81 that the other tests see without setting them, which proves that
  // the lines take their endpoints from these fields.
  m_.out_endpoint = 0x02;
  m_.in_endpoint = 0x83;
  Exchange(Ready());
  Exchange(Ready());  // its write fails: the read after it is stale, and cut short
  Exchange(Write(3));
  Send(Block{0x07, 0xE8, 0x01});
  const std::string ready = "20020000120002000000000000000000";
  // Four 0xFF bytes, the state 7, then 26 more 0xFF bytes: 8 + 4 + 52 digits for 32 bytes. The
  // second read repeats it because the failed query never moved the ready list on to 6. Its 20
  // bytes are the first 40 digits.
  const std::string reply7 = "ffffffff0700" + std::string(52, 'f');
  EXPECT_EQ((std::vector<std::string>{
                "transfer 5 out ep=0x02 asked=16 moved=16 bytes=" + ready,
                "transfer 5 in ep=0x83 asked=32 moved=32 bytes=" + reply7,
                "transfer 5 out ep=0x02 asked=16 moved=0 fault=zero bytes=" + ready,
                "transfer 5 in ep=0x83 asked=32 moved=20 bytes=" + reply7.substr(0, 40),
                "transfer 5 out ep=0x02 asked=16 moved=16 bytes=200200002a0008000400000003000000",
                "transfer 5 in ep=0x83 asked=32 moved=32 bytes=ffffffff0000" + std::string(52, 'f'),
                "transfer 5 out ep=0x02 asked=3 moved=3 offset=0 crc=" +
                    Hex8(Crc(Block{0x07, 0xE8, 0x01}, 3)),
            }),
            transfers_);
}

TEST_F(ScannerModel, ATransferLineTellsDataByItsOffsetAndAFailureByItsMode) {
  Block image(3000);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7u + 3);
  auto piece = [&](size_t at, size_t n) {
    return Block(image.begin() + at, image.begin() + at + n);
  };
  // The line of a write of the image's bytes at `at`: what moved has its CRC, a failure its mode.
  auto line = [&](size_t at, size_t asked, size_t moved, const std::string& fault = "") {
    // A failure has fault= but no crc=, as nothing moved: line(2048, 952, 0, "stall") ends in
    // "asked=952 moved=0 fault=stall offset=2048". A short transfer is no failure, so it shows
    // only in `moved` and in a CRC over the bytes that moved.
    return "transfer 5 out ep=0x01 asked=" + std::to_string(asked) +
           " moved=" + std::to_string(moved) + (fault.empty() ? "" : " fault=" + fault) +
           " offset=" + std::to_string(at) +
           (moved ? " crc=" + Hex8(Crc(piece(at, moved), moved)) : "");
  };
  const struct {
    const char* what;
    const char* plan;
    // Sets the model's mode and also the `ends` of the writes: pieces are sent with 0, a single
    // write with 1.
    int pieces;
    std::vector<std::pair<size_t, size_t>> writes;  // (offset in the image, length), after FW
    std::vector<std::string> lines;                 // the writes' transfer lines
  } cases[] = {
      {"one write", "", 0, {{0, 3000}}, {line(0, 3000, 3000)}},
      {"pieces, each at its offset",
       "",
       1,
       {{0, 2048}, {2048, 952}},
       {line(0, 2048, 2048), line(2048, 952, 952)}},
      {"a piece cut short",
       "fault write 3 short 100",
       1,
       {{0, 2048}, {2048, 952}},
       {line(0, 2048, 2048), line(2048, 952, 100)}},
      {"a later piece failing where the data stood",
       "fault write 3 stall",
       1,
       {{0, 2048}, {2048, 952}},
       {line(0, 2048, 2048), line(2048, 952, 0, "stall")}},
      {"the image's write never completing",
       "fault write 2 silent",
       0,
       {{0, 3000}},
       {line(0, 3000, 0, "silent")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    Plan(c.plan);
    m_.pieces = c.pieces;
    Exchange(Write(3000));
    // Drops the lines of the command and its reply. Fault numbers still count that command, so the
    // first image write is write 2.
    transfers_.clear();
    for (const auto& w : c.writes) Send(piece(w.first, w.second), c.pieces ? 0 : 1);
    EXPECT_EQ(c.lines, transfers_);
  }
  // A read that fails has no bytes to tell; one that never completes says so.
  for (const char* mode : {"overflow", "silent"}) {
    Fresh();
    Plan(std::string("fault read 1 ") + mode);
    Exchange(Ready());
    EXPECT_EQ("transfer 5 in ep=0x81 asked=32 moved=0 fault=" + std::string(mode) + " bytes=",
              transfers_.back());
  }
}

TEST_F(ScannerModel, KeptPiecesAreHandedToTheWorldAndTheLineSaysSo) {
  struct Kept {
    Block bytes;
    int firsts = 0;
    int fail = 0;
  } kept;
  m_.world = &kept;
  m_.log = nullptr;
  // The model calls this with each run of image bytes as it arrives, and the result says whether
  // they were kept: 1 for yes, 0 for no.
  m_.keep = [](void* world, const uint8_t* p, uint32_t n, int first) {
    auto* k = static_cast<Kept*>(world);
    k->bytes.insert(k->bytes.end(), p, p + n);
    k->firsts += first;
    return k->fail ? 0 : 1;
  };
  Block image(1000);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i);
  Send(Write(1000));
  Send(Block(image.begin(), image.begin() + 600), 0);
  Send(Block(image.begin() + 600, image.end()), 0);
  EXPECT_EQ(image, kept.bytes);
  // The sum of the flags is 1 over two pieces, so only one of them was marked as the first.
  EXPECT_EQ(1, kept.firsts);
  EXPECT_EQ(1, m_.data_kept);
  // Now the callback refuses. One refusal is enough to turn data_kept off for the next image.
  kept.fail = 1;
  Send(Write(1));
  Send(Block{1});
  EXPECT_EQ(0, m_.data_kept);
}

TEST_F(ScannerModel, AHeldBurnGoesOnWhereItStoppedOnceReleased) {
  int released = 0;
  Plan("progress 7 5; hold-from 2");
  // Asked through the `world` pointer, so the test can release the burn between two queries by
  // changing the integer.
  m_.released = [](void* world) { return *static_cast<int*>(world); };
  m_.world = &released;
  m_.log = nullptr;
  std::vector<int> states;
  // The first query takes the 7. From the second on the list stands still and repeats it, where
  // without the hold the second answer would be 5. After the release the list goes on with 5, so
  // no value was skipped while held.
  for (int i = 0; i < 4; ++i) states.push_back(Exchange(Progress()));
  released = 1;
  states.push_back(Exchange(Progress()));
  states.push_back(Exchange(Progress()));
  EXPECT_EQ((std::vector<int>{7, 7, 7, 7, 5, 5}), states);
}

TEST_F(ScannerModel, ThePlanTextAndWhatItRefuses) {
  Plan(
      "ready 0x7 6;write-reply 0xFFFF; progress 7 7 1\r\nhold-from 3;;"
      "fault write 2 zero; fault read 5 short 4; fault read 2 silent");
  scanner_line l;
  // The line gives numbers in decimal however they were written, so 0x7 becomes 7 and 0xFFFF
  // becomes 65535, the largest value accepted. The faults are not part of it and are checked one
  // by one below.
  scanner_line_begin(&l, "start");
  scanner_line_plan(&l, &m_.plan);
  EXPECT_STREQ("start ready=7,6 write-reply=65535 progress=7,7,1 hold-from=3", l.text);
  ASSERT_EQ(3u, m_.plan.fault_count);
  EXPECT_EQ(SCANNER_READ, m_.plan.faults[1].kind);
  EXPECT_EQ(5u, m_.plan.faults[1].nth);
  EXPECT_EQ(SCANNER_FAULT_SHORT, m_.plan.faults[1].mode);
  EXPECT_EQ(4u, m_.plan.faults[1].count);

  const struct {
    const char* text;
    // Where the refused statement begins, not the word at fault: "ready 6 x7" gives 0. A later
    // statement begins right after its semicolon, blank included, so "ready 6; progres 0" gives 8.
    uint32_t badAt;
  } refused[] = {
      {"ready", 0},
      {"ready 6 x7", 0},
      {"ready 0x10000", 0},
      {"ready 6; progres 0", 8},
      {"write-reply 1 2", 0},
      {"fault write 0 zero", 0},
      {"fault send 1 zero", 0},
      {"fault read 1 short", 0},
      {"fault read 1 slow", 0},
      {"fault read 1 zero 3", 0},
      {"fault read 1 zero; fault read 1 short 3", 18},
      {"hold-from 99999999999", 0},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    scanner_plan plan;
    scanner_plan_default(&plan);
    // Preset to a value no case expects, so an offset that was never written cannot pass for 0.
    uint32_t bad = 12345;
    EXPECT_EQ(0, scanner_plan_read(&plan, c.text, static_cast<uint32_t>(strlen(c.text)), room_, 64,
                                   &bad));
    EXPECT_EQ(c.badAt, bad);
    EXPECT_EQ(1u, plan.ready.count) << "a refused plan changes nothing";
    // Holds even when an earlier statement was good: with two faults on read 1, the first is not
    // kept either.
    EXPECT_EQ(0u, plan.fault_count);
  }
  scanner_plan plan;
  scanner_plan_default(&plan);
  // Three values with room for two are refused. The place of the error is optional, and null is
  // passed for it here.
  EXPECT_EQ(0, scanner_plan_read(&plan, "ready 1 2 3", 11, room_, 2, nullptr)) << "no room";
  std::string many;
  // Each fault names a different read, so the refusal comes from their number, one above the
  // limit, and not from a repeated transfer.
  for (int i = 1; i <= SCANNER_MAX_FAULTS + 1; ++i)
    many += "fault read " + std::to_string(i) + " zero;";
  EXPECT_EQ(0, scanner_plan_read(&plan, many.data(), static_cast<uint32_t>(many.size()), room_, 64,
                                 nullptr));
}

}  // namespace
