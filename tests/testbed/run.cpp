/*
 * Builds a C argument vector and calls the program's main in this process, with capture on for
 * just that call.
 */
#include "testbed/run.h"

#include <string>
#include <vector>

#include "platform/simulated/machine.h"
#include "run/entry.h"

namespace testbed {

int RunProgram(const std::vector<std::string>& args) {
  std::vector<std::string> storage;
  storage.push_back("scanfw.exe");
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(&s[0]);
  // The count passed below comes from storage, so it leaves out this null.
  argv.push_back(nullptr);
  sim::SetCapture(true);
  int code = ScanfwMain(static_cast<int>(storage.size()), argv.data());
  sim::SetCapture(false);
  return code;
}

}  // namespace testbed
