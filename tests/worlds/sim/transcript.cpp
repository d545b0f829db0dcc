/*
 * Turns the scanner's device log into the short words of a scenario's expect-device, so that a
 * test can compare the two lists. DeviceTranscript splits each line at white space, chooses the
 * form by its first word and emits at most one word per line, in log order; lines of other kinds
 * are dropped. AsShownHere prepares the expected side. Neither keeps state between calls.
 */
#include "worlds/sim/transcript.h"

#include <sstream>

#include "scanner_model.h"

namespace testbed {

namespace {

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The value of `name=` among the line's words; empty when it has none.
std::string Field(const std::vector<std::string>& words, const std::string& name) {
  for (const std::string& w : words) {
    // The equals sign is part of the match, so asking for len does not pick up length=5.
    if (w.compare(0, name.size() + 1, name + "=") == 0) return w.substr(name.size() + 1);
  }
  return std::string();
}

// A logged block by its bytes alone, whatever the model replied to it.
std::string CommandWord(const std::string& hex) {
  std::vector<uint8_t> bytes;
  // Two digits make one byte, so 2002 gives 0x20 and 0x02; an odd last digit is ignored.
  for (size_t at = 0; at + 1 < hex.size(); at += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(at, 2), nullptr, 16)));
  }
  switch (scanner_recognise(bytes.data(), static_cast<uint32_t>(bytes.size()))) {
    case SCANNER_READY_QUERY:
      return "ReadyQuery";
    case SCANNER_PROGRESS_QUERY:
      return "ProgressQuery";
    case SCANNER_FIRMWARE_WRITE:
      return "FirmwareWrite";
    default:
      return "unknown:" + hex;
  }
}

}  // namespace

std::vector<std::string> DeviceTranscript(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  for (const std::string& line : log) {
    const std::vector<std::string> w = Words(line);
    if (w.size() < 2) continue;
    if (w[0] == "cmd" && w.size() >= 3) {
      out.push_back(CommandWord(w[2]));
    } else if (w[0] == "data") {
      out.push_back("data:" + Field(w, "len"));
    } else if (w[0] == "read") {
      out.push_back("reply:" + Field(w, "state"));
    } else if (w[0] == "fault") {
      std::string word = "fault";
      // The line "fault write 1 short 3" becomes fault:write:1:short:3.
      for (size_t i = 1; i < w.size(); ++i) word += ":" + w[i];
      out.push_back(word);
    } else if (w[0] == "partial-cmd") {
      out.push_back("partial");
    }
  }
  return out;
}

std::vector<std::string> AsShownHere(const std::vector<std::string>& words, uint32_t imageLength) {
  std::vector<std::string> out;
  for (const std::string& w : words) {
    // With an imageLength of 12345, data:image becomes data:12345; a length written out in the
    // file stays as it is.
    out.push_back(w == "data:image" ? "data:" + std::to_string(imageLength) : w);
  }
  return out;
}

}  // namespace testbed
