// The catalogue's bytes, checked against texts typed here as characters rather than against our
// own table: glibc's iconv turns the Chinese characters into code page 950 at test time, so a
// wrong byte in the program's Big5 strings cannot agree with its own copy.
#include "messages/catalogue.h"

#include <cstring>
#include <string>

#include "service/takeover_text.h"
#include "support.h"
#include "testbed/scenario.h"

namespace {

struct CatalogueRow {
  int number;
  const char* english;
  const char* chinese;  // UTF-8, the characters the Big5 bytes must encode
  size_t chineseBytes;  // the length of the Big5 text, without its terminating zero
};

const CatalogueRow kCatalogue[] = {
    {0, "Warning - no following argument!!\n", "警告 - no following argument!!\n", 31},
    {1, "Get device descriptor error!!\n", "獲取設備描述符的錯誤!!\n", 23},
    {2, "Device found!!\n", "設備發現!!\n", 11},
    {3, "Device not found!!\nEnd program...\n", "設備未找到!!\n結束 程序...\n", 26},
    {4, "Loading firmware...\n", "固件裝載中...\n", 14},
    {5, "Loading firmware (find resource) error!!\n", "加載固件（查找資源）錯誤!!\n", 27},
    {6, "Loading firmware (load resource) error!!\n", "加載固件（負載資源）錯誤!!\n", 27},
    {7, "Loading firmware (lock resource) error!!\n", "加載固件（鎖定資源）錯誤!!\n", 27},
    {8, "Loading firmware (resource length is zero) error!!\n", "加載固件（資源長度為零）錯誤!!\n",
     31},
    {9, "\n", "\n", 1},
    {10, "Checking firmware...\n", "Checking firmware...\n", 21},
    {11, "Device is busy... Please wait...\n", "設備忙碌中... 請稍候...\n", 24},
    {12, "Check device status error!!\n", "檢查設備狀態錯誤!!\n", 19},
    {13, "Device is not responsed!!\n", "設備未得到回覆!!\n", 17},
    {14, "Sending firmware...\n", "發送韌體...\n", 12},
    {15, "Send FW command error!!\n", "發送韌體命令錯誤!!\n", 19},
    {16, "Send FW data error!!\n", "發送韌體數據錯誤!!\n", 19},
    {17, "FW Upgrade! Please wait...\n", "韌體升級，請稍候...\n", 20},
    {18, "Please reboot Scanner... \n", "請重啟掃描器...\n", 16},
    {19, "Burning firmware done!!\n", "升級韌體完畢!!\n", 15},
    {20, "Burning firmware error!!\n", "升級韌體錯誤!!\n", 15},
    {21, "USB timeout error!!\n", "USB超時錯誤!!\n", 14},
    {22, "Get USB overlapped result error!!\n", "獲取USB重疊結果錯誤!!\n", 22},
    {23, "Write to USB error!!\n", "寫入USB錯誤!!\n", 14},
    {24, "Read from USB error!!\n", "讀取USB錯誤!!\n", 14},
    {25, "Request and return USB data size not matched!!\n", "請求與並返回USB數據大小不匹配!!\n",
     32},
};

// Standard output of ShowMessage calls made outside a whole run goes to the machine's capture.
class Capture {
 public:
  Capture() { sim::SetCapture(true); }
  ~Capture() { sim::SetCapture(false); }
};

using CatalogueTest = SimTest;

TEST(CatalogueTable, CoversEveryMessageInOrder) {
  ASSERT_EQ(static_cast<size_t>(kCatalogueMessages), sizeof kCatalogue / sizeof kCatalogue[0]);
  for (int n = 0; n < kCatalogueMessages; ++n) EXPECT_EQ(n, kCatalogue[n].number);
}

TEST(CatalogueTable, TextsAreTheBytesOfTheirCharacters) {
  for (const CatalogueRow& r : kCatalogue) {
    SCOPED_TRACE("message " + std::to_string(r.number));
    const std::string big5 = testbed::Utf8ToCp950(r.chinese);
    ASSERT_FALSE(big5.empty()) << "iconv could not convert the expected characters";
    EXPECT_EQ(r.chineseBytes, big5.size()) << "the oracle disagrees with the typed length";

    const char* english = CatalogueText(r.number, 0);
    const char* chinese = CatalogueText(r.number, 1);
    ASSERT_NE(nullptr, english);
    ASSERT_NE(nullptr, chinese);
    EXPECT_EQ(std::string(r.english), english);
    EXPECT_EQ(big5, chinese);
    EXPECT_EQ(r.chineseBytes, strlen(chinese));
    EXPECT_EQ('\n', english[strlen(english) - 1]);
    EXPECT_EQ('\n', chinese[strlen(chinese) - 1]);
  }
}

TEST(CatalogueTable, SharedTexts) {
  // Slot 9 is one text for both rows; message 10 of row 1 is the English text itself.
  EXPECT_EQ(CatalogueText(9, 0), CatalogueText(9, 1));
  EXPECT_EQ(CatalogueText(10, 0), CatalogueText(10, 1));
  EXPECT_STREQ("Checking firmware...\n", CatalogueText(10, 1));
}

TEST(CatalogueTable, FullWidthPunctuationIsBig5NotAscii) {
  const std::string five =
      "\xA5\x5B\xB8\xFC\xA9\x54\xA5\xF3\xA1\x5D\xAC\x64\xA7\xE4\xB8\xEA\xB7\xBD\xA1\x5E\xBF\xF9\xBB"
      "\x7E\x21\x21\x0A";
  ASSERT_EQ(27u, five.size());
  EXPECT_EQ(five, CatalogueText(5, 1));
  for (int n = 5; n <= 8; ++n) {
    const std::string text = CatalogueText(n, 1);
    EXPECT_EQ(std::string::npos, text.find('(')) << n;
    EXPECT_NE(std::string::npos, text.find("\xA1\x5D")) << n;
    EXPECT_NE(std::string::npos, text.find("\xA1\x5E")) << n;
  }
  EXPECT_NE(std::string::npos, std::string(CatalogueText(17, 1)).find("\xA1\x41"));
}

TEST(CatalogueTable, NothingOutsideTheCatalogue) {
  EXPECT_EQ(nullptr, CatalogueText(-1, 0));
  EXPECT_EQ(nullptr, CatalogueText(kCatalogueMessages, 0));
  EXPECT_EQ(nullptr, CatalogueText(0, 2));
}

TEST_F(CatalogueTest, ShowMessagePrintsTheTextAndOneMoreLineFeed) {
  for (unsigned short row = 0; row <= 1; ++row) {
    for (const CatalogueRow& r : kCatalogue) {
      SCOPED_TRACE("message " + std::to_string(r.number) + " row " + std::to_string(row));
      m().output.clear();
      {
        Capture capture;
        ShowMessage(r.number, row);
      }
      const std::string text = row == 0 ? r.english : testbed::Utf8ToCp950(r.chinese);
      EXPECT_EQ(support::Crlf(text + "\n"), m().output);
    }
  }
}

TEST_F(CatalogueTest, MessagesAreFollowedByAnEmptyLine) {
  {
    Capture capture;
    ShowMessage(2, 0);
    ShowMessage(3, 0);
    ShowMessage(10, 1);
    ShowMessage(9, 1);
  }
  EXPECT_EQ(
      "Device found!!\r\n\r\n"
      "Device not found!!\r\nEnd program...\r\n\r\n"
      "Checking firmware...\r\n\r\n"
      "\r\n\r\n",
      m().output);
}

TEST_F(CatalogueTest, ShowMessageOutsideTheCataloguePrintsNothing) {
  {
    Capture capture;
    ShowMessage(-1, 0);
    ShowMessage(kCatalogueMessages, 1);
    ShowMessage(0, 2);
  }
  EXPECT_EQ("", m().output);
}

// ---- The line of a service that is not back --------------------------------------------------

// Not a catalogue message, but held as one: a text per language row, English and Big5, ending
// with a line feed, checked against the same oracle.
struct PrintedRow {
  unsigned short row;
  std::string text;  // UTF-8, the characters the stored bytes must encode
  size_t bytes;      // the stored length, without the terminating zero
};

const PrintedRow kNotRestoredRows[] = {
    {0, std::string(support::kNotRestored) + "\n", 172},
    {1, std::string(support::kNotRestoredChinese) + "\n", 145},
};

TEST(NotRestoredText, TextsAreTheBytesOfTheirCharacters) {
  for (const PrintedRow& r : kNotRestoredRows) {
    SCOPED_TRACE("row " + std::to_string(r.row));
    const std::string stored = kServiceNotRestoredText[r.row];
    const std::string big5 = testbed::Utf8ToCp950(r.text);
    ASSERT_FALSE(big5.empty()) << "iconv could not convert the expected characters";
    EXPECT_EQ(r.bytes, big5.size()) << "the oracle disagrees with the typed length";
    EXPECT_EQ(big5, stored);
    EXPECT_EQ(r.bytes, stored.size());
    // One line: its only line feed is its last byte.
    EXPECT_EQ(stored.size() - 1, stored.find('\n'));
    // The two repair commands as a user types them, in plain ASCII in either row.
    EXPECT_NE(std::string::npos, stored.find("sc config stisvc start= auto"));
    EXPECT_NE(std::string::npos, stored.find("sc start stisvc"));
  }
  // Row 0 is ASCII.
  for (char ch : std::string(kServiceNotRestoredText[0])) {
    EXPECT_EQ(0, static_cast<unsigned char>(ch) & 0x80);
  }
}

TEST(NotRestoredText, ChineseRowBeginsAndPunctuatesInBig5) {
  const std::string zh = kServiceNotRestoredText[1];
  // 靜態影像服務, then the service's name in ASCII.
  EXPECT_EQ(std::string("\xC0\x52\xBA\x41\xBC\x76\xB9\xB3\xAA\x41\xB0\xC8 (STISVC) "),
            zh.substr(0, 22));
  // Full-width stop, colon and comma, not ASCII ones.
  EXPECT_NE(std::string::npos, zh.find("\xA1\x43"));
  EXPECT_NE(std::string::npos, zh.find("\xA1\x47sc config"));
  EXPECT_NE(std::string::npos, zh.find("auto\xA1\x41"));
  EXPECT_EQ(std::string::npos, zh.find(':'));
  EXPECT_EQ(std::string::npos, zh.find(','));
}

// ---- The language rule ---------------------------------------------------------------------

using LanguageRuleTest = SimTest;

TEST_F(LanguageRuleTest, OnlyChineseTaiwanReadsRowOne) {
  const struct {
    LANGID id;
    unsigned short row;
  } cases[] = {
      {0x0404, 1},  // Chinese (Taiwan)
      {0x0409, 0},  // English (United States)
      {0x0804, 0},  // Chinese (PRC)
      {0x0C04, 0},  // Chinese (Hong Kong)
      {0x1004, 0},  // Chinese (Singapore)
      {0x1404, 0},  // Chinese (Macao)
      {0x0004, 0},  // Chinese, no region: all 16 bits count
      {0x7C04, 0},  // Chinese (Traditional), no region
      {0x8404, 0},
  };
  for (const auto& c : cases) {
    m().language = c.id;
    EXPECT_EQ(c.row, ChooseLanguageRow()) << std::hex << c.id;
  }
}

// Every catalogue message of a whole run comes from the row the user's language picks: the
// entry's, discovery's, the update sequence's and the transport's (which picks its own).
std::string Msg(int number, unsigned short row) {
  const CatalogueRow& r = kCatalogue[number];
  return support::Crlf((row == 0 ? std::string(r.english) : testbed::Utf8ToCp950(r.chinese)) +
                       "\n");
}

const LANGID kRunLanguages[] = {0x0404, 0x0409, 0x0804, 0x0C04, 0x1004, 0x1404};

unsigned short RowOf(LANGID id) { return id == 0x0404 ? 1 : 0; }

TEST_F(LanguageRuleTest, WholeRunWithoutScanner) {
  for (LANGID id : kRunLanguages) {
    SCOPED_TRACE(testing::Message() << std::hex << id);
    sim::Reset();
    m().language = id;
    m().devices[1].kind = sim::DeviceKind::kDescriptorFails;
    EXPECT_EQ(0, Run({"-b"}));
    const unsigned short row = RowOf(id);
    EXPECT_EQ(Msg(0, row) + "0\r\n" + Msg(1, row) + Msg(3, row), m().output);
  }
}

TEST_F(LanguageRuleTest, WholeUpdateRun) {
  for (LANGID id : kRunLanguages) {
    SCOPED_TRACE(testing::Message() << std::hex << id);
    sim::Reset();
    m().language = id;
    m().AttachScanner(0);
    m().scanner.ready = {7, 6};
    m().scanner.progress = {7, 0};
    EXPECT_EQ(0, Run());
    const unsigned short row = RowOf(id);
    EXPECT_EQ("0\r\n" + Msg(2, row) + Msg(4, row) + "\r\n" + Msg(10, row) + Msg(11, row) +
                  Msg(14, row) + Msg(17, row) + "Burning firmware... (1)\r\n" + Msg(19, row),
              m().output);
  }
}

TEST_F(LanguageRuleTest, WholeRunWithTransportFailure) {
  for (LANGID id : kRunLanguages) {
    SCOPED_TRACE(testing::Message() << std::hex << id);
    sim::Reset();
    m().language = id;
    m().AttachScanner(0);
    m().FailCall("WriteFile", 1, support::Zero());
    EXPECT_EQ(0, Run());
    const unsigned short row = RowOf(id);
    EXPECT_EQ(
        "0\r\n" + Msg(2, row) + Msg(4, row) + "\r\n" + Msg(10, row) + Msg(23, row) + Msg(12, row),
        m().output);
  }
}

}  // namespace
