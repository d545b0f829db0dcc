// Bad input on the command line: the decimal conversion against the C library's, over many
// random byte strings, and whole runs of the entry on random argument vectors. Seeded, so a
// failure repeats; the seed is in the failure message.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

#include "fuzz/entry_check.h"
#include "run/options.h"
#include "support.h"

namespace {

using entry_check::CheckRun;
using entry_check::ReferenceDecimal;

const uint32_t kSeed = 20240607;

// Random strings that reach the conversion's corners: white space of both kinds (the six the
// conversion skips and others it must not, such as 0x85 and 0xA0, which some locales count as
// space), signs, runs of digits long enough to overflow 64 bits, base prefixes, any other byte.
class StringMaker {
 public:
  explicit StringMaker(uint32_t seed) : rng_(seed) {}

  std::string Next() {
    std::string s;
    const int pieces = Pick(6);
    for (int i = 0; i < pieces; ++i) {
      switch (Pick(8)) {
        case 0:
          s += " \t\n\v\f\r"[Pick(6)];
          break;
        case 1:
          s += "+-"[Pick(2)];
          break;
        case 2:
          s += Digits(1 + Pick(25));
          break;
        case 3:
          s += "0x";
          break;
        case 4:
          s += static_cast<char>(1 + Pick(255));
          break;
        case 5:
          s += "\x85\xA0\x1C\x1D\x1E\x1F"[Pick(6)];
          break;
        case 6:
          s += Digits(9 + Pick(3));
          break;  // around the int32 limits
        default:
          s += "2147483647-2147483648"[Pick(21)];
          break;
      }
    }
    return s;
  }

  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

 private:
  std::string Digits(int n) {
    std::string d;
    for (int i = 0; i < n; ++i) d += static_cast<char>('0' + Pick(10));
    return d;
  }

  std::mt19937 rng_;
};

TEST(ConvertDecimalProperty, AgreesWithClampedStrtollOnRandomStrings) {
  StringMaker maker(kSeed);
  int mismatches = 0;
  for (int i = 0; i < 200000 && mismatches < 10; ++i) {
    const std::string s = maker.Next();
    const int32_t expected = ReferenceDecimal(s.c_str());
    const int32_t got = ConvertDecimal(s.c_str());
    if (got != expected) {
      ++mismatches;
      ADD_FAILURE() << "seed " << kSeed << ", case " << i << ": \"" << s << "\" gives " << got
                    << ", strtoll " << expected;
    }
  }
}

// Every single byte before a digit: only the six white space characters are skipped, and a
// sign is taken once.
TEST(ConvertDecimalProperty, EveryLeadingByteAgreesWithStrtoll) {
  for (int b = 1; b < 256; ++b) {
    for (const char* tail : {"7", "-7", "+7", " 7", "2147483648", "-2147483649"}) {
      const std::string s = std::string(1, static_cast<char>(b)) + tail;
      EXPECT_EQ(ReferenceDecimal(s.c_str()), ConvertDecimal(s.c_str())) << "byte " << b << tail;
    }
  }
}

// Arguments that look like options, numbers and noise, in random vectors.
std::vector<std::string> RandomArguments(StringMaker* maker) {
  static const char* const kWords[] = {"-a",  "/a", "xa", "-b", "/b", "-A", "-B", "-abc",
                                       "-bx", "",   "a",  "b",  "-",  "--", "-b7"};
  std::vector<std::string> args;
  const int n = maker->Pick(8);
  for (int i = 0; i < n; ++i) {
    args.push_back(maker->Pick(2) == 0 ? std::string(kWords[maker->Pick(15)]) : maker->Next());
  }
  return args;
}

using EntryProperty = SimTest;

TEST_F(EntryProperty, RandomArgumentVectorsGiveExitZeroAndAnInt32Echo) {
  StringMaker maker(kSeed + 1);
  for (int i = 0; i < 600; ++i) {
    const std::vector<std::string> args = RandomArguments(&maker);
    sim::Reset();
    const int code = Run(args);
    const std::string error = CheckRun(args, code, m().output);
    if (!error.empty()) {
      std::string shown;
      for (const std::string& a : args) shown += "[" + a + "] ";
      FAIL() << "seed " << kSeed + 1 << ", run " << i << ", arguments " << shown << ": " << error;
    }
  }
}

// The fuzz target's committed corpus, replayed through the entry as the fuzz target runs it.
std::vector<std::string> CorpusFiles() {
  std::vector<std::string> files;
  const std::string dir = std::string(SCANFW_SCENARIO_DIR) + "/../fuzz/corpus";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST_F(EntryProperty, FuzzCorpusReplaysCleanly) {
  const std::vector<std::string> files = CorpusFiles();
  ASSERT_FALSE(files.empty()) << "the corpus lives in tests/fuzz/corpus";
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::string> args =
        entry_check::SplitArguments(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    sim::Reset();
    const int code = Run(args);
    EXPECT_EQ("", CheckRun(args, code, m().output)) << file;
  }
}

}  // namespace
