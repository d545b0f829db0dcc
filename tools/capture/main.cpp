// scanfw-capture: a capture of a real update becomes a scenario file (README.md here).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "capture.h"

namespace {

constexpr const char* kUsage =
    "usage: scanfw-capture [--device BUS:ADDR | --ids VVVV:PPPP] [--console FILE] [--image FILE]\n"
    "                      [--run N] [--name TEXT] [--worlds WORLD...] [-o OUT.scn] CAPTURE\n";

// Messages go to standard error because, without -o, standard output carries the scenario text
// itself.
void Say(const std::string& line) { std::cerr << "scanfw-capture: " << line << '\n'; }

// Returns 2 so that main can return the call directly; a Refusal ends with 1 instead, which lets a
// script tell a wrong command line from a capture that was turned down.
int Usage(const std::string& why) {
  Say(why);
  std::cerr << kUsage;
  return 2;
}

// False means the file could not be opened. An empty file counts as read and gives an empty
// string.
bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  *out = s.str();
  return true;
}

bool Number(const std::string& s, int base, unsigned long max, unsigned long* v) {
  // Eight digits are at most 0xFFFFFFFF in base 16, so strtoul cannot overflow even where unsigned
  // long has 32 bits.
  if (s.empty() || s.size() > 8) return false;
  char* end = nullptr;
  *v = std::strtoul(s.c_str(), &end, base);
  // The whole text must be consumed, so "12x" fails. The test of the first character refuses the
  // leading blank or sign that strtoul would accept, as in "-1". *v is already written when this
  // returns false.
  return *end == 0 && *v <= max && std::isxdigit(static_cast<unsigned char>(s[0]));
}

// Splits at the first colon: "3:12" in base 10 gives 3 and 12. In "3:12:4" the second half is
// "12:4", which Number refuses.
bool Pair(const std::string& s, int base, unsigned long max, unsigned long* a, unsigned long* b) {
  const size_t colon = s.find(':');
  return colon != std::string::npos && Number(s.substr(0, colon), base, max, a) &&
         Number(s.substr(colon + 1), base, max, b);
}

// Written beside OUT and renamed over it, so a refusal or a failed write leaves nothing.
void WriteAtomically(const std::string& out, const std::string& text) {
  // Sharing OUT's directory keeps both names on one file system, which rename needs. mkstemp
  // replaces the X's in place, so tmp then holds the real name.
  std::string tmp = out + ".XXXXXX";
  const int fd = mkstemp(tmp.data());
  if (fd < 0) throw capture::Refusal(out + ": cannot write: " + std::strerror(errno));
  size_t done = 0;
  // write may take only part of the text: of 10000 bytes it could take 4096, and the next turn
  // offers the remaining 5904.
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // mkstemp creates the file readable by its owner alone, hence the fchmod. The result of close
  // counts too, since a write error can surface only there, and it must be known before the
  // rename.
  const bool ok = done == text.size() && fchmod(fd, 0644) == 0 && close(fd) == 0;
  if (!ok || std::rename(tmp.c_str(), out.c_str()) != 0) {
    // Copied before std::remove, which may overwrite errno.
    const std::string why = std::strerror(errno);
    std::remove(tmp.c_str());
    throw capture::Refusal(out + ": cannot write: " + why);
  }
}

}  // namespace

int main(int argc, char** argv) {
  capture::Selector sel;
  std::string consolePath, imagePath, name, out, input;
  std::vector<std::string> worlds;
  std::optional<unsigned> run;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i past the value, so the loop does not read it again as an option. The next word is
    // taken whatever it looks like, even with a leading dash.
    auto value = [&](std::string* v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    std::string v;
    unsigned long x = 0, y = 0;
    if (a == "--device") {
      if (!value(&v) || !Pair(v, 10, 0xFFFF, &x, &y))
        return Usage("--device takes BUS:ADDR, two decimal numbers");
      sel.device = capture::DeviceKey{static_cast<unsigned>(x), static_cast<unsigned>(y)};
    } else if (a == "--ids") {
      if (!value(&v) || !Pair(v, 16, 0xFFFF, &x, &y))
        return Usage("--ids takes VVVV:PPPP, two hexadecimal numbers");
      sel.ids = std::make_pair(static_cast<uint16_t>(x), static_cast<uint16_t>(y));
    } else if (a == "--console") {
      if (!value(&consolePath)) return Usage("--console takes a file");
    } else if (a == "--image") {
      if (!value(&imagePath)) return Usage("--image takes a file");
    } else if (a == "--run") {
      if (!value(&v) || !Number(v, 10, 0xFFFF, &x) || x == 0)
        return Usage("--run takes N, a run's number from 1");
      run = static_cast<unsigned>(x);
    } else if (a == "--name") {
      if (!value(&name) || name.empty() || name.find('\n') != std::string::npos)
        return Usage("--name takes a text of one line");
    } else if (a == "-o") {
      if (!value(&out)) return Usage("-o takes a file");
    } else if (a == "--worlds") {
      // The worlds are the words that name one (tests/scenarios/worlds.tsv), so that the
      // capture may follow them.
      const auto known = capture::KnownWorlds();
      // Stops at the first word that names no world and leaves it to the main loop, usually as the
      // capture. A capture whose name equals a world's must therefore come before --worlds.
      while (i + 1 < argc && std::find(known.begin(), known.end(), argv[i + 1]) != known.end())
        worlds.push_back(argv[++i]);
      if (worlds.empty()) return Usage("--worlds takes one world or more of the worlds table");
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      return Usage("unknown option " + a);
    } else if (input.empty()) {
      input = a;
    } else {
      return Usage("one capture only");
    }
  }
  if (input.empty()) return Usage("no capture given");
  if (sel.device && sel.ids) return Usage("--device and --ids cannot go together");
  try {
    const capture::Paired paired = capture::PairTransfers(capture::ReadCapture(input));
    const capture::DeviceChoice choice = capture::ChooseDevice(paired, sel);
    // Without --run, a scanner transfer that starts another run is refused. With --run 2 the first
    // run is read and dropped, and reading stops where a third begins.
    const capture::Update u = capture::ReadUpdate(paired, choice.device, run);

    capture::ScenarioOptions o;
    if (name.empty()) {
      const size_t slash = input.find_last_of('/');
      name = "converted from the capture " + input.substr(slash == std::string::npos ? 0 : slash + 1);
    }
    o.name = name;
    o.worlds = worlds;
    if (!consolePath.empty()) {
      std::string bytes;
      if (!ReadFile(consolePath, &bytes)) throw capture::Refusal(consolePath + ": cannot read");
      o.console = capture::ReadConsole(bytes);
    }
    // Without a console text, only an end that the transfers themselves show is accepted; with
    // one, its last message must be among those possible at that end.
    capture::CheckEnd(u, o.console);
    // The comparison is only reported: an image that differs from the file changes neither the
    // scenario nor the exit status.
    std::string imageLine;
    if (!imagePath.empty()) {
      std::string bytes;
      if (!ReadFile(imagePath, &bytes)) throw capture::Refusal(imagePath + ": cannot read");
      // A run that sent no byte of the image has nothing to compare.
      if (!u.pieces.empty()) imageLine = capture::CompareImage(u, {bytes.begin(), bytes.end()});
    }
    const std::string text = capture::WriteScenario(u, o);
    // Comes before any output, so a Refusal here leaves OUT and standard output untouched.
    capture::CheckScenario(text);
    if (out.empty()) {
      // The flush makes a failed write show in the stream's state, which the next line tests.
      std::cout << text << std::flush;
      if (!std::cout) throw capture::Refusal("cannot write to standard output");
    } else {
      WriteAtomically(out, text);
    }

    std::string dev = "device: " + capture::Describe(choice.device);
    if (choice.ids) {
      char ids[16];
      std::snprintf(ids, sizeof ids, "%04x:%04x", choice.ids->first, choice.ids->second);
      dev += ", ids " + std::string(ids);
    }
    Say(dev);
    // Received counts the bytes moved, held those whose content was recorded: a piece of 4096
    // bytes recorded with 32 adds 4096 to one and 32 to the other.
    if (u.announced)
      Say("image: announced " + std::to_string(u.announcedLength) + " bytes, received " +
          std::to_string(u.received) + ", the capture holds " + std::to_string(u.held));
    else
      Say("image: none announced");
    for (const std::string& n : u.notes) Say(n);
    if (o.console)
      Say("console: " + o.console->encoding + ", language " +
          (o.console->language == 0x0404 ? "0x0404" : "0x0409"));
    if (!imageLine.empty()) Say(imageLine);
    return 0;
  } catch (const capture::Refusal& r) {
    Say(r.what());
    return 1;
  }
}
