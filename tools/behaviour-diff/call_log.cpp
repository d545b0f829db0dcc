// For each scenario file named, the simulated machine's ordered log of the whole run: every
// platform call with its arguments and result, every piece of console output, the exit code.
// Built by the behaviour diff into a native tree of any commit (inject.cmake), so that two
// commits' logs can be compared line for line.
#include <cstdio>
#include <string>

// Whichever commit the tree is of: the simulated machine beside its world or in the product's
// tree; ApplyScenario in the simulated world's folder, in the test bed beside the reader, or the
// reader and the machine in one.
#if __has_include("worlds/sim/machine/machine.h")
#include "worlds/sim/machine/machine.h"
#else
#include "platform/simulated/machine.h"
#endif
#include "testbed/run.h"
#if __has_include("worlds/sim/apply.h")
#include "worlds/sim/apply.h"
#elif __has_include("testbed/apply.h")
#include "testbed/apply.h"
#else
#include "testbed/scenario.h"
#endif

namespace {

// Console bytes as one line: CR, LF and every byte outside printable ASCII escaped.
std::string Escaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    char b[8];
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    printf("== %s\n", argv[i]);
    testbed::Scenario s;
    std::string error;
    if (!testbed::LoadScenario(argv[i], &s, &error)) {
      printf("refused: %s\n", error.c_str());
      continue;
    }
    sim::Reset();
    testbed::ApplyScenario(s, sim::M());
    const int code = testbed::RunProgram(s.args);
    for (const sim::LogEntry& e : sim::M().log) {
      if (e.fn == "stdout") {
        printf("   stdout \"%s\"\n", Escaped(e.text).c_str());
        continue;
      }
      std::string args;
      for (const std::string& a : e.args) args += (args.empty() ? "" : ", ") + a;
      printf("%4llu %s(%s) = %s%s\n", static_cast<unsigned long long>(e.seq), e.fn.c_str(),
             args.c_str(), e.result.c_str(), e.faulted ? "  [fault]" : "");
    }
    printf("exit %d, ticks %llu\n", code, static_cast<unsigned long long>(sim::M().ticks));
    sim::Reset();
  }
  return 0;
}
