// libFuzzer target: the whole entry on an arbitrary argument vector (the input's bytes split at
// NULs), against a simulated machine with no scanner. Any crash, sanitizer report or wrong
// output aborts. tests/fuzz/run.sh builds and runs it; its corpus is replayed in the suite.
#include <cstdio>
#include <cstdlib>

#include "fuzz/entry_check.h"
#include "run/options.h"
#include "testbed/run.h"
#include "worlds/sim/machine/machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> args = entry_check::SplitArguments(data, size);
  for (const std::string& a : args) {
    const int32_t got = ConvertDecimal(a.c_str());
    const int32_t expected = entry_check::ReferenceDecimal(a.c_str());
    if (got != expected) {
      fprintf(stderr, "ConvertDecimal gives %d, strtoll %d\n", got, expected);
      abort();
    }
  }
  sim::Reset();
  const int code = testbed::RunProgram(args);
  const std::string error = entry_check::CheckRun(args, code, sim::M().output);
  if (!error.empty()) {
    fprintf(stderr, "%s\n", error.c_str());
    abort();
  }
  return 0;
}
