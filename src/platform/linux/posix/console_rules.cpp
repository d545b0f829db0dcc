/*
 * Turns locale variables into a language and a codeset, and converts bytes between codesets with
 * iconv. ChooseConsole drives the first half: the messages locale picks the language, the ctype
 * locale picks the codeset, and a trial conversion of the texts can still rule Chinese out.
 * StreamConverter does the second half and keeps state between calls: until Open succeeds, Feed
 * copies its input through, and bytes left pending by one Feed lead the next.
 */
#include "posix/console_rules.h"

#include <cerrno>

namespace lnx {

// ---- Language and character set ---------------------------------------------------------

std::string FirstSet(const std::vector<const char*>& values) {
  for (const char* v : values) {
    if (v != nullptr && v[0] != '\0') return v;
  }
  return std::string();
}

bool IsTaiwanChinese(const std::string& locale) {
  // With neither mark present the search gives npos and the whole name is kept, so zh_TW and
  // zh_TW.UTF-8 both match while zh_HK does not.
  const std::string base = locale.substr(0, locale.find_first_of(".@"));
  return base == "zh_TW";
}

std::string CodesetOfLocale(const std::string& locale,
                            std::string (*installedCodeset)(const std::string&)) {
  const size_t dot = locale.find('.');
  if (dot != std::string::npos) {
    const size_t at = locale.find('@', dot);
    return locale.substr(dot + 1, at == std::string::npos ? std::string::npos : at - dot - 1);
  }
  if (locale.empty() || locale == "C" || locale == "POSIX") return "ANSI_X3.4-1968";
  if (installedCodeset != nullptr) {
    std::string installed = installedCodeset(locale);
    if (!installed.empty()) return installed;
  }
  return IsTaiwanChinese(locale) ? "BIG5" : "ANSI_X3.4-1968";
}

namespace {
std::string CodesetKey(const std::string& codeset) {
  std::string key;
  for (char ch : codeset) {
    // ch itself stays upper case, so the next test does not add it twice; punctuation passes
    // neither test, which turns UTF-8 into utf8.
    if (ch >= 'A' && ch <= 'Z') key += static_cast<char>(ch - 'A' + 'a');
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) key += ch;
  }
  // Code page 950 is Big5 with a few additions the catalogue does not use: a Big5 terminal
  // takes its bytes unchanged.
  if (key == "cp950") key = "big5";
  return key;
}
}  // namespace

bool SameCodeset(const std::string& a, const std::string& b) {
  return CodesetKey(a) == CodesetKey(b);
}

const char kConsoleSourceCodeset[] = "CP950";

bool CodesetHolds(const std::string& codeset, const char* fromCodeset,
                  const std::vector<std::string>& texts) {
  if (SameCodeset(codeset, fromCodeset)) return true;
  iconv_t cd = iconv_open(codeset.c_str(), fromCodeset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  bool holds = true;
  for (const std::string& text : texts) {
    std::string in = text;
    char* inp = &in[0];
    size_t inLeft = in.size();
    // Generous room, eight bytes for each input byte and 16 more, because a full buffer also makes
    // iconv return -1 and would count as a text that does not fit.
    std::vector<char> out(in.size() * 8 + 16);
    char* outp = out.data();
    size_t outLeft = out.size();
    // One descriptor serves all the texts: this puts it back in its initial shift state before
    // each.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &inp, &inLeft, &outp, &outLeft) == static_cast<size_t>(-1) || inLeft != 0) {
      holds = false;
      break;
    }
  }
  iconv_close(cd);
  return holds;
}

ConsoleChoice ChooseConsole(const char* lcAll, const char* lcMessages, const char* lcCtype,
                            const char* lang, const std::vector<std::string>& chineseTexts,
                            std::string (*installedCodeset)(const std::string&)) {
  ConsoleChoice c;
  const std::string messages = FirstSet({lcAll, lcMessages, lang});
  const std::string ctype = FirstSet({lcAll, lcCtype, lang});
  c.codeset = CodesetOfLocale(ctype, installedCodeset);
  if (IsTaiwanChinese(messages) && CodesetHolds(c.codeset, kConsoleSourceCodeset, chineseTexts)) {
    c.language = kLangChineseTaiwan;
  }
  return c;
}

StreamConverter::~StreamConverter() {
  if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
}

bool StreamConverter::Open(const char* toCodeset, const char* fromCodeset) {
  if (SameCodeset(toCodeset, fromCodeset)) return false;
  cd_ = iconv_open(toCodeset, fromCodeset);
  return cd_ != reinterpret_cast<iconv_t>(-1);
}

void StreamConverter::Feed(const char* data, size_t size, std::string* out) {
  if (cd_ == reinterpret_cast<iconv_t>(-1)) {
    out->append(data, size);
    return;
  }
  pending_.append(data, size);
  char* in = &pending_[0];
  size_t inLeft = pending_.size();
  char buffer[1024];
  while (inLeft > 0) {
    char* outp = buffer;
    size_t outLeft = sizeof buffer;
    size_t r = iconv(cd_, &in, &inLeft, &outp, &outLeft);
    out->append(buffer, static_cast<size_t>(outp - buffer));
    if (r != static_cast<size_t>(-1)) continue;
    // The buffer filled up: its bytes are already appended, so the next round goes on from `in`
    // with the buffer empty again.
    if (errno == E2BIG) continue;
    if (errno == EINVAL) break;  // the piece ends inside a character: keep it for the next
    // A byte that starts no character of the source: shown as a question mark, not dropped
    // silently, and the conversion goes on after it.
    out->push_back('?');
    ++in;
    --inLeft;
  }
  // inLeft counts the unread tail: with 5 bytes pending and 1 unread, the first 4 go and the last
  // waits.
  pending_.erase(0, pending_.size() - inLeft);
}

}  // namespace lnx
