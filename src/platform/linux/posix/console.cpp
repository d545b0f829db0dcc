// The Linux console: the run's language and the terminal's character set, settled once from the
// locale before main; standard output with LF line ends and the Big5 texts in that character
// set; the lines on standard error.
#include "posix/console.h"

#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "gnu/stdout_stream.h"
#include "messages/catalogue.h"
#include "platform/base.h"
#include "posix/console_rules.h"

namespace lnx {
namespace {

ConsoleChoice g_console;
StreamConverter g_stdoutConverter;
std::atomic<bool> g_silenced{false};

bool RunIsChinese() { return g_console.language == kLangChineseTaiwan; }

// What an installed locale's LC_CTYPE says its codeset is, or "" when it is not installed.
std::string InstalledCodeset(const std::string& name) {
  locale_t l = newlocale(LC_CTYPE_MASK, name.c_str(), static_cast<locale_t>(0));
  if (l == static_cast<locale_t>(0)) return std::string();
  std::string codeset = nl_langinfo_l(CODESET, l);
  freelocale(l);
  return codeset;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A parent may have left the pipe or terminal non-blocking: wait until it takes more,
      // as a blocking write would, rather than lose the rest of a line.
      pollfd p = {fd, POLLOUT, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    if (n <= 0) return false;  // a closed pipe (SIGPIPE is ignored) or a full disk
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Standard output as the program prints it: LF stays LF; in a Chinese run the Big5 bytes are
// converted to the terminal's character set.
ssize_t WriteStdout(const char* data, size_t size) {
  if (g_silenced.load()) return static_cast<ssize_t>(size);
  std::string out;
  g_stdoutConverter.Feed(data, size, &out);
  if (!WriteAll(STDOUT_FILENO, out.data(), out.size())) return 0;
  return static_cast<ssize_t>(size);
}

void SettleConsole() {
  // Chinese only when the terminal can show every one of the catalogue's Chinese texts.
  std::vector<std::string> chinese;
  for (int n = 0; n < kCatalogueMessages; ++n) {
    const char* text = CatalogueText(n, 1);
    if (text != nullptr) chinese.push_back(text);
  }
  g_console = ChooseConsole(getenv("LC_ALL"), getenv("LC_MESSAGES"), getenv("LC_CTYPE"),
                            getenv("LANG"), chinese, InstalledCodeset);
  if (RunIsChinese()) g_stdoutConverter.Open(g_console.codeset.c_str(), kConsoleSourceCodeset);
  ReplaceStdout(WriteStdout);
  // A reader that goes away (scanfw | head) must not stop an update half way: the write fails
  // and the update goes on.
  ::signal(SIGPIPE, SIG_IGN);
}

// Defined after everything it uses, so this file's other objects exist when it runs, before
// main prints anything.
struct Settler {
  Settler() { SettleConsole(); }
} g_settler;

}  // namespace

void ReportProblem(const ProblemLine& problem) {
  if (g_silenced.load()) return;
  const std::string& chinese = problem.chinese;
  std::string line = problem.english;
  if (RunIsChinese()) {
    StreamConverter converter;
    std::string converted;
    if (converter.Open(g_console.codeset.c_str(), "UTF-8")) {
      converter.Feed(chinese.data(), chinese.size(), &converted);
      // A character the terminal cannot show would turn the line into question marks: the
      // English line says the same.
      if (converter.Pending() == 0 && converted.find('?') == std::string::npos) line = converted;
    } else if (SameCodeset(g_console.codeset, "UTF-8")) {
      line = chinese;
    }
  }
  line += '\n';
  WriteAll(STDERR_FILENO, line.data(), line.size());
}

void SilenceOutput() { g_silenced.store(true); }

}  // namespace lnx

LANGID ReadUserLanguage() { return lnx::g_console.language; }
