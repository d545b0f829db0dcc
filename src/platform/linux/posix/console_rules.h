// The console's decisions, as small pure functions: the language and character set the locale
// asks for, and the conversion of the catalogue's Big5 texts to the terminal's character set.
// console.cpp only feeds them what the environment says, so they are tested without a terminal.
#pragma once

#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lnx {

// ---- Language and character set ---------------------------------------------------------

const uint16_t kLangChineseTaiwan = 0x0404;
const uint16_t kLangEnglishUs = 0x0409;

// The first of the values that is set and not empty, or "".
std::string FirstSet(const std::vector<const char*>& values);

// True when the locale's language and territory are zh_TW, whatever its codeset or modifier.
bool IsTaiwanChinese(const std::string& locale);

// The character set a locale name asks for: the codeset its name gives; for a name without one,
// what `installedCodeset` says of it when that locale is installed (it returns "" otherwise),
// else BIG5 for a bare zh_TW, as glibc has it, and ASCII for every other, C and POSIX included.
std::string CodesetOfLocale(const std::string& locale,
                            std::string (*installedCodeset)(const std::string&));

// Codeset names compared the way iconv compares them: "UTF-8", "utf8" and "UTF8" are one; so
// are Big5 and code page 950, as far as the catalogue's texts go.
bool SameCodeset(const std::string& a, const std::string& b);

// The Big5 (code page 950) encoding the catalogue's Chinese texts use.
extern const char kConsoleSourceCodeset[];

// True when every one of `texts` (in `fromCodeset`) converts to `codeset` without loss.
bool CodesetHolds(const std::string& codeset, const char* fromCodeset,
                  const std::vector<std::string>& texts);

struct ConsoleChoice {
  uint16_t language = kLangEnglishUs;
  std::string codeset;  // the terminal's; only used in a Chinese run
};

// The run's language and character set from the locale variables: Chinese (Taiwan) when the
// messages locale says zh_TW and the character set can hold every one of `chineseTexts`
// (Big5), English otherwise.
ConsoleChoice ChooseConsole(const char* lcAll, const char* lcMessages, const char* lcCtype,
                            const char* lang, const std::vector<std::string>& chineseTexts,
                            std::string (*installedCodeset)(const std::string&));

// Converts a stream of bytes from one codeset to another as it is written in pieces: a
// character cut off at the end of one piece is held back and converted with the next, so no
// character is ever split between two writes. Without a converter (the same codeset, or none
// that iconv knows) bytes pass unchanged.
class StreamConverter {
 public:
  StreamConverter() = default;
  ~StreamConverter();
  StreamConverter(const StreamConverter&) = delete;
  StreamConverter& operator=(const StreamConverter&) = delete;

  // True when a conversion is in place.
  bool Open(const char* toCodeset, const char* fromCodeset);

  // Appends the converted form of `size` bytes to `out`.
  void Feed(const char* data, size_t size, std::string* out);

  // Bytes held back, waiting for the rest of their character.
  size_t Pending() const { return pending_.size(); }

 private:
  iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
  std::string pending_;
};

}  // namespace lnx
