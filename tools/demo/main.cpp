// scanfw-demo: a whole firmware update against the simulated scanner, on this machine.
#include <unistd.h>

#include <cstring>

#include "demo.h"

namespace {

// The built-in scenarios are listed from kScenarios, so a new row there appears in the help by
// itself. Names are padded to 11 columns; a longer name would push its title out of line.
void PrintHelp(FILE* out) {
  fprintf(out,
          "Usage: scanfw-demo [--scenario NAME | --scenario-file PATH] [--lang en|zh-TW]\n"
          "                   [--raw] [--real-time] [-- PROGRAM-ARGS...]\n"
          "\n"
          "Runs the real scanfw program against a simulated Windows machine with one\n"
          "matching scanner (\\\\.\\usbscan0) and the still-image service STISVC running with\n"
          "automatic start. Shows the console session as a user on Windows sees it, then\n"
          "what the scanner received and what became of the service.\n"
          "\n"
          "  --scenario NAME       what the program meets (default: clean):\n");
  for (size_t i = 0; i < demo::kScenarioCount; ++i) {
    fprintf(out, "      %-11s %s\n", demo::kScenarios[i].name, demo::kScenarios[i].title);
  }
  fprintf(out,
          "  --scenario-file PATH  a scenario file (tests/scenarios/FORMAT.md) instead\n"
          "  --lang en|zh-TW       the user's default language: English (0x0409, default)\n"
          "                        or Chinese (Taiwan) (0x0404, shown converted from Big5)\n"
          "  --raw                 the program's bytes unchanged on standard output (CR LF,\n"
          "                        Big5); the prompt and the report go to standard error\n"
          "  --real-time           show the output as the virtual clock advances, in real\n"
          "                        time (the busy scenario then takes ten minutes)\n"
          "  -- PROGRAM-ARGS       arguments for the program itself, e.g. -- -b 25\n"
          "  --help                this text\n"
          "\n"
          "Time is virtual by default: the run takes no time however long the scanner makes\n"
          "the program wait.\n");
}

// Also reports failures that are not about the command line, such as a scenario file that cannot
// be read. The 2 it returns becomes the demo's exit code.
int Usage(const char* why) {
  fprintf(stderr, "scanfw-demo: %s\n(scanfw-demo --help for usage)\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  demo::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      PrintHelp(stdout);
      return 0;
    } else if (a == "--scenario" && i + 1 < argc) {
      // Options that take a value are matched only when another argument follows, so a trailing
      // --scenario falls through to the last branch and is reported as incomplete.
      options.scenario = argv[++i];
    } else if (a == "--scenario-file" && i + 1 < argc) {
      options.scenarioFile = argv[++i];
    } else if (a == "--lang" && i + 1 < argc) {
      const std::string lang = argv[++i];
      if (lang != "en" && lang != "zh-TW") return Usage("--lang takes en or zh-TW");
      options.chinese = lang == "zh-TW";
      // Kept apart from the language itself because SetUpWorld sets the machine's language only
      // when --lang was given; otherwise a scenario file's own setting stands.
      options.langGiven = true;
    } else if (a == "--raw") {
      options.raw = true;
    } else if (a == "--real-time") {
      options.realTime = true;
    } else if (a == "--") {
      // Nothing after the -- leaves the list empty, and a scenario file's own arguments are then
      // used.
      options.programArgs.assign(argv + i + 1, argv + argc);
      break;
    } else {
      return Usage(("unknown or incomplete option " + a).c_str());
    }
  }

  // The simulated machine takes over the process's standard output while the program runs;
  // the demo writes through its own copy of it.
  FILE* console = fdopen(dup(STDOUT_FILENO), "w");
  // A failed dup gives -1, which fdopen refuses, so this one check covers both calls.
  if (console == nullptr) return Usage("cannot write to standard output");
  FILE* notes = options.raw ? stderr : console;

  demo::World world;
  std::string error;
  // Must come before the command line is built, since world.args may come from the scenario file.
  if (!demo::SetUpWorld(options, &world, &error)) return Usage(error.c_str());

  std::string command = "scanfw.exe";
  for (const std::string& a : world.args) command += " " + a;
  fprintf(notes, "---- scanfw-demo: %s ----\nC:\\> %s\n", world.title.c_str(), command.c_str());
  // Shows the prompt before the run starts instead of leaving it buffered until the program's
  // first output.
  fflush(notes);

  const demo::SessionResult result =
      demo::RunSession(world, console, options.raw, options.realTime);
  fflush(console);
  demo::PrintReport(notes, world, result, options.realTime);
  fflush(notes);
  fclose(console);
  // The program's own exit code appears only in the report.
  return 0;
}
