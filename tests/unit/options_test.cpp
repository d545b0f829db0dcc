// The command line: the option scan, the decimal conversion of the number after "b", and the
// echo line that is the only thing the options change.
#include "run/options.h"

#include <string>
#include <vector>

#include "support.h"

namespace {

const char kMessage0[] = "Warning - no following argument!!\r\n\r\n";
const char kNotFound[] = "Device not found!!\r\nEnd program...\r\n\r\n";

TEST(ConvertDecimal, Cases) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"25", 25},
      {"0", 0},
      {"-42", -42},
      {"+5", 5},
      {"007", 7},
      {"010", 10},  // base 10 always, never octal
      {"0x1F", 0},  // no base prefix: the x ends the number
      {"12abc", 12},
      {"12.7", 12},
      {"1e3", 1},
      {"5 6", 5},
      {"abc", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"- 5", 0},  // digits after a blank that follows the sign are not read
      {"+ 5", 0},
      {"+-5", 0},
      {"--5", 0},
      // White space: blank, tab, line feed, vertical tab, form feed, carriage return.
      {"   -42", -42},
      {" \t\n\v\f\r9", 9},
      {"\t+7", 7},
      {"   ", 0},
      {"\xA0"
       "5",
       0},  // not C white space
      // The limits, and saturation past them.
      {"2147483647", 2147483647},
      {"2147483648", 2147483647},
      {"-2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},
      {"4294967295", 2147483647},
      {"4294967296", 2147483647},  // a 32-bit wrap would give 0
      {"-4294967296", INT32_MIN},
      {"99999999999999999999999999999999", 2147483647},
      {"-99999999999999999999999999999999", INT32_MIN},
      {"+2147483648", 2147483647},
      // Leading zeros never count towards the limit.
      {"0000000000000000000000000000002147483647", 2147483647},
      {"-00000000000000000000000000000000000001", -1},
      {"21474836470", 2147483647},
      {"2147483647abc", 2147483647},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, ConvertDecimal(c.text)) << '"' << c.text << '"';
}

// Standard output of a scan made outside a whole run goes to the machine's capture.
struct ScanResult {
  int32_t value;
  std::string output;
};

ScanResult Scan(std::vector<std::string> args, unsigned short row = 0) {
  sim::Reset();
  args.insert(args.begin(), "scanfw.exe");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  sim::SetCapture(true);
  const int32_t value = ScanOptions(static_cast<int>(args.size()), argv.data(), row);
  sim::SetCapture(false);
  return {value, sim::M().output};
}

std::string Join(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

using OptionScanTest = SimTest;

TEST_F(OptionScanTest, Cases) {
  const struct {
    std::vector<std::string> args;
    int32_t value;
    bool message0;
  } cases[] = {
      {{}, 0, false},
      {{"-a"}, 1, false},
      {{"/a"}, 1, false},
      {{"xa"}, 1, false},
      {{"-abc"}, 1, false},  // only the second character is examined
      {{"-A"}, 0, false},    // case-sensitive
      {{"a"}, 0, false},     // too short to match
      {{""}, 0, false},
      {{"-"}, 0, false},
      {{"-c", "5"}, 0, false},
      {{"-B", "5"}, 0, false},
      {{"-b", "25"}, 25, false},
      {{"/b", "9"}, 9, false},
      {{"-bx", "9"}, 9, false},
      {{"-b", "-17"}, -17, false},
      {{"-b", ""}, 0, false},
      {{"-a", "-b", "7"}, 7, false},
      {{"-b", "7", "-a"}, 1, false},  // a later option overrides an earlier one
      {{"-a", "-b", "0"}, 0, false},
      {{"-b", "-a"}, 0, false},  // the number is consumed, never scanned as an option
      {{"-b", "-b", "3"}, 0, false},
      {{"-b", "3", "4"}, 3, false},
      {{"-c", "-b", "3"}, 3, false},
      {{"-b", "2147483648"}, 2147483647, false},
      {{"-b", "-2147483649"}, INT32_MIN, false},
      // "b" as the last argument: message 0, and the value keeps what it had.
      {{"-b"}, 0, true},
      {{"-a", "-b"}, 1, true},
      {{"-b", "5", "-b"}, 5, true},
      {{"-b", "5", "xbyz"}, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args));
    const ScanResult r = Scan(c.args);
    EXPECT_EQ(c.value, r.value);
    EXPECT_EQ(c.message0 ? kMessage0 : "", r.output);
  }
}

TEST_F(OptionScanTest, LoneBWarnsInTheRowItIsGiven) {
  const ScanResult r = Scan({"-b"}, 1);
  EXPECT_EQ("\xC4\xB5\xA7\x69 - no following argument!!\r\n\r\n", r.output);
}

// ---- Whole runs: the echo line ---------------------------------------------------------------

using EchoTest = SimTest;

TEST_F(EchoTest, WholeRuns) {
  const struct {
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {{}, std::string("0\r\n") + kNotFound},
      {{"-a"}, std::string("1\r\n") + kNotFound},
      {{"-b", "25"}, std::string("25\r\n") + kNotFound},
      {{"-b", "   -42"}, std::string("-42\r\n") + kNotFound},
      {{"-b", "-2147483649"}, std::string("-2147483648\r\n") + kNotFound},
      {{"-b", "99999999999"}, std::string("2147483647\r\n") + kNotFound},
      {{"-b", "-a"}, std::string("0\r\n") + kNotFound},
      // Message 0 comes before the echo, which shows the value from before the lone "b".
      {{"-b"}, std::string(kMessage0) + "0\r\n" + kNotFound},
      {{"-b", "7", "-b"}, std::string(kMessage0) + "7\r\n" + kNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args));
    sim::Reset();
    EXPECT_EQ(0, Run(c.args));
    EXPECT_EQ(c.output, m().output);
  }
}

TEST_F(EchoTest, EchoComesBeforeDiscovery) {
  m().AttachScanner(5);
  EXPECT_EQ(0, Run({"-b", "12abc"}));
  size_t echo = 0, firstOpen = 0;
  for (size_t i = 0; i < m().log.size(); ++i) {
    const sim::LogEntry& e = m().log[i];
    if (echo == 0 && e.fn == "stdout" && e.text == "12\r\n") echo = i + 1;
    if (firstOpen == 0 && e.fn == "CreateFileA") firstOpen = i + 1;
  }
  ASSERT_NE(0u, echo) << "the echo line is printed on its own";
  ASSERT_NE(0u, firstOpen);
  EXPECT_LT(echo, firstOpen);
  EXPECT_EQ(0u, m().output.find("12\r\nDevice found!!\r\n\r\n"));
}

}  // namespace
