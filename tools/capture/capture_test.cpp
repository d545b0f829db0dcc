// The converter's pieces on small captures built here: the headers of each link type, the
// pairing, the table of statuses, the choice of the device, the update read from its
// conversation (the image joined from its pieces), the image check and the console text.
#include "capture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "run/update_sequence.h"
#include "tables.h"
#include "test_builder.h"
#include "usb/usb_rules.h"

namespace {

using capture::Outcome;
using capture_test::Builder;
using capture_test::Bytes;
using capture_test::Status;

// One way to write the same packets to a capture file: the link type, the container (pcap, or
// pcapng when `pcapng` is set) and the size of the USBPcap header. Make turns it into a Builder,
// and the EveryFormat tests run once per row of kFormats.
struct Format {
  // Also the suffix of the parameterised test's name. GoogleTest takes letters, digits and
  // underscores there and needs the names to be unique, so a hyphen or a repeated name breaks the
  // suite.
  const char* name;
  int link;
  bool pcapng;
  // Bytes added to the USBPcap header beyond its least size of 27. With 12 the data starts later,
  // so a reader that assumed a fixed 27 bytes would take header bytes for data. The usbmon rows
  // leave it at 0.
  size_t usbpcapExtra;
};
// The order matters: WhatTheLastExchangeShows takes kFormats[0] and kFormats[2] by position, to
// have one usbmon and one USBPcap format. Add new rows at the end, or that test may lose one of
// the two families.
const Format kFormats[] = {
    {"mmapped", capture::kLinkUsbLinuxMmapped, false, 0},
    {"usbmon48", capture::kLinkUsbLinux, false, 0},
    {"usbpcap", capture::kLinkUsbPcap, false, 0},
    {"usbpcap_longer_header", capture::kLinkUsbPcap, false, 12},
    {"mmapped_pcapng", capture::kLinkUsbLinuxMmapped, true, 0},
    {"usbpcap_pcapng", capture::kLinkUsbPcap, true, 0},
};

// Carries over the four settings that differ between formats and leaves the rest of the Builder at
// its defaults. They must be set before the first packet is added, since a test's packets are
// built with them.
Builder Make(const Format& f) {
  Builder b;
  b.link = f.link;
  b.pcapng = f.pcapng;
  b.usbpcapExtra = f.usbpcapExtra;
  return b;
}

// Flattens the transcript so that one comparison covers it and a mismatch prints the whole
// conversation. A space follows each word and "| " each command's line, so expected strings end in
// "| " with the trailing space; an empty transcript gives "".
std::string Words(const capture::Update& u) {
  std::string s;
  for (const auto& line : u.transcript) {
    for (const std::string& w : line) s += w + " ";
    s += "| ";
  }
  return s;
}

// Joins the fault lines in the order ReadUpdate found them, each followed by "; ". No faults gives
// "", and a fault too many shows up as a longer string instead of passing unseen.
std::string Faults(const capture::Update& u) {
  std::string s;
  for (const capture::Fault& f : u.faults) s += f.Line() + "; ";
  return s;
}

// Runs `f` and gives the refusal's text, or "(not refused)" when it returns normally, so a missing
// refusal fails as a readable text difference. Another exception type is not caught here: it
// reaches GoogleTest and fails the test, so a crash in the reader cannot pass for a refusal.
std::string RefusalOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const capture::Refusal& r) {
    return r.what();
  }
  return "(not refused)";
}

// Holds no state of its own; it exists to hand each test one Format through GetParam().
class EveryFormat : public ::testing::TestWithParam<Format> {};

// Each link type's header read right: the endpoint, the lengths asked and moved, the data from
// the submission (OUT) or the completion (IN), the device, whatever lies between the header and
// the data; and the whole update read the same from each.
TEST_P(EveryFormat, ReadsTheUpdateAlike) {
  Builder b = Make(GetParam());
  // 3000 bytes in pieces of 1024 give 1024, 1024 and 952, so the join is also tried with a last
  // piece of another size.
  const Bytes image = Builder::Image(3000);
  b.CleanUpdate(image, 1024);
  const capture::Paired p = capture_test::ReadPaired(b);
  EXPECT_TRUE(p.loose.empty());
  // Two ReadyQuery exchanges (4 transfers), the FirmwareWrite and its reply (2), three image
  // pieces (3) and two ProgressQuery exchanges (4) make 13. It is an ASSERT because the lines
  // below index into the vector.
  ASSERT_EQ(p.transfers.size(), 13u);
  const capture::Transfer& cmd = p.transfers[0];
  EXPECT_EQ(cmd.endpoint, 0x01);
  EXPECT_EQ(cmd.type, capture::TransferType::kBulk);
  EXPECT_EQ(cmd.bus, 1u);
  EXPECT_EQ(cmd.address, 5u);
  // `asked` comes from the submission and `moved` from the completion. They are checked apart
  // because the two families record lengths differently, and a short transfer is found by
  // comparing them.
  EXPECT_EQ(cmd.asked, 16u);
  EXPECT_EQ(cmd.moved, 16u);
  EXPECT_EQ(cmd.data, Builder::Ready());
  const capture::Transfer& reply = p.transfers[1];
  EXPECT_EQ(reply.endpoint, 0x81);
  EXPECT_EQ(reply.moved, 32u);
  EXPECT_EQ(reply.data, Builder::ReplyBytes(7));

  // Bus 1 address 5 is where the Builder puts packets unless told otherwise; the tests below name
  // the same device.
  const capture::Update u = capture::ReadUpdate(p, {1, 5});
  // The states are kept per kind of query, in order: 7 is busy, after which the program asks
  // again, and 6 is ready. The reply to the FirmwareWrite is kept apart from both.
  EXPECT_EQ(u.ready, (std::vector<uint16_t>{7, 6}));
  EXPECT_EQ(u.writeReply, 0);
  EXPECT_EQ(u.progress, (std::vector<uint16_t>{7, 0}));
  EXPECT_TRUE(u.faults.empty());
  EXPECT_EQ(Words(u),
            "ReadyQuery reply:7 | ReadyQuery reply:6 | FirmwareWrite reply:0 data:image | "
            "ProgressQuery reply:7 | ProgressQuery reply:0 | ");
  // Three separate counts: what FirmwareWrite promised, what the completions say moved, and what
  // bytes the file holds. They agree here because nothing failed and nothing was cut; later tests
  // pull them apart.
  EXPECT_EQ(u.announcedLength, 3000u);
  EXPECT_EQ(u.received, 3000u);
  EXPECT_EQ(u.held, 3000u);
  EXPECT_EQ(capture::CompareImage(u, image),
            "image check: whole: all 3000 bytes held and equal to the file");
}

// The faults each family's statuses give, numbered as fault lines count them.
TEST_P(EveryFormat, StatusesBecomeFaults) {
  // `run` builds the conversation, and the two strings are the exact output of Faults and Words
  // for it. Both are checked because a fault is recorded twice, as a scenario line and inside the
  // transcript, and the two must carry the same number.
  struct Case {
    const char* what;
    std::function<void(Builder&)> run;
    const char* faults;
    const char* words;
  };
  const Case cases[] = {
      {"a cancelled reply is the wait's time-out",
       [](Builder& b) {
         // A wait counts transfers of both directions: the command is transfer 1 and its reply
         // transfer 2, hence "wait 2". The cancelled reply carries no state, and with no earlier
         // reply to go by it is taken as 6.
         b.Out(Builder::Ready());
         b.In({}, Status::kCancelled);
       },
       "fault wait 2 timeout; ", "ReadyQuery reply:6 | "},
      {"a babbled burn reply",
       [](Builder& b) {
         // Reads are counted on their own: the ready reply is read 1, the FirmwareWrite's reply
         // read 2 and this burn reply read 3. An overflow leaves no usable state, so the
         // transcript has the fault in place of a reply.
         b.UpToImage(64);
         b.Out(Builder::Image(64));
         b.Out(Builder::Progress());
         b.In({}, Status::kOverflow);
       },
       "fault read 3 overflow; ",
       "ReadyQuery reply:6 | FirmwareWrite reply:0 data:image | ProgressQuery "
       "fault:read:3:overflow | "},
      {"a stalled command write",
       [](Builder& b) {
         // Writes are counted on their own too: the ReadyQuery is write 1, so the FirmwareWrite is
         // write 2. Its command never got through, so the transcript does not name FirmwareWrite,
         // just the fault.
         b.Out(Builder::Ready());
         b.Reply(6);
         b.Out(Builder::FirmwareWrite(64), Status::kStall);
       },
       "fault write 2 stall; ", "ReadyQuery reply:6 | fault:write:2:stall | "},
      {"a failed image write",
       [](Builder& b) {
         // The image is write 3, after the two commands. Because the FirmwareWrite itself went
         // through and was answered, the fault stands on its line, where "data:image" would
         // otherwise be.
         b.UpToImage(64);
         b.Out(Builder::Image(64), Status::kFailed);
       },
       "fault write 3 zero; ", "ReadyQuery reply:6 | FirmwareWrite reply:0 fault:write:3:zero | "},
      {"a stalled image write",
       [](Builder& b) {
         // The same place as the case before with another status: the position gives "write 3" and
         // the status gives the mode, "stall" instead of "zero".
         b.UpToImage(64);
         b.Out(Builder::Image(64), Status::kStall);
       },
       "fault write 3 stall; ",
       "ReadyQuery reply:6 | FirmwareWrite reply:0 fault:write:3:stall | "},
      {"a command to a device gone",
       [](Builder& b) {
         b.Out(Builder::Ready());
         b.Reply(6);
         b.Out(Builder::FirmwareWrite(64), Status::kGone);
       },
       "fault write 2 nodev; ", "ReadyQuery reply:6 | fault:write:2:nodev | "},
      {"a stalled ready reply",
       [](Builder& b) {
         // With the first reply failed there is no state to keep, so the line has the fault and no
         // "reply:", unlike the cancelled reply above.
         b.Out(Builder::Ready());
         b.In({}, Status::kStall);
       },
       "fault read 1 stall; ", "ReadyQuery fault:read:1:stall | "},
      {"a burn reply from a device gone",
       [](Builder& b) {
         b.UpToImage(64);
         b.Out(Builder::Image(64));
         b.Out(Builder::Progress());
         b.In({}, Status::kGone);
       },
       "fault read 3 nodev; ",
       "ReadyQuery reply:6 | FirmwareWrite reply:0 data:image | ProgressQuery "
       "fault:read:3:nodev | "},
      {"a short reply keeps the state it holds",
       [](Builder& b) {
         // 20 of the reply's 32 bytes still include the state, so the transcript keeps both the
         // fault and "reply:7". A reader that dropped the state of a short reply would lose what
         // the scanner said.
         b.Out(Builder::Ready());
         Bytes r = Builder::ReplyBytes(7);
         r.resize(20);
         b.In(r);
       },
       "fault read 1 short 20; ", "ReadyQuery fault:read:1:short:20 reply:7 | "},
  };
  for (const Case& c : cases) {
    // A new Builder for each case: records, ids and the clock add up in it, so a shared one would
    // carry one case's packets into the next and shift each number.
    Builder b = Make(GetParam());
    c.run(b);
    const capture::Update u = capture::ReadUpdate(capture_test::ReadPaired(b), {1, 5});
    EXPECT_EQ(Faults(u), c.faults) << c.what;
    EXPECT_EQ(Words(u), c.words) << c.what;
  }
}

// A failed piece of the image moved nothing, whether the completion says so (usbmon) or gives no
// length at all (USBPcap).
TEST_P(EveryFormat, AFailedImageTransferReceivedNothing) {
  Builder b = Make(GetParam());
  b.UpToImage(4096);
  // An OUT transfer's data lies in its submission, so the file holds all 4096 bytes although none
  // moved: `held` may exceed `received`. Counting received bytes from the held data would report a
  // whole image here.
  b.Out(Builder::Image(4096), Status::kFailed);
  const capture::Update u = capture::ReadUpdate(capture_test::ReadPaired(b), {1, 5});
  EXPECT_EQ(u.received, 0u);
  EXPECT_EQ(u.held, 4096u);
}

// The generator names each instance after its format, so a failure reads ".../usbpcap_pcapng" and
// not a bare index.
INSTANTIATE_TEST_SUITE_P(Capture, EveryFormat, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks MeaningOf directly, without building a capture, so a wrong row of the table is told apart
// from a wrong reading of a header.
TEST(StatusTable, EachFamilysCodes) {
  struct Case {
    bool usbmon;
    // 64 bits wide, to hold both a negative errno and a USBD_STATUS as an unsigned 32-bit number.
    // 0xC0000004 must stay 3221225476; as a signed 32-bit value it would turn negative and match
    // no row.
    int64_t code;
    Outcome outcome;
    const char* name;
    // Left "" for the other outcomes, where it is not compared: StatusMeaning's own default is
    // "zero", so an unconditional check would fail on the rows that are no failure.
    const char* mode;  // a failure's fault mode
  } const cases[] = {
      {true, 0, Outcome::kOk, "0", ""},
      {true, -ENOENT, Outcome::kCancelled, "ENOENT", ""},
      {true, -ECONNRESET, Outcome::kCancelled, "ECONNRESET", ""},
      {true, -EOVERFLOW, Outcome::kOverflow, "EOVERFLOW", ""},
      {true, -EPIPE, Outcome::kFailed, "EPIPE", "stall"},
      // A real unplug often ends with -EPROTO: nothing tells it from any other I/O error.
      {true, -EPROTO, Outcome::kFailed, "EPROTO", "zero"},
      {true, -ENODEV, Outcome::kFailed, "ENODEV", "nodev"},
      {true, -ESHUTDOWN, Outcome::kFailed, "ESHUTDOWN", "nodev"},
      {true, -EREMOTEIO, Outcome::kOk, "EREMOTEIO", ""},
      {true, -9999, Outcome::kFailed, "-9999", "zero"},
      {false, 0, Outcome::kOk, "USBD_STATUS_SUCCESS", ""},
      {false, 0xC0010000, Outcome::kCancelled, "USBD_STATUS_CANCELED", ""},
      {false, 0xC0000012, Outcome::kOverflow, "USBD_STATUS_BABBLE_DETECTED", ""},
      {false, 0xC0000004, Outcome::kFailed, "USBD_STATUS_STALL_PID", "stall"},
      {false, 0xC0000030, Outcome::kFailed, "USBD_STATUS_ENDPOINT_HALTED", "stall"},
      {false, 0xC0007000, Outcome::kFailed, "USBD_STATUS_DEVICE_GONE", "nodev"},
      {false, 0xC0000011, Outcome::kFailed, "USBD_STATUS_XACT_ERROR", "zero"},
      {false, 0xC0FFEE00, Outcome::kFailed, "0xC0FFEE00", "zero"},
      // The same number means another thing in the other family.
      {false, static_cast<uint32_t>(-ENOENT), Outcome::kFailed, "0xFFFFFFFE", "zero"},
      {false, static_cast<uint32_t>(-EPIPE), Outcome::kFailed, "0xFFFFFFE0", "zero"},
  };
  for (const Case& c : cases) {
    const capture::StatusMeaning m = capture::MeaningOf(c.usbmon, c.code);
    EXPECT_EQ(m.outcome, c.outcome) << c.name;
    // The name goes into refusals and notes, and a code the table lacks is named by its number:
    // decimal for usbmon ("-9999"), eight hex digits for USBPcap ("0xC0FFEE00"). Such a code still
    // counts as a failure.
    EXPECT_EQ(m.name, c.name);
    if (m.outcome == Outcome::kFailed) {
      EXPECT_EQ(m.mode, c.mode) << c.name;
    }
  }
}

// libusb sends a large transfer as URBs submitted together and completed later; the image's
// pieces are joined whatever their size, and a snapshot that keeps only part of each is counted.
TEST(Joining, UrbsSubmittedTogetherAndDataCutShort) {
  Builder b;
  // Each usbmon record keeps at most 100 data bytes, as a snapshot would, while its length fields
  // still give the full size.
  b.usbmonKeep = 100;
  const Bytes image = Builder::Image(5000);
  b.UpToImage(5000);
  // 5000 bytes in pieces of 1024 make five: four full ones and one of 904. Submitting them
  // together puts several submissions before the first completion, so pairing must go by URB id
  // and not by neighbouring packets.
  b.ImageUrbs(image, 1024);
  b.Out(Builder::Progress());
  b.Reply(0);
  const capture::Update u = capture::ReadUpdate(capture_test::ReadPaired(b), {1, 5});
  EXPECT_EQ(u.received, 5000u);
  // Five pieces with 100 bytes each. The held bytes are five separate runs starting at 0, 1024,
  // 2048, 3072 and 4096, with gaps between them.
  EXPECT_EQ(u.held, 5u * 100);
  EXPECT_EQ(Words(u), "ReadyQuery reply:6 | FirmwareWrite reply:0 data:image | "
                      "ProgressQuery reply:0 | ");
  EXPECT_EQ(capture::CompareImage(u, image),
            "image check: only 500 of the 5000 bytes could be compared, and they equal the file");
  Bytes other = image;
  // The third piece starts at 2048 and holds 2048 to 2147, so 2049 is compared, and reported as an
  // offset in the whole image, not in the piece.
  other[2049] ^= 1;  // in the held part of the third piece
  EXPECT_EQ(capture::CompareImage(u, other), "image check: differs from the file first at byte 2049");
  other = image;
  // Also in the third piece, but past its last held byte 2147. The difference cannot be seen, so
  // the check must say how little it compared instead of claiming that the files are equal.
  other[3000] ^= 1;  // where the capture holds nothing
  EXPECT_NE(capture::CompareImage(u, other).find("only 500"), std::string::npos);
  // The file ends at 4000, in the gap between the held bytes of the fourth piece (up to 3171) and
  // the fifth (from 4096). The first held byte the file lacks is therefore 4096, which is the
  // offset reported.
  EXPECT_EQ(capture::CompareImage(u, Bytes(image.begin(), image.begin() + 4000)),
            "image check: differs from the file first at byte 4096; the file has 4000 bytes");
}

// A snapshot length keeps the start of each packet: of USBPcap's one transfer of the image, what
// fits behind its header.
TEST(Joining, ASnapshotLengthCutsUsbPcapsImage) {
  Builder b;
  b.link = capture::kLinkUsbPcap;
  // 27 bytes of header and 500 of data. The limit applies to the whole record, so the header must
  // be counted in; with plain 500 the capture would hold 473 image bytes.
  b.snaplen = 27 + 500;
  const Bytes image = Builder::Image(3000);
  b.UpToImage(3000);
  b.Out(image);
  const capture::Update u = capture::ReadUpdate(capture_test::ReadPaired(b), {1, 5});
  // The record's length field survives the cut, so the image still counts as received in full and
  // no fault is reported: a snapshot limits what can be compared, not what happened on the bus.
  EXPECT_EQ(u.received, 3000u);
  EXPECT_EQ(u.held, 500u);
  EXPECT_EQ(Words(u), "ReadyQuery reply:6 | FirmwareWrite reply:0 data:image | ");
}

TEST(Joining, AShortPieceEndsTheImage) {
  Builder b;
  b.UpToImage(4096);
  b.Out(Builder::Image(1024));
  // The second piece asks for 1024 and moves 100, so the image stops at 1024 + 100 = 1124. The
  // fault gives that total for the whole write, not the 100 of its last piece.
  b.Out(Builder::Image(1024), Status::kOk, 100);
  const capture::Update u = capture::ReadUpdate(capture_test::ReadPaired(b), {1, 5});
  EXPECT_EQ(Faults(u), "fault write 3 short 1124; ");
  EXPECT_EQ(Words(u), "ReadyQuery reply:6 | FirmwareWrite reply:0 fault:write:3:short:1124 "
                      "data:1124 | ");
}

// A piece that times out cuts the rest of its transfer off: libusb cancels the URBs after it.
TEST(Joining, TheCancelledRestOfATimedOutTransferBelongsToTheImage) {
  Builder b;
  b.UpToImage(3072);
  // The first piece arrives whole, yet the fault is "wait 5": four transfers come before the
  // image, and its pieces count together as the fifth. Numbering pieces one by one would give 6,
  // and the last two cancels must add no fault lines.
  b.Out(Builder::Image(1024));
  b.Out(Builder::Image(1024), Status::kCancelled);
  b.Out(Builder::Image(1024), Status::kCancelled);
  const capture::Update u = capture::ReadUpdate(capture_test::ReadPaired(b), {1, 5});
  EXPECT_EQ(Faults(u), "fault wait 5 timeout; ");
}

TEST(Refusals, CapturesThatAreNoWholeUpdate) {
  // `says` is a part of the refusal, enough to prove that the intended rule refused the capture
  // and not another one that the same packets might also break.
  struct Case {
    const char* what;
    std::function<void(Builder&)> run;
    const char* says;
  };
  const Case cases[] = {
      {"the image ends before its announced length",
       [](Builder& b) {
         // The next command arrives after 1024 of 4096 bytes with no failed or short piece to
         // explain it, so the missing part points to a gap in the capture and not to a fault to
         // replay.
         b.UpToImage(4096);
         b.Out(Builder::Image(1024));
         b.Out(Builder::Progress());
         b.Reply(0);
       },
       "the image ended after 1024 of the 4096 bytes FirmwareWrite announced"},
      {"the image's pieces ask for more than the announcement",
       [](Builder& b) {
         // One piece of 1024 against an announced 1000 is enough: the sum of what the pieces ask
         // for is checked, and it may not pass the announcement.
         b.UpToImage(1000);
         b.Out(Builder::Image(1024));
       },
       "ask for 1024 bytes, more than the 1000"},
      {"the capture starts with image data",
       [](Builder& b) {
         // Bulk OUT data before any command is recognised as image data, which gives a more useful
         // reason than calling it an unknown command.
         b.Out(Builder::Image(1024));
         b.Out(Builder::Progress());
         b.Reply(0);
       },
       "the capture starts after the image was announced"},
      {"the capture starts with the burn",
       [](Builder& b) {
         // A command the scanner knows, but a run must open with a ReadyQuery. The last case of
         // this table is the other half of the rule: there the ReadyQuery is present and the
         // FirmwareWrite is missing.
         b.Out(Builder::Progress());
         b.Reply(0);
       },
       "the first command is ProgressQuery, not a ReadyQuery"},
      {"the capture starts with a reply",
       [](Builder& b) {
         // The reply is a complete transfer, so pairing has no objection; it is the order of the
         // conversation that refuses it.
         b.Reply(0);
         b.Out(Builder::Progress());
         b.Reply(0);
       },
       "a reply with no command before it: the capture starts after the update began"},
      {"a second update",
       [](Builder& b) {
         // A FirmwareWrite happens once in a run, so the query after it cannot belong to the same
         // update. Nothing failed before it, which sets this apart from the captures in the Runs
         // test.
         b.UpToImage(64);
         b.Out(Builder::Image(64));
         b.Out(Builder::Ready());
       },
       "a ReadyQuery after the FirmwareWrite: a second update"},
      {"a duplicated completion",
       [](Builder& b) {
         b.Out(Builder::Ready());
         // Copies the last record, the completion in packet 2, to make packet 3. `times` runs
         // parallel to `records`, so it needs an entry as well or later packets would get the
         // wrong time stamps.
         b.records.push_back(b.records.back());
         b.times.push_back(b.clockUs++);
         b.Reply(6);
       },
       "packet 3: a second completion of the transfer packet 2 completed: a duplicated packet"},
      {"a command the scanner does not know",
       [](Builder& b) {
         // A well-formed command whose code is not in the protocol; it must be refused rather than
         // skipped, since dropping it would leave a scenario that differs from the real run.
         b.Out(Builder::Ready());
         b.Reply(6);
         b.Out(Builder::Command(0x33, 1));
       },
       "none of the scanner's commands"},
      {"a submission without its completion",
       [](Builder& b) {
         b.Out(Builder::Ready());
         // Submit alone leaves the transfer open. More of the scanner's packets follow, so the
         // completion was lost in the middle of the capture; the next case has the same packets
         // but nothing after them, and gets another reason.
         b.Submit(0x81, 32, {});
         b.Out(Builder::Ready());
         b.Reply(6);
       },
       "packet 3: a submission of bus 1 address 5 without its completion"},
      {"the recording stopped in a transfer",
       [](Builder& b) {
         b.Out(Builder::Ready());
         b.Submit(0x81, 32, {});
       },
       "the capture stops during the transfer submitted at packet 3, before its completion: the "
       "recording must go on until the program has printed its last message"},
      {"a completion without its submission",
       [](Builder& b) {
         // No submission used the id 0x42, so the completion stays loose. It carries a good reply,
         // but what was asked for is unknown.
         b.Complete(0x42, 0x81, 32, Builder::ReplyBytes(6), Status::kOk);
         b.Out(Builder::Ready());
         b.Reply(6);
       },
       "without its submission: the capture starts in the middle of a transfer"},
      {"an empty image announced", [](Builder& b) { b.UpToImage(0); },
       "packet 5: FirmwareWrite announces an empty image"},
      {"the burn polled before the image was announced",
       [](Builder& b) {
         b.Out(Builder::Ready());
         b.Reply(6);
         b.Out(Builder::Progress());
         b.Reply(0);
       },
       "packet 5: a ProgressQuery before any FirmwareWrite"},
  };
  for (const Case& c : cases) {
    // These cases use the Builder's default format, the 64-byte usbmon header; the rules they try
    // work on paired transfers, after the link type has been dealt with.
    Builder b;
    c.run(b);
    const std::string r =
        RefusalOf([&] { capture::ReadUpdate(capture_test::ReadPaired(b), {1, 5}); });
    EXPECT_NE(r.find(c.says), std::string::npos) << c.what << ": " << r;
  }
}

// Where a run ends, as its last exchange shows it: whether the program sends nothing after it,
// and the messages the program can end the run with there. The bounds are the program's own,
// each reached up to the tick counter's granularity (16 ms) early.
TEST(RunEnd, WhatTheLastExchangeShows) {
  // Everything before the first ProgressQuery. It is shared by the burn cases and is a case of its
  // own, where the run stops with the image sent and no poll made.
  auto upToBurn = [](Builder& b) {
    b.UpToImage(64);
    b.Out(Builder::Image(64));
  };
  struct Case {
    const char* what;
    // Compared as text below: "both" expects the end to be shown in either format, "usbmon" in
    // that family alone, and "neither" in none.
    const char* shownIn;   // both, usbmon or neither: USBPcap shows no cancel's bound
    // Catalogue keys joined by spaces in the order ReadUpdate gives them, so "13 12" and "12 13"
    // are not the same here. Among them, 12 is a failed status check, 15 a failed FirmwareWrite
    // command, 19 the burn done and 20 the burn failed.
    const char* messages;  // the program's possible last messages
    std::function<void(Builder&)> run;
  };
  // After a busy reply the program pauses before it looks at the clock again, so the last reply of
  // a wait that runs out may come up to one pause before the bound. That is why kBusyPauseMs is
  // taken off here and not for the poll.
  const uint64_t readyBound = kReadyWaitMs - kBusyPauseMs - 16;
  const uint64_t pollBound = kProgressPollMs - 16;
  // The reply's bound is the length of one transfer, passed as the time between its submission and
  // its completion; the two above are times between exchanges, made with Advance.
  const uint64_t replyBound = lnx::kReplyTransferTimeoutMs - 16;
  const Case cases[] = {
      {"the burn done", "both", "19 20",
       [&](Builder& b) {
         // 6 ends the poll as a finished burn, yet both 19 and 20 are possible: the capture cannot
         // show whether the program itself failed after reading the reply.
         upToBurn(b);
         b.Out(Builder::Progress());
         b.Reply(6);
       }},
      {"the burn failed", "both", "20",
       [&](Builder& b) {
         upToBurn(b);
         b.Out(Builder::Progress());
         b.Reply(1);
       }},
      {"burning, the poll's bound not reached", "neither", "20",
       [&](Builder& b) {
         upToBurn(b);
         b.Out(Builder::Progress());
         b.Reply(7);
         // 100 ms short of the earliest moment the poll could end, well beyond the 16 ms of tick
         // granularity, so the program must still go on from a 7.
         b.Advance(pollBound - 100);
         b.Out(Builder::Progress());
         b.Reply(7);
       }},
      {"burning at the poll's bound", "both", "20",
       [&](Builder& b) {
         upToBurn(b);
         b.Out(Builder::Progress());
         b.Reply(7);
         // The same packets as the case above with the clock moved the full bound: time alone
         // turns the last 7 from a state the program goes on from into the end of the run.
         b.Advance(pollBound);
         b.Out(Builder::Progress());
         b.Reply(7);
       }},
      {"busy, the ready wait's bound not reached", "neither", "13 12",
       [&](Builder& b) {
         b.Out(Builder::Ready());
         b.Reply(7);
         b.Advance(readyBound - 100);
         b.Out(Builder::Ready());
         b.Reply(7);
       }},
      {"busy at the ready wait's bound, less the pause after it", "both", "13 12",
       [&](Builder& b) {
         b.Out(Builder::Ready());
         b.Reply(7);
         b.Advance(readyBound);
         b.Out(Builder::Ready());
         b.Reply(7);
       }},
      {"ready", "neither", "12 15",
       [](Builder& b) {
         // Ready is followed by a FirmwareWrite, so the end is not shown. If the run did stop
         // here, it was in the status check (12) or in sending the command (15).
         b.Out(Builder::Ready());
         b.Reply(6);
       }},
      {"the command alone", "neither", "12", [](Builder& b) { b.Out(Builder::Ready()); }},
      {"the write's reply", "neither", "15 16", [](Builder& b) { b.UpToImage(64); }},
      {"the whole image", "neither", "16 20", upToBurn},
      {"a failed command write", "both", "15",
       [](Builder& b) {
         // A failed transfer ends the run at once in either family, and with a single possible
         // message, because the step that failed is known.
         b.Out(Builder::Ready());
         b.Reply(6);
         b.Out(Builder::FirmwareWrite(64), Status::kStall);
       }},
      {"a short reply", "both", "12",
       [](Builder& b) {
         b.Out(Builder::Ready());
         b.In(Bytes(20, 0));
       }},
      {"a failed piece of the image", "both", "16",
       [](Builder& b) {
         b.UpToImage(64);
         b.Out(Builder::Image(64), Status::kFailed);
       }},
      {"a reply cancelled at the Linux program's bound", "usbmon", "12",
       [&](Builder& b) {
         b.Out(Builder::Ready());
         // The cancel comes as late as the Linux program's own time-out would bring it, so it is
         // read as that time-out. USBPcap records come from the Windows program, for which this
         // bound says nothing.
         b.In({}, Status::kCancelled, replyBound);
       }},
      {"a reply cancelled sooner: by no time-out", "neither", "12",
       [&](Builder& b) {
         b.Out(Builder::Ready());
         // After 100 ms no time-out of the program can have passed, so something else cancelled
         // the transfer and the capture does not show that the run ended.
         b.In({}, Status::kCancelled, 100);
       }},
      {"a piece of the image cancelled at its bound", "usbmon", "16",
       [](Builder& b) {
         b.UpToImage(64);
         b.Out(Builder::Image(64), Status::kCancelled, {}, lnx::kImagePieceTimeoutMs);
       }},
  };
  // One format of each family is enough: the answer depends on the family and the time stamps, not
  // on header size or container.
  for (const Format& f : {kFormats[0], kFormats[2]}) {
    for (const Case& c : cases) {
      Builder b = Make(f);
      c.run(b);
      const capture::Update u = capture::ReadUpdate(capture_test::ReadPaired(b), {1, 5});
      const std::string shownIn = c.shownIn;
      EXPECT_EQ(u.end.shown, shownIn == "both" || (shownIn == "usbmon" && b.usbmon()))
          << f.name << ": " << c.what << ": " << u.end.what;
      std::string messages;
      for (const std::string& m : u.end.messages) messages += (messages.empty() ? "" : " ") + m;
      EXPECT_EQ(messages, c.messages) << f.name << ": " << c.what;
      // Each case stops at its last exchange, so the run's last packet is the last record. This
      // also holds for a command alone, where it is packet 2.
      EXPECT_EQ(u.end.packet, b.records.size()) << c.what;
    }
  }
}

// Without the console, a capture that does not show the run's end is refused; with it, its last
// message decides, and must agree with what the capture shows in every case.
TEST(RunEnd, TheConsoleDecidesWhereTheCaptureCannotAndMustAgree) {
  // The lines a run prints before its result. None of them ends a run, so the last message in each
  // text is decided by what is added behind it.
  const std::string head = "0\nDevice found!!\n\nLoading firmware...\n\n\nChecking firmware...\n\n";
  const std::string done = head + "Burning firmware done!!\n\n";
  // The give-back text comes after message 12 but belongs to the restore, so message 12 must
  // remain the last message. Taking simply the last line would name the wrong one.
  const std::string notRestored =
      head + "Check device status error!!\n\n" + capture::MessageText("give-back") + "\n";
  // Ends in a progress line, as a console saved too early would: text is present, but no message
  // that ends a run.
  const std::string cut = head + "Sending firmware...\n\n";
  // Seven transfers, so the run ends at packet 14, the number in the refusal below.
  Builder shown;  // the burn's end
  shown.UpToImage(64);
  shown.Out(Builder::Image(64));
  shown.Out(Builder::Progress());
  shown.Reply(0);
  // Two transfers, so the capture stops at packet 4. Whether the program went on from there is
  // what the console has to settle.
  Builder unshown;  // a ready reply, after which the program sends the FirmwareWrite
  unshown.Out(Builder::Ready());
  unshown.Reply(6);
  struct Case {
    const char* what;
    const Builder* capture;
    std::optional<std::string> console;
    const char* refusal;  // nullptr: taken
  } const cases[] = {
      {"shown, no console", &shown, std::nullopt, nullptr},
      {"shown, the console agreeing", &shown, done, nullptr},
      {"shown, the console of another run", &shown, notRestored,
       "the run ends at packet 14 with the reply 0 to a ProgressQuery, after which the program "
       "prints message 19 (\"Burning firmware done!!\") or message 20 (\"Burning firmware "
       "error!!\") last, but the console's last message is message 12 (\"Check device status "
       "error!!\"): the console text is not of this run"},
      {"not shown, no console", &unshown, std::nullopt,
       "the capture stops at packet 4, after the reply 6 to a ReadyQuery, where the program goes "
       "on or failed inside (a --console whose last message ends the run there would tell): the "
       "recording must go on until the program has printed its last message"},
      {"not shown, the console ending the run there (what follows the message is the restore's)",
       &unshown, notRestored, nullptr},
      {"not shown, the console ending elsewhere", &unshown, done,
       "the capture stops at packet 4, after the reply 6 to a ReadyQuery, where the program could "
       "end only with message 12 (\"Check device status error!!\") or message 15 (\"Send FW "
       "command error!!\"), but the console's last message is message 19 (\"Burning firmware "
       "done!!\"): the recording must go on until the program has printed its last message"},
      {"the console stopped before the end", &unshown, cut,
       "the capture stops at packet 4, after the reply 6 to a ReadyQuery, and the console text "
       "holds none of the messages that end a run: the recording must go on until the program "
       "has printed its last message"},
  };
  for (const Case& c : cases) {
    const capture::Update u = capture::ReadUpdate(capture_test::ReadPaired(*c.capture), {1, 5});
    std::optional<capture::Console> console;
    if (c.console) console = capture::ReadConsole(*c.console);
    // The whole refusal is compared here, not a part: its wording tells the user whether to record
    // again or to supply another console text. A null `refusal` stands for the text RefusalOf
    // gives when nothing was thrown.
    EXPECT_EQ(RefusalOf([&] { capture::CheckEnd(u, console); }),
              c.refusal ? c.refusal : "(not refused)")
        << c.what;
  }
  // Chinese texts end a run as well.
  EXPECT_EQ(capture::ReadConsole("0\n\xE5\x8D\x87\xE7\xB4\x9A\xE9\x9F\x8C\xE9\xAB\x94"
                                 "\xE5\xAE\x8C\xE7\x95\xA2!!\n\n")
                .lastMessage,
            "19");
}

// After the transfer that ends a run, the next command is another run's: refused, or taken
// with --run. The cancelled rest of an image transfer that a failed piece cut off is its own
// run's.
TEST(Runs, AnotherRunIsRefusedOrTakenByNumber) {
  Builder b;
  // Eight packets before the image; the failed piece is packets 9 and 10, the two cancelled ones
  // 11 to 14, and the next run's first ReadyQuery is packet 15.
  b.UpToImage(3072);
  b.Out(Builder::Image(1024), Status::kFailed);
  b.Out(Builder::Image(1024), Status::kCancelled);
  b.Out(Builder::Image(1024), Status::kCancelled);
  b.CleanUpdate(Builder::Image(64), 64);
  const capture::Paired p = capture_test::ReadPaired(b);
  EXPECT_EQ(RefusalOf([&] {
              capture::ReadUpdate(p, {1, 5});
            }),
            "packet 15: a ReadyQuery after the run ended at packet 10 (a piece of the image, "
            "failed: EPROTO): the capture holds another run (convert one with --run 1, --run 2, "
            "...)");
  const capture::Update first = capture::ReadUpdate(p, {1, 5}, 1);
  EXPECT_EQ(Faults(first), "fault write 3 zero; ");
  // The run ends with the piece that failed, not with the cancelled rest at packet 14, which
  // belongs to the run but does not move its end.
  EXPECT_EQ(first.end.packet, 10u);
  // The second run is read as if it stood alone: its faults and replies count from its own first
  // packet, and nothing cancelled in the first run leaks into it.
  const capture::Update second = capture::ReadUpdate(p, {1, 5}, 2);
  EXPECT_EQ(Words(second),
            "ReadyQuery reply:7 | ReadyQuery reply:6 | FirmwareWrite reply:0 data:image | "
            "ProgressQuery reply:7 | ProgressQuery reply:0 | ");
  EXPECT_TRUE(second.faults.empty());
  EXPECT_EQ(RefusalOf([&] {
              capture::ReadUpdate(p, {1, 5}, 3);
            }),
            "no run 3: the capture holds 2 runs");
}

// Another device's loose packets are its own business.
TEST(Pairing, OtherDevicesLoosePacketsDoNotCount) {
  Builder b;
  // An interrupt submission (type 1) of bus 1 address 2, on the scanner's bus but at another
  // address: loose packets must be matched by the whole DeviceKey, not by the bus.
  b.Packet(true, 7, 0x81, 1, 0, 8, {}, {}, 1, 2);  // a hub's interrupt URB, never completed
  b.CleanUpdate(Builder::Image(64), 64);
  const capture::Paired p = capture_test::ReadPaired(b);
  // The loose packet is still recorded; it is ReadUpdate that passes over it because of its
  // device. Dropping it during pairing would also hide the scanner's own.
  ASSERT_EQ(p.loose.size(), 1u);
  EXPECT_EQ(capture::ReadUpdate(p, {1, 5}).received, 64u);
}

// usbmon's 'E' ends a submission that failed; USBPcap's OUT completion that gives a length says
// how much moved.
TEST(Pairing, SubmissionErrorsAndUsbPcapWriteLengths) {
  Builder b;
  b.Out(Builder::Ready());
  b.Reply(6);
  b.Out(Builder::FirmwareWrite(64));
  // Byte 8 of a usbmon header, after the 8-byte URB id, is the event type. Just that byte of the
  // completion changes, so the failure must be read from the 'E' and not from a status.
  b.records.back()[8] = 'E';
  const capture::Paired p = capture_test::ReadPaired(b);
  ASSERT_EQ(p.transfers.size(), 3u);
  EXPECT_EQ(p.transfers[2].status.outcome, Outcome::kFailed);
  EXPECT_EQ(Faults(capture::ReadUpdate(p, {1, 5})), "fault write 2 zero; ");

  Builder w;
  w.link = capture::kLinkUsbPcap;
  w.UpToImage(4096);
  const uint64_t id = w.Submit(0x01, 4096, Builder::Image(4096));
  // A USBPcap completion has no separate count of bytes moved; its data length of 100 stands for
  // it. The bytes themselves do not matter, since an OUT transfer's data is taken from the
  // submission: `held` stays 4096.
  w.Packet(false, id, 0x01, 3, 0, 0, Bytes(100, 0));
  const capture::Update u = capture::ReadUpdate(capture_test::ReadPaired(w), {1, 5});
  EXPECT_EQ(Faults(u), "fault write 3 short 100; ");
  EXPECT_EQ(u.held, 4096u);
}

TEST(Files, TruncatedUnknownAndShortRecords) {
  // The file has its header and no records, so it opens correctly and the refusal comes from the
  // empty packet list.
  Builder empty;
  EXPECT_EQ(RefusalOf([&] { capture_test::Read(empty.File()); }),
            "capture: the capture holds no packet");

  // A usbmon record longer than libpcap reads: no tool that records usbmon writes one.
  Builder whole;
  whole.snaplen = 1 << 20;
  whole.UpToImage(1 << 20);
  whole.Out(Builder::Image(1 << 20));
  EXPECT_NE(RefusalOf([&] { capture_test::Read(whole.File()); })
                .find("the capture was not written by tcpdump or Wireshark; record with tcpdump "
                      "-s 0, which keeps 245,760 bytes of each 1 MiB URB"),
            std::string::npos)
      << RefusalOf([&] { capture_test::Read(whole.File()); });

  Builder b;
  b.CleanUpdate(Builder::Image(64), 64);
  Bytes f = b.File();
  // Ten bytes off the end leave the last record shorter than its own record header promises. The
  // packets before it are whole, but the file is refused and not read up to the damage.
  f.resize(f.size() - 10);
  EXPECT_NE(RefusalOf([&] { capture_test::Read(f); }).find("cannot read packet"),
            std::string::npos);

  Builder ether;
  // Link type 1 is Ethernet: a valid capture, but not of USB.
  ether.link = 1;
  ether.Out(Builder::Ready());
  EXPECT_NE(RefusalOf([&] { capture_test::Read(ether.File()); }).find("link type 1 is none of"),
            std::string::npos);

  // A snapshot length shorter than the header: no USB header to read.
  Builder tiny;
  // 40 bytes is less than the 64 of the memory-mapped usbmon header, the Builder's default, so the
  // fields cannot be read in full and a length check must come before any of them.
  tiny.snaplen = 40;
  tiny.Out(Builder::Ready());
  EXPECT_EQ(RefusalOf([&] { capture_test::Read(tiny.File()); }),
            "packet 1 is 40 bytes, shorter than its usbmon header (64)");

  Builder longHeader;
  longHeader.link = capture::kLinkUsbPcap;
  longHeader.Out(Builder::Ready());
  Bytes g = longHeader.File();
  // A pcap file header is 24 bytes and a record header 16, so this is the first byte of the first
  // packet, the low byte of USBPcap's little-endian headerLen. 200 is more than the packet has,
  // and trusting it would place the data beyond its end.
  g[24 + 16] = 200;  // the first record's headerLen
  EXPECT_NE(RefusalOf([&] { capture_test::Read(g); }).find("header length of 200"),
            std::string::npos);
}

TEST(DeviceChoice, ByProtocolIdsOrAddress) {
  Builder b;
  b.Descriptor(0x1234, 0x5678, 1, 5);
  b.Descriptor(0x1111, 0x2222, 2, 3);
  // Another device's bulk traffic: a storage device's block of 31 bytes.
  b.Packet(true, 9, 0x02, 3, 0, 31, Bytes(31, 0x55), {}, 2, 3);
  b.Packet(false, 9, 0x02, 3, 0, 31, {}, {}, 2, 3);
  b.CleanUpdate(Builder::Image(64), 64);
  const capture::Paired p = capture_test::ReadPaired(b);

  // With an empty Selector the choice goes by protocol: both devices have bulk traffic and a
  // descriptor, but one of them sends the scanner's commands. Its ids are then looked up from its
  // descriptor.
  capture::DeviceChoice c = capture::ChooseDevice(p, {});
  EXPECT_EQ(c.device, (capture::DeviceKey{1, 5}));
  ASSERT_TRUE(c.ids);
  EXPECT_EQ(*c.ids, std::make_pair(uint16_t{0x1234}, uint16_t{0x5678}));

  capture::Selector s;
  s.ids = std::make_pair(uint16_t{0x1111}, uint16_t{0x2222});
  // A selector overrides the protocol: this device sent none of the scanner's commands and is
  // still chosen, since the user named it.
  EXPECT_EQ(capture::ChooseDevice(p, s).device, (capture::DeviceKey{2, 3}));
  // The vendor id exists and the product id does not, so the pair must match as a whole.
  s.ids = std::make_pair(uint16_t{0x1111}, uint16_t{0x9999});
  EXPECT_EQ(RefusalOf([&] { capture::ChooseDevice(p, s); }),
            "no device descriptor with the ids 1111:9999 in the capture");

  capture::Selector d;
  d.device = capture::DeviceKey{2, 3};
  EXPECT_EQ(capture::ChooseDevice(p, d).device, (capture::DeviceKey{2, 3}));
  // An address named by the user is still checked against the capture; otherwise a mistyped one
  // would surface later as a puzzling empty conversation.
  d.device = capture::DeviceKey{3, 1};
  EXPECT_EQ(RefusalOf([&] { capture::ChooseDevice(p, d); }),
            "no transfer of bus 3 address 1 in the capture");
}

TEST(DeviceChoice, TwoCandidatesAreNamed) {
  Builder b;
  b.CleanUpdate(Builder::Image(64), 64);
  // Later packets come from this address on the same bus, so the second device needs no more than
  // one exchange to count as a candidate.
  b.address = 9;
  b.Out(Builder::Ready());
  b.Reply(6);
  const capture::Paired p = capture_test::ReadPaired(b);
  EXPECT_EQ(RefusalOf([&] { capture::ChooseDevice(p, {}); }),
            "two candidate devices send the scanner's commands: bus 1 address 5 and bus 1 "
            "address 9 (name one with --device BUS:ADDR)");
  Builder none;
  // A descriptor alone makes a device known but not a candidate: it has no bulk commands.
  none.Descriptor(1, 2);
  EXPECT_NE(RefusalOf([&] { capture::ChooseDevice(capture_test::ReadPaired(none), {}); })
                .find("no device in the capture sends the scanner's commands"),
            std::string::npos);
}

TEST(Console, EncodingLineEndsAndLanguage) {
  // "設備發現!!" in code page 950, CR LF line ends: the Windows program's bytes.
  const std::string big5Found = "0\r\n\xB3\x5D\xB3\xC6\xB5\x6F\xB2\x7B!!\r\n";
  // The same text is read twice, from Big5 with CR LF and from UTF-8 with LF, and the first must
  // come out as the bytes of the second. The encoding and line ends of the saved file do not reach
  // the scenario.
  capture::Console c = capture::ReadConsole(big5Found);
  EXPECT_EQ(c.encoding, "Big5");
  EXPECT_EQ(c.text, "0\n\xE8\xA8\xAD\xE5\x82\x99\xE7\x99\xBC\xE7\x8F\xBE!!\n");
  // 0x0404 is the Windows language id of Traditional Chinese and 0x0409 that of US English. It is
  // found from the messages themselves, so UTF-8 text gives the same answer as Big5.
  EXPECT_EQ(c.language, 0x0404);

  c = capture::ReadConsole("0\n\xE8\xA8\xAD\xE5\x82\x99\xE7\x99\xBC\xE7\x8F\xBE!!\n");
  EXPECT_EQ(c.encoding, "UTF-8");
  EXPECT_EQ(c.language, 0x0404);

  // English, and the lines the Chinese run prints in English, are not Chinese.
  c = capture::ReadConsole(
      "0\r\nDevice found!!\r\n\r\nChecking firmware...\r\nBurning firmware... (1)\r\n");
  EXPECT_EQ(c.language, 0x0409);
}

// Only the CR of a CR LF is a line end: any other CR is the program's own byte, kept where an
// expect block can show it and refused where it cannot (at a line's end).
TEST(Console, LineEndsAndRefusals) {
  // Exactly one of `text` and `refusal` is set. An empty console is taken: its `text` is "" and
  // not null, so the loop below still treats it as accepted.
  struct Row {
    const char* bytes;
    const char* text;     // as the expect block gives it, when taken
    const char* refusal;  // a piece of the refusal, when refused
  } rows[] = {
      {"0\r\nDevice found!!\r\n\r\nChecking firmware...\r\nBurning firmware... (1)\r\n",
       "0\nDevice found!!\n\nChecking firmware...\nBurning firmware... (1)\n", nullptr},
      {"", "", nullptr},
      {"0\nDevice\rfound!!\r\n", "0\nDevice\rfound!!\n", nullptr},
      {"0\r\n\rDevice found!!\n", "0\n\rDevice found!!\n", nullptr},
      {"0\nDevice found!!\r\r\n", nullptr, "a lone CR"},
      {"0\nDevice found!!\r\n\r", nullptr, "line end"},
      {"0\n\xFF\xFF\n", nullptr, "neither UTF-8 nor Big5"},
      {"0\nend\n", nullptr, "a line \"end\""},
      {"0\r\nend\r\n", nullptr, "a line \"end\""},
      {"0\nDevice found!!", nullptr, "line end"},
  };
  for (const Row& row : rows) {
    // PrintToString escapes control characters, so a failing row shows its \r and \n instead of
    // breaking up the test's output.
    SCOPED_TRACE(testing::PrintToString(std::string(row.bytes)));
    if (row.text) {
      EXPECT_EQ(capture::ReadConsole(row.bytes).text, row.text);
    } else {
      EXPECT_NE(RefusalOf([&] { capture::ReadConsole(row.bytes); }).find(row.refusal),
                std::string::npos);
    }
  }
}

TEST(Scenario, DirectivesAndWorlds) {
  Builder b;
  b.Out(Builder::Ready());
  b.Reply(7);
  b.Out(Builder::Ready());
  // The second reply is the fourth transfer of the run, hence "fault wait 4" in the scenario
  // below. It holds no state and is taken as 7, like the reply before it, which gives "ready 7 7".
  b.In({}, Status::kCancelled);
  const capture::Update u = capture::ReadUpdate(capture_test::ReadPaired(b), {1, 5});
  // The Wine world refuses a wait's time-out.
  EXPECT_EQ(capture::DefaultWorlds(u), (std::vector<std::string>{"sim", "linux"}));
  // `worlds` stays empty, so WriteScenario falls back on what DefaultWorlds gave above, and the
  // file's "worlds" line must name the same two.
  capture::ScenarioOptions o;
  o.name = "a case";
  o.console = capture::ReadConsole("0\nDevice found!!\n");
  // Compared whole, because the order of the directives and the block ends are part of the format.
  // No FirmwareWrite was sent, so no line about the write's reply, the image or the burn may
  // appear.
  EXPECT_EQ(capture::WriteScenario(u, o),
            "# Converted from a USB capture by scanfw-capture.\n"
            "name a case\n"
            "worlds sim linux\n"
            "language 0x0409\n"
            "device 0 target\n"
            "ready 7 7\n"
            "fault wait 4 timeout\n"
            "expect\n0\nDevice found!!\nend\n"
            "expect-device\nReadyQuery reply:7\nReadyQuery reply:7\nend\n");
  ASSERT_EQ(u.notes.size(), 1u);
  // The assumed state is told to the user, since the scenario file itself cannot show it. Packet 7
  // is the submission of the fourth transfer: three transfers before it take six packets.
  EXPECT_EQ(u.notes[0], "reply 2 (packet 7) holds no state; taken as 7");
}

// The table of what a capture gives back has a row for every row of the worlds table, so that a
// new directive or mode cannot go without one.
TEST(DirectivesTable, OneRowForEachOfTheWorldsTable) {
  // Splits a table into rows of tab-separated cells, skipping blank lines and those starting with
  // '#'. getline gives no cell after a final tab, so a row with an empty last cell comes out one
  // cell short.
  auto rows = [](const std::string& text) {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> cells;
      std::istringstream l(line);
      for (std::string c; std::getline(l, c, '\t');) cells.push_back(c);
      out.push_back(cells);
    }
    return out;
  };
  std::ifstream f(SCANFW_CAPTURE_DIRECTIVES);
  std::ostringstream s;
  s << f.rdbuf();
  const auto mine = rows(s.str()), worlds = rows(capture::kWorldsTsv);
  // Stops the test before any indexing. If the directives file cannot be opened, its text is empty
  // and has no rows, so the failure shows here as a difference in size.
  ASSERT_EQ(mine.size(), worlds.size());
  EXPECT_EQ(mine[0], (std::vector<std::string>{"directive", "mode", "capture", "note"}));
  // Row 0 is the heading, checked above. The rows are compared by position, so both tables must
  // list their directives in the same order, not merely hold the same ones.
  for (size_t i = 1; i < mine.size(); ++i) {
    // An empty note at the end of a row leaves three cells, so this check catches it and also
    // guards the access to mine[i][3] below.
    ASSERT_EQ(mine[i].size(), 4u) << i;
    EXPECT_EQ(mine[i][0] + " " + mine[i][1], worlds[i][0] + " " + worlds[i][1]);
    EXPECT_TRUE(mine[i][2] == "yes" || mine[i][2] == "no") << mine[i][0];
    EXPECT_FALSE(mine[i][3].empty()) << mine[i][0];
  }
}

}  // namespace
