// The Linux machine's mappings, without a device: which USB device each still-image name stands
// for, the interface the transfers use, the transfer bounds and results as the program sees
// them, the locale's language and character set, the console's conversion and the problem lines.
#include "platform/linux/mappings.h"

#include <gtest/gtest.h>
#include <libusb.h>
#include <signal.h>

#include <string>
#include <vector>

#include "platform/device_names.h"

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
  // The result holds indices into the input, not addresses. Entries 0, 3 and 5 drop out as hubs,
  // the last of them given by its raw class 0x09. Bus 1 then gives 3 and 7 (entries 4 and 2), and
  // bus 2 gives 2 and 5 (entries 6 and 1).
  EXPECT_EQ(lnx::OrderDevices(listed), (std::vector<size_t>{4, 2, 6, 1}));
}

TEST(DeviceOrder, TwoMatchingScannersOnOneBusLowerAddressFirst) {
  const std::vector<ListedDevice> listed = {{3, 12, 0}, {3, 9, 0}};
  // Entry 1 has address 9 and entry 0 has address 12, so the listing order is reversed.
  EXPECT_EQ(lnx::OrderDevices(listed), (std::vector<size_t>{1, 0}));
}

TEST(DeviceOrder, OnlyTheFirst256Names) {
  std::vector<ListedDevice> listed;
  // Filled backwards, 3 * 127 = 381 devices, so that sorting must come before the cut to 256.
  // Cutting first would keep just addresses 127 and 126 of bus 1, and order[0] would then be
  // address 126 instead of 1.
  for (int bus = 3; bus >= 1; --bus) {
    for (int address = 127; address >= 1; --address) {
      listed.push_back({static_cast<uint8_t>(bus), static_cast<uint8_t>(address), 0});
    }
  }
  const std::vector<size_t> order = lnx::OrderDevices(listed);
  // An assertion that stops the test, because order[255] below would be read out of bounds if the
  // list were shorter.
  ASSERT_EQ(order.size(), 256u);
  EXPECT_EQ(listed[order[0]].bus, 1);
  EXPECT_EQ(listed[order[0]].address, 1);
  // 127 on bus 1, 127 on bus 2, then the first two of bus 3.
  EXPECT_EQ(listed[order[255]].bus, 3);
  EXPECT_EQ(listed[order[255]].address, 2);
  EXPECT_TRUE(lnx::OrderDevices({}).empty());
}

// A number of -1 means the name is refused. The digits must be the plain decimal form of 0 to 255,
// the same 256 places that OrderDevices fills: a leading zero, a sign, a trailing character or no
// digits at all is refused, and so is the prefix in capitals. The eleven-digit number does not fit
// an int, so it must be refused and not wrap round to some accepted value.
TEST(DeviceNames, OnlyTheNamesTheDriverMakes) {
  const struct {
    const char* name;
    int number;
  } cases[] = {
      {"\\\\.\\usbscan0", 0},
      {"\\\\.\\usbscan7", 7},
      {"\\\\.\\usbscan255", 255},
      {"\\\\.\\usbscan256", -1},
      {"\\\\.\\usbscan07", -1},
      {"\\\\.\\usbscan", -1},
      {"\\\\.\\usbscan-1", -1},
      {"\\\\.\\usbscan1x", -1},
      {"\\\\.\\USBSCAN1", -1},
      {"/dev/bus/usb/001/002", -1},
      {"\\\\.\\usbscan99999999999", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(StillImageDeviceNumber(c.name), c.number) << c.name;
  // A null name is answered like a foreign one and must not be read.
  EXPECT_EQ(StillImageDeviceNumber(nullptr), -1);
}

// ---- The interface ----------------------------------------------------------------------

const Endpoint kBulkOut{0x01, 0x02};
// The first value is the endpoint address, where bit 7 set means IN, so 0x81 is endpoint 1 towards
// the host. The second is the transfer type: 1 isochronous, 2 bulk, 3 interrupt.
const Endpoint kBulkIn{0x81, 0x02};
const Endpoint kInterruptIn{0x83, 0x03};

InterfaceSetting Setting(uint8_t number, uint8_t alternate, uint8_t cls,
                         std::vector<Endpoint> endpoints) {
  InterfaceSetting s;
  s.number = number;
  s.alternate = alternate;
  s.interfaceClass = cls;
  // The vector was passed by value, so moving from it empties nothing of the caller's.
  s.endpoints = std::move(endpoints);
  return s;
}

// Class and endpoints must both fit: the mass-storage interface (0x08) has a bulk pair and is
// still passed over. Within a setting the listing order decides, not the lowest address: from
// 0x81, 0x84, 0x03, 0x01 the choice is OUT 0x03 and IN 0x81.
TEST(InterfaceChoice, TheFirstVendorOrStillImageInterfaceWithBulkBothWays) {
  const struct {
    const char* what;
    // One entry per alternate setting, so an interface number may occur twice. In the
    // alternate-setting row, setting 0 of interface 0 has no endpoints and setting 1 is chosen.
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
      {"other classes only", {Setting(0, 0, 0x08, {kBulkOut, kBulkIn})}, false, 0, 0, 0, 0},
      {"no interface at all", {}, false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const lnx::InterfaceChoice got = lnx::ChooseInterface(c.settings);
    EXPECT_EQ(got.found, c.found) << c.what;
    // The zeros in the rows without a match are fillers. Interface 0 is a valid choice, so callers
    // have to look at `found` before using the numbers.
    if (!c.found) continue;
    EXPECT_EQ(got.number, c.number) << c.what;
    EXPECT_EQ(got.alternate, c.alternate) << c.what;
    EXPECT_EQ(got.bulkOut, c.out) << c.what;
    EXPECT_EQ(got.bulkIn, c.in) << c.what;
  }
}

// ---- Transfers --------------------------------------------------------------------------

TEST(TransferBounds, CommandsAndRepliesSoonTheImageWithRoomToSpare) {
  // The bound is picked by the length of the transfer alone. These cases pin the small sizes and
  // the full 8 MiB image; they leave open at which length between them the longer bound begins.
  EXPECT_EQ(lnx::TransferTimeoutMs(16), lnx::kExchangeTransferTimeoutMs);
  EXPECT_EQ(lnx::TransferTimeoutMs(32), lnx::kExchangeTransferTimeoutMs);
  EXPECT_EQ(lnx::TransferTimeoutMs(0), lnx::kExchangeTransferTimeoutMs);
  EXPECT_EQ(lnx::TransferTimeoutMs(8388608), lnx::kImageTransferTimeoutMs);
  // A scanner that never answers is given up on within a few seconds...
  EXPECT_LE(lnx::kExchangeTransferTimeoutMs, 5000u);
  // The lower limit keeps the bound from being tightened until a slow but working scanner is given
  // up on.
  EXPECT_GE(lnx::kExchangeTransferTimeoutMs, 1000u);
  // ...while 8 MiB at full speed (12 Mbit/s: 5.6 s of raw bits, nearer 9 s in practice) is
  // never cut short, even at half the practical rate.
  const double practicalSeconds = 8388608.0 * 8 / 12e6 * 1.6;
  // In numbers: 67108864 bits at 12 Mbit/s take 5.59 s, times 1.6 is 8.95 s, and doubled 17.9 s,
  // so an image bound below about 17,900 ms fails here.
  EXPECT_GE(lnx::kImageTransferTimeoutMs / 1000.0, 2 * practicalSeconds);
}

// Three kinds of ending. Success gives TRUE, the moved count and the event set, even for a short
// or zero count. A time-out also gives TRUE with what was moved, but leaves the event unset; with
// nothing moved, that flag alone tells it from a successful empty transfer. Any other status
// listed gives FALSE and a count of 0, even for the overflow that moved 32 bytes.
TEST(TransferResults, LibusbResultsAsTheProgramSeesThem) {
  const struct {
    const char* what;
    int status;
    int moved;
    DWORD requested;
    BOOL result;
    DWORD count;
    bool eventSet;
  } cases[] = {
      {"the whole count", LIBUSB_SUCCESS, 16, 16, TRUE, 16, true},
      {"the whole image", LIBUSB_SUCCESS, 8388608, 8388608, TRUE, 8388608, true},
      {"a short count", LIBUSB_SUCCESS, 20, 32, TRUE, 20, true},
      {"nothing moved", LIBUSB_SUCCESS, 0, 16, TRUE, 0, true},
      {"a zero-length write", LIBUSB_SUCCESS, 0, 0, TRUE, 0, true},
      {"time-out, nothing moved", LIBUSB_ERROR_TIMEOUT, 0, 32, TRUE, 0, false},
      {"time-out, part moved", LIBUSB_ERROR_TIMEOUT, 4096, 8388608, TRUE, 4096, false},
      {"stall", LIBUSB_ERROR_PIPE, 0, 16, FALSE, 0, false},
      {"I/O error", LIBUSB_ERROR_IO, 0, 16, FALSE, 0, false},
      {"no device", LIBUSB_ERROR_NO_DEVICE, 0, 16, FALSE, 0, false},
      {"overflow", LIBUSB_ERROR_OVERFLOW, 32, 32, FALSE, 0, false},
      {"claim refused: busy", LIBUSB_ERROR_BUSY, 0, 16, FALSE, 0, false},
      {"claim refused: no interface", LIBUSB_ERROR_NOT_FOUND, 0, 16, FALSE, 0, false},
      {"claim refused: access", LIBUSB_ERROR_ACCESS, 0, 16, FALSE, 0, false},
  };
  for (const auto& c : cases) {
    const lnx::TransferOutcome o = lnx::MapTransfer(c.status, c.moved, c.requested);
    EXPECT_EQ(o.result, c.result) << c.what;
    EXPECT_EQ(o.count, c.count) << c.what;
    EXPECT_EQ(o.eventSet, c.eventSet) << c.what;
    if (!c.result) {
      // Which error code a failure carries is left open; it just must not read as success.
      EXPECT_NE(o.error, ERROR_SUCCESS) << c.what;
    }
  }
}

// ---- Language and character set ---------------------------------------------------------

// Stands in for the machine's installed locales: only a few are installed here.
std::string FakeInstalled(const std::string& name) {
  // The answer is the codeset of an installed bare locale name. de_DE is not listed here, and its
  // row below therefore ends up with ASCII.
  if (name == "zh_HK") return "BIG5-HKSCS";
  if (name == "en_US") return "ISO-8859-1";
  if (name == "zh_TW") return "BIG5";
  return "";
}

// A machine with no locales installed, to show which results depend on the name alone.
std::string NoneInstalled(const std::string&) { return ""; }

// The texts the codeset must hold: a few of the catalogue's, as Big5 (code page 950).
const std::vector<std::string> kChinese = {
    "\xB3\x5D\xB3\xC6\xB5\x6F\xB2\x7B!!\n",                         // 設備發現!!
    "\xA5\x5B\xB8\xFC\xA9\x54\xA5\xF3\xA1\x5D\xAC\x64\xA7\xE4\xB8"  // 加載固件（查找
    "\xEA\xB7\xBD\xA1\x5E\xBF\xF9\xBB\x7E!!\n",                     // 資源）錯誤!!
    "\xB6\xB4\xC5\xE9\xA4\xC9\xAF\xC5\xA1\x41\xBD\xD0\xB5\x79\xAD\xD4...\n",  // 韌體升級，請稍候
};

// Two separate lookups are at work. The language comes from LC_ALL, then LC_MESSAGES, then LANG;
// the codeset from LC_ALL, then LC_CTYPE, then LANG. Chinese is chosen when the language lookup
// names zh_TW and the codeset can also hold the sample texts. With LANG zh_TW.UTF-8 and LC_CTYPE
// C, the codeset is ASCII and the language falls back to English.
TEST(Locale, LanguageAndCharacterSetFromTheVariables) {
  const struct {
    const char* what;
    const char* lcAll;
    const char* lcMessages;
    const char* lcCtype;
    const char* lang;
    // Windows language identifiers: 0x0404 is Chinese (Taiwan), 0x0409 is US English, which en_GB
    // gets as well.
    LANGID language;
    // The spelling of the variable is kept, so "utf8" stays "utf8"; compare codesets through
    // SameCodeset, not as plain strings.
    const char* codeset;
  } cases[] = {
      {"LANG alone, UTF-8", nullptr, nullptr, nullptr, "zh_TW.UTF-8", 0x0404, "UTF-8"},
      {"Big5", nullptr, nullptr, nullptr, "zh_TW.Big5", 0x0404, "Big5"},
      {"bare zh_TW is Big5", nullptr, nullptr, nullptr, "zh_TW", 0x0404, "BIG5"},
      {"a modifier", nullptr, nullptr, nullptr, "zh_TW.UTF-8@radical", 0x0404, "UTF-8"},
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
  const lnx::ConsoleChoice bare =
      lnx::ChooseConsole(nullptr, nullptr, nullptr, "zh_TW", kChinese, NoneInstalled);
  EXPECT_EQ(bare.language, 0x0404);
  // The lookup has nothing to offer here, so BIG5 for a bare zh_TW has to come from the name
  // itself, unlike de_DE above.
  EXPECT_EQ(bare.codeset, "BIG5");
}

// Case and hyphens do not count, and CP950 is taken as another name for Big5. BIG5-HKSCS stays
// apart, since it holds characters that plain Big5 lacks.
TEST(Locale, CodesetNamesAsIconvComparesThem) {
  EXPECT_TRUE(lnx::SameCodeset("UTF-8", "utf8"));
  EXPECT_TRUE(lnx::SameCodeset("Big5", "BIG-5"));
  EXPECT_TRUE(lnx::SameCodeset("CP950", "big5"));
  EXPECT_FALSE(lnx::SameCodeset("BIG5", "BIG5-HKSCS"));
}

// ---- The console's conversion -----------------------------------------------------------

// 設備發現!!\n and 結束 程序...\n as Big5, and as UTF-8.
const char kBig5[] = "\xB3\x5D\xB3\xC6\xB5\x6F\xB2\x7B!!\n\xB5\xB2\xA7\xF4 \xB5\x7B\xA7\xC7...\n";
// The same text as kBig5: its eight Chinese characters take two bytes each there and three each
// here, so 24 bytes become 32.
const char kUtf8[] = "設備發現!!\n結束 程序...\n";

TEST(ConsoleConversion, ACharacterSplitAcrossWritesComesOutWhole) {
  const std::string big5 = kBig5;
  // Every place a write can end, the middle of each two-byte character included.
  for (size_t cut = 0; cut <= big5.size(); ++cut) {
    // A new converter for each cut, so that a byte held from one round cannot leak into the next.
    lnx::StreamConverter converter;
    // The target codeset comes first, the source second. True means that a conversion is in place.
    ASSERT_TRUE(converter.Open("UTF-8", lnx::kConsoleSourceCodeset));
    std::string first;
    std::string second;
    converter.Feed(big5.data(), cut, &first);
    converter.Feed(big5.data() + cut, big5.size() - cut, &second);
    // With a cut at 1, the first write holds just the lead byte 0xB3 and hands on nothing; the
    // second write then delivers the whole text.
    EXPECT_EQ(first + second, kUtf8) << "cut at " << cut;
    // What each write hands on is whole UTF-8: nothing of a character is left for the next.
    EXPECT_EQ(std::string(kUtf8).substr(0, first.size()), first) << "cut at " << cut;
    // The text ends on a whole character, so nothing may remain held after the second write,
    // wherever the cut was.
    EXPECT_EQ(converter.Pending(), 0u);
  }
}

TEST(ConsoleConversion, AHeldLeadByteWaitsForItsTrailByte) {
  lnx::StreamConverter converter;
  ASSERT_TRUE(converter.Open("UTF-8", lnx::kConsoleSourceCodeset));
  std::string out;
  converter.Feed("\xB3", 1, &out);
  EXPECT_EQ(out, "");
  EXPECT_EQ(converter.Pending(), 1u);
  // On its own 0x5D is an ASCII bracket. Here it must be read as the trail byte of the held 0xB3,
  // which is why the state has to outlive a single Feed.
  converter.Feed("\x5D", 1, &out);
  EXPECT_EQ(out, "設");
}

TEST(ConsoleConversion, Big5TerminalsGetTheBytesUnchanged) {
  for (const char* codeset : {"BIG5", "Big5", "CP950", "big-5"}) {
    lnx::StreamConverter converter;
    // False is no failure here: source and target are the same codeset, and Feed still works,
    // passing the bytes through.
    EXPECT_FALSE(converter.Open(codeset, lnx::kConsoleSourceCodeset)) << codeset;
    std::string out;
    // Three bytes end in the middle of the second character, and even so nothing needs holding
    // back. Feed appends to `out`, so the two calls together give the full text.
    converter.Feed(kBig5, 3, &out);
    // sizeof counts the closing NUL: 25 - 4 = 21 bytes, the rest of the 24 after the first three.
    converter.Feed(kBig5 + 3, sizeof kBig5 - 4, &out);
    EXPECT_EQ(out, kBig5) << codeset;
  }
}

TEST(ConsoleConversion, ABytePastTheCodePageIsMarkedNotDropped) {
  lnx::StreamConverter converter;
  ASSERT_TRUE(converter.Open("UTF-8", lnx::kConsoleSourceCodeset));
  std::string out;
  converter.Feed("A\xFF\x01Z\n", 5, &out);
  EXPECT_EQ(out.front(), 'A');
  EXPECT_NE(out.find('?'), std::string::npos);
  // Conversion has to pick up again after the bad byte, so the text behind it survives. How many
  // marks appear in between is not fixed.
  EXPECT_EQ(out.substr(out.size() - 2), "Z\n");
}

// ---- Problem lines ----------------------------------------------------------------------

TEST(ProblemLines, OneLineEachThatABig5TerminalCanShow) {
  const lnx::ProblemLine lines[] = {
      lnx::PermissionDeniedLine(1, 4), lnx::OpenFailedLine(1, 4, "LIBUSB_ERROR_IO"),
      lnx::ScannerBusyLine(),          lnx::DetachFailedLine("LIBUSB_ERROR_NOT_SUPPORTED"),
      lnx::NoInterfaceLine(),          lnx::ClaimFailedLine("LIBUSB_ERROR_IO"),
  };
  for (const lnx::ProblemLine& line : lines) {
    EXPECT_EQ(line.english.find('\n'), std::string::npos) << line.english;
    EXPECT_EQ(line.chinese.find('\n'), std::string::npos) << line.chinese;
    // Searching backwards from position 0 can match just at the start, so this tests for a prefix.
    EXPECT_EQ(line.english.rfind("scanfw: ", 0), 0u) << line.english;
    // The Chinese text is held as UTF-8; one character without a Big5 code would make the line
    // unprintable on such a terminal, and this check fail.
    EXPECT_TRUE(lnx::CodesetHolds("BIG5", "UTF-8", {line.chinese})) << line.chinese;
  }
  EXPECT_NE(lines[0].english.find("sudo"), std::string::npos);
  // Bus and address are padded to three digits, 1 and 4 becoming 001 and 004, as in the names
  // under /dev/bus/usb.
  EXPECT_NE(lines[0].english.find("bus 001 device 004"), std::string::npos);
  EXPECT_NE(lines[0].chinese.find("匯流排 001，裝置 004"), std::string::npos);
  EXPECT_NE(lines[1].english.find("LIBUSB_ERROR_IO"), std::string::npos);
}

// ---- Signals ----------------------------------------------------------------------------

TEST(Signals, AsConsoleEvents) {
  EXPECT_EQ(lnx::CtrlEventOfSignal(SIGINT), CTRL_C_EVENT);
  EXPECT_EQ(lnx::CtrlEventOfSignal(SIGTERM), CTRL_CLOSE_EVENT);
  EXPECT_EQ(lnx::CtrlEventOfSignal(SIGHUP), CTRL_CLOSE_EVENT);
  // The program's own handler never handles an event, so every one of them ends the run; a
  // handled Ctrl+C would let it go on, as on Windows.
  for (int s : {SIGINT, SIGTERM, SIGHUP}) EXPECT_TRUE(lnx::SignalEndsProcess(s, false)) << s;
  // The second argument says whether a handler handled the event. That spares the process for
  // SIGINT alone; SIGTERM and SIGHUP, both mapped to the close event, end it either way.
  EXPECT_FALSE(lnx::SignalEndsProcess(SIGINT, true));
  EXPECT_TRUE(lnx::SignalEndsProcess(SIGTERM, true));
  EXPECT_TRUE(lnx::SignalEndsProcess(SIGHUP, true));
}

}  // namespace
