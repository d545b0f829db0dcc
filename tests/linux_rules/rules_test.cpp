// The Linux side's decisions, without a device or a terminal: the order discovery tries devices
// in, the interface the transfers use, the image's pieces, each step's bound, the message of each
// libusb result, the locale's language and character set, the console's conversion, the
// standard-error lines, the clock's milliseconds and the signals that end the run.
#include <gtest/gtest.h>
#include <libusb.h>
#include <signal.h>

#include <string>
#include <vector>

#include "messages/catalogue.h"
#include "posix/console_rules.h"
#include "posix/process_rules.h"
#include "stderr_lines.h"
#include "usb/usb_rules.h"

namespace {

using lnx::Endpoint;
using lnx::InterfaceSetting;
using lnx::ListedDevice;

// ---- Devices ----------------------------------------------------------------------------

TEST(DeviceOrder, HubsLeftOutThenByBusThenAddress) {
  // Listed as libusb might list them: root hubs, a hub between, devices out of order.
  const std::vector<ListedDevice> listed = {
      {2, 1, lnx::kClassHub}, {2, 5, 0},    {1, 7, 0},   {1, 1, lnx::kClassHub},
      {1, 3, 0xFF},           {1, 4, 0x09}, {2, 2, 0xEF}};
  // The expected values are indices into `listed`, not addresses: 4 is bus 1 address 3, 2 is bus 1
  // address 7, 6 is bus 2 address 2 and 1 is bus 2 address 5. Entries 0, 3 and 5 carry the hub
  // class and must not appear, wherever they stand in the list.
  EXPECT_EQ(lnx::OrderDevices(listed), (std::vector<size_t>{4, 2, 6, 1}));
}

// The list has address 12 ahead of 9, so an order that merely kept the listing within a bus would
// give {0, 1} and fail.
TEST(DeviceOrder, TwoMatchingScannersOnOneBusLowerAddressFirst) {
  const std::vector<ListedDevice> listed = {{3, 12, 0}, {3, 9, 0}};
  EXPECT_EQ(lnx::OrderDevices(listed), (std::vector<size_t>{1, 0}));
}

// Lists 3 x 127 = 381 devices in exactly the reverse of the wanted order. The cut to 256 therefore
// has to come after the sort: cutting first would keep buses 3 and 2 and just two devices of bus
// 1.
TEST(DeviceOrder, OnlyTheFirst256Names) {
  std::vector<ListedDevice> listed;
  for (int bus = 3; bus >= 1; --bus) {
    for (int address = 127; address >= 1; --address) {
      listed.push_back({static_cast<uint8_t>(bus), static_cast<uint8_t>(address), 0});
    }
  }
  const std::vector<size_t> order = lnx::OrderDevices(listed);
  // An ASSERT, not an EXPECT, because the lines below index `order[255]` and would read past the
  // end of a shorter result.
  ASSERT_EQ(order.size(), 256u);
  EXPECT_EQ(listed[order[0]].bus, 1);
  EXPECT_EQ(listed[order[0]].address, 1);
  // 127 on bus 1, 127 on bus 2, then the first two of bus 3.
  EXPECT_EQ(listed[order[255]].bus, 3);
  EXPECT_EQ(listed[order[255]].address, 2);
  // With nothing listed the result is an empty vector, not an error.
  EXPECT_TRUE(lnx::OrderDevices({}).empty());
}

// ---- The interface ----------------------------------------------------------------------

const Endpoint kBulkOut{0x01, 0x02};
// Bit 7 of the address gives the direction, set for IN, so 0x81 is endpoint 1 IN and 0x01 is
// endpoint 1 OUT. The second number is the transfer type: 1 isochronous, 2 bulk, 3 interrupt.
const Endpoint kBulkIn{0x81, 0x02};
const Endpoint kInterruptIn{0x83, 0x03};

// Builds one alternate setting of one interface. The endpoints keep the order given, which matters
// because the choice takes the first bulk endpoint of each direction.
InterfaceSetting Setting(uint8_t number, uint8_t alternate, uint8_t cls,
                         std::vector<Endpoint> endpoints) {
  InterfaceSetting s;
  s.number = number;
  s.alternate = alternate;
  s.interfaceClass = cls;
  s.endpoints = std::move(endpoints);
  return s;
}

// Each row is a device's settings in descriptor order and the one setting expected from them. A
// setting qualifies when its class is 0xFF or 0x06 and it has a bulk endpoint in both directions;
// the first that qualifies wins, and one that lacks a direction is skipped without ending the
// search.
TEST(InterfaceChoice, TheFirstVendorOrStillImageInterfaceWithBulkBothWays) {
  const struct {
    const char* what;
    // An entry is a setting, not an interface, so two entries may share a number: the "alternate
    // setting" row has interface 0 twice, first without endpoints and then with the bulk pair, and
    // expects alternate 1.
    std::vector<InterfaceSetting> settings;
    bool found;
    uint8_t number, alternate, out, in;
  } cases[] = {
      {"the usual scanner", {Setting(0, 0, 0xFF, {kBulkOut, kBulkIn})}, true, 0, 0, 0x01, 0x81},
      {"still image class",
       {Setting(0, 0, 0x06, {kBulkIn, kInterruptIn, kBulkOut})},
       true,
       0,
       0,
       0x01,
       0x81},
      {"not the first interface",
       {Setting(0, 0, 0x03, {kInterruptIn}), Setting(1, 0, 0x08, {kBulkOut, kBulkIn}),
        Setting(2, 0, 0xFF, {{0x02, 0x02}, {0x82, 0x02}})},
       true,
       2,
       0,
       0x02,
       0x82},
      {"a vendor interface without bulk IN is passed over",
       {Setting(0, 0, 0xFF, {kBulkOut, kInterruptIn}), Setting(1, 0, 0x06, {kBulkOut, kBulkIn})},
       true,
       1,
       0,
       0x01,
       0x81},
      {"the first endpoint of each direction",
       {Setting(0, 0, 0xFF, {{0x81, 0x02}, {0x84, 0x02}, {0x03, 0x02}, {0x01, 0x02}})},
       true,
       0,
       0,
       0x03,
       0x81},
      {"an alternate setting",
       {Setting(0, 0, 0xFF, {}), Setting(0, 1, 0xFF, {kBulkOut, kBulkIn})},
       true,
       0,
       1,
       0x01,
       0x81},
      {"isochronous and interrupt endpoints do not count",
       {Setting(0, 0, 0xFF, {{0x01, 0x01}, {0x81, 0x03}})},
       false,
       0,
       0,
       0,
       0},
      {"isochronous endpoints both ways do not count",
       {Setting(0, 0, 0xFF, {{0x01, 0x01}, {0x81, 0x01}})},
       false,
       0,
       0,
       0,
       0},
      {"other classes only", {Setting(0, 0, 0x08, {kBulkOut, kBulkIn})}, false, 0, 0, 0, 0},
      {"no interface at all", {}, false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const lnx::InterfaceChoice got = lnx::ChooseInterface(c.settings);
    EXPECT_EQ(got.found, c.found) << c.what;
    // The zeros in the rows that find nothing are fillers: what the other fields hold after a
    // failed choice is left open.
    if (!c.found) continue;
    EXPECT_EQ(got.number, c.number) << c.what;
    EXPECT_EQ(got.alternate, c.alternate) << c.what;
    EXPECT_EQ(got.bulkOut, c.out) << c.what;
    EXPECT_EQ(got.bulkIn, c.in) << c.what;
  }
}

TEST(InterfaceChoice, TheOutEndpointsPacketSizeWithoutItsTransactionBits) {
  // The OUT endpoint chosen is the second entry, 0x01, so its size of 64 must come back: neither
  // the 512 of the IN endpoint listed before it nor the 8 of the later OUT endpoint 0x02.
  InterfaceSetting s = Setting(0, 0, 0xFF, {{0x81, 0x02, 512}, {0x01, 0x02, 64}, {0x02, 0x02, 8}});
  EXPECT_EQ(lnx::ChooseInterface({s}).bulkOutPacket, 64);
  // The packet size is in bits 0 to 10, and bits 11 and 12 count the extra transactions per
  // microframe. 0x1400 is 0x1000 + 0x400: two extra transactions and a size of 0x400, which is
  // 1024. Used unmasked, it would be taken for a packet of 5120 bytes.
  s.endpoints[1].maxPacketSize = 0x1400;  // 1024 with two extra transactions marked
  EXPECT_EQ(lnx::ChooseInterface({s}).bulkOutPacket, 1024);
}

// ---- Transfers --------------------------------------------------------------------------

TEST(TransferBounds, CommandsAndRepliesSoonTheImageWithRoomToSpare) {
  using lnx::TransferStep;
  EXPECT_EQ(lnx::TransferTimeoutMs(TransferStep::kCommand), lnx::kCommandTransferTimeoutMs);
  EXPECT_EQ(lnx::TransferTimeoutMs(TransferStep::kReply), lnx::kReplyTransferTimeoutMs);
  EXPECT_EQ(lnx::TransferTimeoutMs(TransferStep::kImage), lnx::kImagePieceTimeoutMs);
  // A scanner that never answers is given up on within a few seconds...
  for (unsigned bound : {lnx::kCommandTransferTimeoutMs, lnx::kReplyTransferTimeoutMs}) {
    // Holds the two constants themselves to between 1 and 5 seconds, so changing either past that
    // range fails here even though the mapping above still matches.
    EXPECT_LE(bound, 5000u);
    EXPECT_GE(bound, 1000u);
  }
  // ...while a piece at full speed (12 Mbit/s: 0.7 s of raw bits for 1 MiB, nearer 1.1 s in
  // practice) is never cut short, even at half the practical rate, and so neither is the image.
  const double practicalSeconds = lnx::kImagePieceBytes * 8.0 / 12e6 * 1.6;
  // With a piece of 1048576 bytes the raw bits take 0.70 s, the practical figure is 1.12 s and
  // twice that is 2.24 s, so the bound on a piece may not go below about 2240 ms. Enlarging the
  // piece raises this floor in proportion.
  EXPECT_GE(lnx::kImagePieceTimeoutMs / 1000.0, 2 * practicalSeconds);
  // The image's bound is the piece bound times the number of pieces, rounded up: 8388608 bytes are
  // exactly 8 pieces, and a single byte more adds a ninth with its whole allowance.
  EXPECT_EQ(lnx::ImageTimeoutMs(8388608, lnx::kImagePieceBytes), 8u * lnx::kImagePieceTimeoutMs);
  EXPECT_EQ(lnx::ImageTimeoutMs(8388609, lnx::kImagePieceBytes), 9u * lnx::kImagePieceTimeoutMs);
  // The direction of each step, which also decides between the write and the read error message in
  // the TransferMessages cases.
  EXPECT_TRUE(lnx::StepWrites(TransferStep::kCommand));
  EXPECT_FALSE(lnx::StepWrites(TransferStep::kReply));
  EXPECT_TRUE(lnx::StepWrites(TransferStep::kImage));
}

TEST(ImagePieces, WellUnderTheKernelsBudgetAndWholePackets) {
  // usbfs_memory_mb is 16 MiB unless changed, for every program together.
  EXPECT_LE(lnx::kImagePieceBytes, 16u * 1024 * 1024 / 8);
  // A piece is cut down to a multiple of the endpoint's packet size, because a short packet in the
  // middle of the image would mark the end of a transfer to the device. For 1000 that is 1048
  // packets, 1048000 bytes; for 1023 it is 1025 packets, 1048575 bytes.
  const struct {
    uint16_t packet;
    uint32_t piece;
  } lengths[] = {
      {512, 1048576},   // high speed
      {64, 1048576},    // full speed
      {1024, 1048576},  // super speed
      {0, 1048576},     // no size given: the piece as it is
      {1000, 1048000},  // a size that does not divide it: whole packets only
      {1023, 1048575},
  };
  for (const auto& c : lengths) {
    EXPECT_EQ(lnx::ImagePieceLength(c.packet), c.piece) << c.packet;
    // A packet size of 0 means none was given, and taking the remainder by it would be undefined.
    // The check inside is on the table's own numbers, so a row added with a wrong expectation is
    // caught too.
    if (c.packet != 0) {
      EXPECT_EQ(c.piece % c.packet, 0u) << c.packet;
    }
  }
  // Division rounded up: 1048577 bytes need a second piece for their last byte, while 8388607
  // still need 8, the last one a byte short. An empty image has no pieces at all, not one empty
  // piece.
  const struct {
    uint32_t length;
    uint32_t pieces;
  } counts[] = {{0, 0}, {1, 1}, {1048576, 1}, {1048577, 2}, {8388608, 8}, {8388607, 8}};
  for (const auto& c : counts) {
    EXPECT_EQ(lnx::ImagePieces(c.length, lnx::kImagePieceBytes), c.pieces) << c.length;
  }
}

// The pieces as SendUsbData sends them: consecutive, whole pieces but the last, and the last
// ending at the image's end, for images that are not a whole number of pieces or of packets.
TEST(ImagePieces, TheListEndsWhereTheImageEnds) {
  const uint32_t kPiece = lnx::ImagePieceLength(512);
  // Only the piece length is held to whole packets, not the image: 513 bytes go as one piece of
  // 513, neither trimmed nor padded. In the last row a 32-bit `length + piece - 1` would wrap to
  // 0x7FFFFFFE and give no pieces, so the count has to be worked out without that sum.
  const struct {
    uint32_t length;
    uint32_t piece;
    std::vector<uint32_t> lengths;
  } cases[] = {
      {0, kPiece, {}},
      {1, kPiece, {1}},
      {511, kPiece, {511}},
      {513, kPiece, {513}},
      {kPiece, kPiece, {kPiece}},
      {kPiece + 1, kPiece, {kPiece, 1}},
      {2 * kPiece + 777, kPiece, {kPiece, kPiece, 777}},
      {8388607, kPiece, {kPiece, kPiece, kPiece, kPiece, kPiece, kPiece, kPiece, kPiece - 1}},
      {2500, 1000, {1000, 1000, 500}},  // a piece of whole packets that do not divide 1 MiB
      {0xFFFFFFFFu, 0x80000000u, {0x80000000u, 0x7FFFFFFFu}},  // no overflow at the top
  };
  for (const auto& c : cases) {
    const std::vector<lnx::ImagePiece> pieces = lnx::ImagePieceList(c.length, c.piece);
    std::vector<uint32_t> lengths;
    // Running end of the pieces seen so far. Each offset must equal it, which rules out gaps and
    // overlaps; being 64 bits wide, it shows a list that runs past the image's end instead of
    // wrapping round.
    uint64_t at = 0;
    for (const lnx::ImagePiece& p : pieces) {
      EXPECT_EQ(p.offset, at) << c.length;
      lengths.push_back(p.length);
      at += p.length;
    }
    EXPECT_EQ(lengths, c.lengths) << c.length;
    EXPECT_EQ(at, c.length) << c.length;
  }
}

// Maps the status of an asynchronous transfer to the error code a synchronous call would return,
// so that both can go through the same choice of message. A cancelled transfer has no code of its
// own and counts as an I/O error, like LIBUSB_TRANSFER_ERROR.
TEST(TransferStatus, AsLibusbsSynchronousCallsGiveIt) {
  const struct {
    int status;
    int error;
  } cases[] = {
      {LIBUSB_TRANSFER_COMPLETED, LIBUSB_SUCCESS},
      {LIBUSB_TRANSFER_TIMED_OUT, LIBUSB_ERROR_TIMEOUT},
      {LIBUSB_TRANSFER_STALL, LIBUSB_ERROR_PIPE},
      {LIBUSB_TRANSFER_OVERFLOW, LIBUSB_ERROR_OVERFLOW},
      {LIBUSB_TRANSFER_NO_DEVICE, LIBUSB_ERROR_NO_DEVICE},
      {LIBUSB_TRANSFER_ERROR, LIBUSB_ERROR_IO},
      {LIBUSB_TRANSFER_CANCELLED, LIBUSB_ERROR_IO},
  };
  for (const auto& c : cases) EXPECT_EQ(lnx::StatusError(c.status), c.error) << c.status;
}

// The status is judged before the byte count. Success with every byte moved is whole, and success
// with fewer is a size mismatch; a timeout has its own message whatever the step or the bytes
// moved; any other error here becomes the read message for a reply and the write message for a
// command or the image. The overflow row shows the order: all 32 bytes arrived, yet it is a read
// error.
TEST(TransferMessages, EachLibusbResultOfEachStep) {
  using lnx::TransferStep;
  // Shares the `int` result with the catalogue's message numbers, so its value must not be one of
  // theirs.
  const int kWhole = lnx::kTransferWhole;
  const struct {
    const char* what;
    TransferStep step;
    int status;
    int moved;
    uint32_t requested;
    int message;
  } cases[] = {
      {"a whole command", TransferStep::kCommand, LIBUSB_SUCCESS, 16, 16, kWhole},
      {"a whole reply", TransferStep::kReply, LIBUSB_SUCCESS, 32, 32, kWhole},
      {"the whole image", TransferStep::kImage, LIBUSB_SUCCESS, 8388608, 8388608, kWhole},
      {"a zero-length image", TransferStep::kImage, LIBUSB_SUCCESS, 0, 0, kWhole},
      {"a short reply", TransferStep::kReply, LIBUSB_SUCCESS, 20, 32, kMsgSizeMismatch},
      {"a command not taken", TransferStep::kCommand, LIBUSB_SUCCESS, 0, 16, kMsgSizeMismatch},
      {"a short image", TransferStep::kImage, LIBUSB_SUCCESS, 4096, 8388608, kMsgSizeMismatch},
      {"a command's bound", TransferStep::kCommand, LIBUSB_ERROR_TIMEOUT, 0, 16, kMsgUsbTimeout},
      {"a reply's bound", TransferStep::kReply, LIBUSB_ERROR_TIMEOUT, 0, 32, kMsgUsbTimeout},
      {"the image's bound, part moved", TransferStep::kImage, LIBUSB_ERROR_TIMEOUT, 4096, 8388608,
       kMsgUsbTimeout},
      {"a stalled command", TransferStep::kCommand, LIBUSB_ERROR_PIPE, 0, 16, kMsgWriteError},
      {"a stalled image", TransferStep::kImage, LIBUSB_ERROR_PIPE, 0, 8388608, kMsgWriteError},
      {"a stalled reply", TransferStep::kReply, LIBUSB_ERROR_PIPE, 0, 32, kMsgReadError},
      {"an I/O error writing", TransferStep::kCommand, LIBUSB_ERROR_IO, 0, 16, kMsgWriteError},
      {"an I/O error reading", TransferStep::kReply, LIBUSB_ERROR_IO, 0, 32, kMsgReadError},
      {"a gone device", TransferStep::kReply, LIBUSB_ERROR_NO_DEVICE, 0, 32, kMsgReadError},
      {"an overflow", TransferStep::kReply, LIBUSB_ERROR_OVERFLOW, 32, 32, kMsgReadError},
      {"claim refused: busy", TransferStep::kCommand, LIBUSB_ERROR_BUSY, 0, 16, kMsgWriteError},
      {"claim refused: no interface", TransferStep::kImage, LIBUSB_ERROR_NOT_FOUND, 0, 16,
       kMsgWriteError},
      {"claim refused: access", TransferStep::kCommand, LIBUSB_ERROR_ACCESS, 0, 16, kMsgWriteError},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lnx::TransferMessage(c.step, c.status, c.moved, c.requested), c.message) << c.what;
  }
}

// ---- Language and character set ---------------------------------------------------------

// Stands in for the machine's installed locales: only a few are installed here.
std::string FakeInstalled(const std::string& name) {
  // Answers for a locale name that has no codeset of its own; an empty answer means the locale is
  // not installed.
  if (name == "zh_HK") return "BIG5-HKSCS";
  if (name == "en_US") return "ISO-8859-1";
  if (name == "zh_TW") return "BIG5";
  return "";
}

// A machine with no locales at all, for showing which answers come from the name alone.
std::string NoneInstalled(const std::string&) { return ""; }

// The texts the codeset must hold: a few of the catalogue's, as Big5 (code page 950).
const std::vector<std::string> kChinese = {
    "\xB3\x5D\xB3\xC6\xB5\x6F\xB2\x7B!!\n",                         // 設備發現!!
    "\xA5\x5B\xB8\xFC\xA9\x54\xA5\xF3\xA1\x5D\xAC\x64\xA7\xE4\xB8"  // 加載固件（查找
    "\xEA\xB7\xBD\xA1\x5E\xBF\xF9\xBB\x7E!!\n",                     // 資源）錯誤!!
    "\xB6\xB4\xC5\xE9\xA4\xC9\xAF\xC5\xA1\x41\xBD\xD0\xB5\x79\xAD\xD4...\n",  // 韌體升級，請稍候
};

// Two separate lookups share LC_ALL and LANG: the language comes from LC_ALL, LC_MESSAGES, LANG
// and the codeset from LC_ALL, LC_CTYPE, LANG, the first one set winning. Chinese needs both a
// zh_TW locale and a codeset that holds the texts of `kChinese`; otherwise it is English. With
// LC_CTYPE "C" and LANG "zh_TW.UTF-8" the language asked for is Chinese but the codeset is ASCII,
// so the result is 0x0409.
TEST(Locale, LanguageAndCharacterSetFromTheVariables) {
  const struct {
    const char* what;
    // A null pointer is a variable that is not set; an empty string must be treated the same and
    // fall through to the next variable.
    const char* lcAll;
    const char* lcMessages;
    const char* lcCtype;
    const char* lang;
    uint16_t language;
    // Compared with its spelling: a codeset named in the variable comes back as written there,
    // "utf8" or "Big5", and even an unknown one such as "NOSUCHSET" is reported although the
    // language falls back to English.
    const char* codeset;
  } cases[] = {
      {"LANG alone, UTF-8", nullptr, nullptr, nullptr, "zh_TW.UTF-8", 0x0404, "UTF-8"},
      {"Big5", nullptr, nullptr, nullptr, "zh_TW.Big5", 0x0404, "Big5"},
      {"bare zh_TW is Big5", nullptr, nullptr, nullptr, "zh_TW", 0x0404, "BIG5"},
      {"a modifier", nullptr, nullptr, nullptr, "zh_TW.UTF-8@radical", 0x0404, "UTF-8"},
      {"a modifier without a codeset", nullptr, nullptr, nullptr, "zh_TW@radical", 0x0404, "BIG5"},
      {"utf8 spelt the glibc way", nullptr, nullptr, nullptr, "zh_TW.utf8", 0x0404, "utf8"},
      {"LC_ALL first", "en_US.UTF-8", "zh_TW.UTF-8", "zh_TW.UTF-8", "zh_TW.UTF-8", 0x0409, "UTF-8"},
      {"LC_ALL over LC_CTYPE too", "zh_TW.UTF-8", nullptr, "C", "C", 0x0404, "UTF-8"},
      {"an empty LC_ALL counts as unset", "", "zh_TW.UTF-8", "zh_TW.UTF-8", nullptr, 0x0404,
       "UTF-8"},
      {"LC_MESSAGES before LANG", nullptr, "zh_TW.UTF-8", nullptr, "en_US.UTF-8", 0x0404, "UTF-8"},
      {"LC_MESSAGES says English", nullptr, "en_GB.UTF-8", nullptr, "zh_TW.UTF-8", 0x0409, "UTF-8"},
      {"an ASCII LC_CTYPE cannot hold Chinese", nullptr, nullptr, "C", "zh_TW.UTF-8", 0x0409,
       "ANSI_X3.4-1968"},
      {"POSIX", nullptr, nullptr, nullptr, "POSIX", 0x0409, "ANSI_X3.4-1968"},
      {"nothing set", nullptr, nullptr, nullptr, nullptr, 0x0409, "ANSI_X3.4-1968"},
      {"Latin-1 cannot hold Chinese", nullptr, nullptr, "en_US.ISO-8859-1", "zh_TW.UTF-8", 0x0409,
       "ISO-8859-1"},
      {"an installed bare locale's codeset", nullptr, "zh_TW.UTF-8", "zh_HK", nullptr, 0x0404,
       "BIG5-HKSCS"},
      {"installed en_US is Latin-1", nullptr, "zh_TW.UTF-8", "en_US", nullptr, 0x0409,
       "ISO-8859-1"},
      {"a bare locale not installed is ASCII", nullptr, "zh_TW.UTF-8", "de_DE", nullptr, 0x0409,
       "ANSI_X3.4-1968"},
      {"GB18030 holds them", nullptr, nullptr, nullptr, "zh_TW.GB18030", 0x0404, "GB18030"},
      {"a codeset iconv does not know", nullptr, nullptr, nullptr, "zh_TW.NOSUCHSET", 0x0409,
       "NOSUCHSET"},
      {"other Chinese locales are English", nullptr, nullptr, nullptr, "zh_CN.UTF-8", 0x0409,
       "UTF-8"},
      {"Hong Kong is English", nullptr, nullptr, nullptr, "zh_HK.UTF-8", 0x0409, "UTF-8"},
      {"a Taiwanese locale of another language", nullptr, nullptr, nullptr, "nan_TW.UTF-8", 0x0409,
       "UTF-8"},
      {"no territory", nullptr, nullptr, nullptr, "zh.UTF-8", 0x0409, "UTF-8"},
  };
  for (const auto& c : cases) {
    // The zh_HK row takes its two answers from different variables: LC_MESSAGES gives Chinese,
    // while the bare LC_CTYPE is looked up in `FakeInstalled` and gives BIG5-HKSCS.
    const lnx::ConsoleChoice got =
        lnx::ChooseConsole(c.lcAll, c.lcMessages, c.lcCtype, c.lang, kChinese, FakeInstalled);
    EXPECT_EQ(got.language, c.language) << c.what;
    EXPECT_EQ(got.codeset, c.codeset) << c.what;
  }
}

TEST(Locale, ANamedLocaleNeedNotBeInstalled) {
  // Nothing installed: the name alone gives the language and the codeset.
  EXPECT_EQ(lnx::ChooseConsole(nullptr, nullptr, nullptr, "zh_TW.UTF-8", kChinese, NoneInstalled)
                .language,
            0x0404);
  // A bare zh_TW is Big5 even when the lookup finds nothing, unlike other bare names, which then
  // count as ASCII (the de_DE row above). `FakeInstalled` also answers BIG5 for zh_TW, so the
  // table alone could not tell the two sources apart.
  const lnx::ConsoleChoice bare =
      lnx::ChooseConsole(nullptr, nullptr, nullptr, "zh_TW", kChinese, NoneInstalled);
  EXPECT_EQ(bare.language, 0x0404);
  EXPECT_EQ(bare.codeset, "BIG5");
}

// Case and hyphens do not count, and CP950 is taken as another name for Big5. BIG5-HKSCS has to
// stay distinct, since it holds characters that plain Big5 does not.
TEST(Locale, CodesetNamesAsIconvComparesThem) {
  EXPECT_TRUE(lnx::SameCodeset("UTF-8", "utf8"));
  EXPECT_TRUE(lnx::SameCodeset("Big5", "BIG-5"));
  EXPECT_TRUE(lnx::SameCodeset("CP950", "big5"));
  EXPECT_FALSE(lnx::SameCodeset("BIG5", "BIG5-HKSCS"));
}

// ---- The console's conversion -----------------------------------------------------------

// 設備發現!!\n and 結束 程序...\n as Big5, and as UTF-8.
const char kBig5[] = "\xB3\x5D\xB3\xC6\xB5\x6F\xB2\x7B!!\n\xB5\xB2\xA7\xF4 \xB5\x7B\xA7\xC7...\n";
// The same text as `kBig5`, character for character. The literal relies on this source being saved
// and compiled as UTF-8.
const char kUtf8[] = "設備發現!!\n結束 程序...\n";

TEST(ConsoleConversion, ACharacterSplitAcrossWritesComesOutWhole) {
  const std::string big5 = kBig5;
  // Every place a write can end, the middle of each two-byte character included.
  for (size_t cut = 0; cut <= big5.size(); ++cut) {
    // A fresh converter for each cut, so that a byte held back in one round cannot leak into the
    // next.
    lnx::StreamConverter converter;
    ASSERT_TRUE(converter.Open("UTF-8", lnx::kConsoleSourceCodeset));
    std::string first;
    std::string second;
    converter.Feed(big5.data(), cut, &first);
    converter.Feed(big5.data() + cut, big5.size() - cut, &second);
    EXPECT_EQ(first + second, kUtf8) << "cut at " << cut;
    // What each write hands on is whole UTF-8: nothing of a character is left for the next.
    EXPECT_EQ(std::string(kUtf8).substr(0, first.size()), first) << "cut at " << cut;
    // After the whole text has been fed nothing may stay held, or its last character would never
    // reach the terminal.
    EXPECT_EQ(converter.Pending(), 0u);
  }
}

TEST(ConsoleConversion, AHeldLeadByteWaitsForItsTrailByte) {
  lnx::StreamConverter converter;
  ASSERT_TRUE(converter.Open("UTF-8", lnx::kConsoleSourceCodeset));
  std::string out;
  converter.Feed("\xB3", 1, &out);
  EXPECT_EQ(out, "");
  // The held byte is counted instead of being shown or dropped, so a caller can tell that the
  // output is still incomplete.
  EXPECT_EQ(converter.Pending(), 1u);
  converter.Feed("\x5D", 1, &out);
  EXPECT_EQ(out, "設");
}

TEST(ConsoleConversion, Big5TerminalsGetTheBytesUnchanged) {
  for (const char* codeset : {"BIG5", "Big5", "CP950", "big-5"}) {
    lnx::StreamConverter converter;
    // FALSE here means that no conversion is needed, not that the converter is unusable: `Feed`
    // then copies its input through. The spellings match those that `SameCodeset` treats as one.
    EXPECT_FALSE(converter.Open(codeset, lnx::kConsoleSourceCodeset)) << codeset;
    std::string out;
    converter.Feed(kBig5, 3, &out);
    // `sizeof` counts the closing NUL, so the rest of the text is 25 - 3 - 1 = 21 bytes. The split
    // after 3 bytes falls inside the second character, which must still come out whole when
    // nothing is converted.
    converter.Feed(kBig5 + 3, sizeof kBig5 - 4, &out);
    EXPECT_EQ(out, kBig5) << codeset;
  }
}

TEST(ConsoleConversion, ABytePastTheCodePageIsMarkedNotDropped) {
  lnx::StreamConverter converter;
  ASSERT_TRUE(converter.Open("UTF-8", lnx::kConsoleSourceCodeset));
  std::string out;
  // 0xFF starts no character of the code page. What becomes of the 0x01 after it, and how many
  // marks appear, is left open; what counts is that the text before it survives, a "?" shows the
  // loss, and conversion picks up again in time for "Z".
  converter.Feed("A\xFF\x01Z\n", 5, &out);
  EXPECT_EQ(out.front(), 'A');
  EXPECT_NE(out.find('?'), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 2), "Z\n");
}

// ---- Problem lines ----------------------------------------------------------------------

TEST(ProblemLines, OneLineEachThatABig5TerminalCanShow) {
  using lnx::TransferStep;
  const lnx::ProblemLine lines[] = {
      lnx::PermissionDeniedLine(1, 4),
      lnx::OpenFailedLine(1, 4, "LIBUSB_ERROR_IO"),
      lnx::ScannerBusyLine(),
      lnx::DetachFailedLine("LIBUSB_ERROR_NOT_SUPPORTED"),
      lnx::NoInterfaceLine(),
      lnx::ClaimFailedLine("LIBUSB_ERROR_IO"),
      lnx::TransferFailedLine(TransferStep::kCommand, 0x01, "LIBUSB_ERROR_IO"),
      lnx::TransferFailedLine(TransferStep::kReply, 0x81, "LIBUSB_ERROR_TIMEOUT"),
      lnx::TransferFailedLine(TransferStep::kImage, 0x02, "LIBUSB_ERROR_PIPE"),
  };
  // The checks after this loop pick lines by their index in the array, so a new line belongs at
  // its end or those indices must move with it.
  for (const lnx::ProblemLine& line : lines) {
    EXPECT_EQ(line.english.find('\n'), std::string::npos) << line.english;
    EXPECT_EQ(line.chinese.find('\n'), std::string::npos) << line.chinese;
    // `rfind` with position 0 can match only at the start, which makes this a test for the prefix.
    // It applies to the English text alone, as the Chinese one has a full-width colon after the
    // name.
    EXPECT_EQ(line.english.rfind("scanfw: ", 0), 0u) << line.english;
    // The texts are kept as UTF-8, and each must convert to Big5 without loss, or a Big5 terminal
    // could not show the line.
    EXPECT_TRUE(lnx::CodesetHolds("BIG5", "UTF-8", {line.chinese})) << line.chinese;
  }
  EXPECT_NE(lines[0].english.find("sudo"), std::string::npos);
  // Bus 1 and address 4 are padded to three digits, the way the device nodes under /dev/bus/usb
  // are named, so the user can match the line to a node.
  EXPECT_NE(lines[0].english.find("bus 001 device 004"), std::string::npos);
  EXPECT_NE(lines[0].chinese.find("匯流排 001，裝置 004"), std::string::npos);
  EXPECT_NE(lines[1].english.find("LIBUSB_ERROR_IO"), std::string::npos);
  // A failed transfer names its step, its endpoint and libusb's error, in both languages.
  EXPECT_EQ(lines[8].english,
            "scanfw: sending the firmware image to endpoint 0x02 failed: LIBUSB_ERROR_PIPE");
  EXPECT_EQ(lines[8].chinese, "scanfw：向端點 0x02 傳送韌體映像失敗：LIBUSB_ERROR_PIPE");
  EXPECT_EQ(lines[7].english,
            "scanfw: reading the reply from endpoint 0x81 failed: LIBUSB_ERROR_TIMEOUT");
  EXPECT_EQ(lines[6].english,
            "scanfw: sending the command to endpoint 0x01 failed: LIBUSB_ERROR_IO");
}

// ---- The clock and the signals ----------------------------------------------------------

TEST(Clock, MillisecondsOfTheMonotonicClock) {
  // The tick is seconds times 1000 plus whole milliseconds, rounded down and kept to 32 bits:
  // 999999 ns give 0. Past the wrap, 4294968 s are 4294968000 ms, and less 4294967296 that leaves
  // 704.
  const struct {
    const char* what;
    time_t sec;
    long nsec;
    uint32_t tick;
  } cases[] = {
      {"the start", 0, 0, 0},
      {"a second", 1, 0, 1000},
      {"just under a millisecond", 0, 999999, 0},
      {"a millisecond", 0, 1000000, 1},
      {"just under a second", 0, 999999999, 999},
      {"a day and a bit", 86400, 500000000, 86400500},
      // 2^32 ms is 4294967.296 s: the tick starts again from 0 there, as the core expects.
      {"the last tick before the wrap", 4294967, 295000000, 4294967295u},
      {"the wrap", 4294967, 296000000, 0},
      {"past the wrap", 4294968, 0, 704},
  };
  for (const auto& c : cases) {
    timespec t;
    t.tv_sec = c.sec;
    t.tv_nsec = c.nsec;
    EXPECT_EQ(lnx::TickOf(t), c.tick) << c.what;
  }
}

// `tv_nsec` has to stay below 1000000000, or the system's timed waits refuse the deadline with
// EINVAL. From 10.25 s, 750 ms bring the nanoseconds to exactly 1000000000, which must become 11 s
// and 0 ns. The last row uses the longest pause, where multiplying all the milliseconds by 1000000
// in 32 bits would overflow.
TEST(Clock, APausesDeadlineKeepsItsNanosecondsBelowASecond) {
  const struct {
    time_t sec;
    long nsec;
    uint32_t ms;
    time_t deadlineSec;
    long deadlineNsec;
  } cases[] = {
      {10, 0, 0, 10, 0},
      {10, 0, 6000, 16, 0},
      {10, 250000000, 750, 11, 0},  // exactly a whole second: the next second's start
      {10, 250000001, 750, 11, 1},
      {10, 999999999, 1, 11, 999999},
      {10, 100, 1999, 11, 999000100},
      {0, 0, 4294967295u, 4294967, 295000000},
  };
  for (const auto& c : cases) {
    timespec now;
    now.tv_sec = c.sec;
    now.tv_nsec = c.nsec;
    const timespec d = lnx::DeadlineAfter(now, c.ms);
    EXPECT_EQ(d.tv_sec, c.deadlineSec) << c.sec << "." << c.nsec << " + " << c.ms;
    EXPECT_EQ(d.tv_nsec, c.deadlineNsec) << c.sec << "." << c.nsec << " + " << c.ms;
  }
}

bool NoneIgnored(int) { return false; }
bool HangupIgnored(int s) { return s == SIGHUP; }
bool AllIgnored(int) { return true; }

TEST(EndingSignals, EachTakenUnlessIgnoredAtStart) {
  const struct {
    const char* what;
    bool (*ignored)(int);
    std::vector<int> taken;
  } cases[] = {
      {"Ctrl+C, Ctrl+\\, a kill, the terminal closed",
       NoneIgnored,
       {SIGINT, SIGQUIT, SIGTERM, SIGHUP}},
      {"under nohup the hang-up stays ignored", HangupIgnored, {SIGINT, SIGQUIT, SIGTERM}},
      {"all ignored: no thread", AllIgnored, {}},
  };
  // The vectors are compared in order, so the sequence of the signals is fixed as well as their
  // choice. `nohup` works by starting a program with SIGHUP ignored; taking that signal over
  // regardless would let a closed terminal end the run after all.
  for (const auto& c : cases) EXPECT_EQ(lnx::SignalsTaken(c.ignored), c.taken) << c.what;
}

}  // namespace
