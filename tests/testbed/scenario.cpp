/*
 * Turns a text file of directives into a Scenario, and a Scenario into sorted lines or JSON.
 * LoadScenario fetches the bytes; ReadScenario checks their encoding, cuts comments, finds each
 * line's first word in kDirectives and lets that entry's handler fill the Scenario. The handler
 * may also set a mode, and word and mode together pick a row of the worlds table. Those rows are
 * weighed against the named worlds only after the last line, which ends in a refusal or in
 * recorded skips. Block handlers share the stream and the line counter with the main loop, so both
 * move on past the block's body.
 */
#include "testbed/scenario.h"

#include <iconv.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <type_traits>

#include "testbed/worlds.h"

namespace testbed {

namespace {

// Upper bounds handed to Number, so that the casts the handlers make afterwards to 16 bits, 32
// bits or int lose nothing.
constexpr uint64_t kWord = 0xFFFF;
constexpr uint64_t kDword = 0xFFFFFFFFu;
constexpr uint64_t kCount = 0x7FFFFFFF;  // call and query counts, which the machine keeps as int

// A fixed set, so splitting does not hang on the locale. CR is in it, so a stray one between words
// separates them like a space.
const char kBlanks[] = " \t\n\v\f\r";

// Decimal, or hexadecimal after 0x; no sign and no octal, so a file reads the same to every
// reader. At most `max`.
bool Number(const std::string& word, uint64_t max, uint64_t* value) {
  // Writes `*value` only on success; callers that preset a default keep it when the word is
  // refused or not read at all.
  size_t i = 0;
  uint64_t base = 10;
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    base = 16;
    i = 2;
  }
  // Catches the empty word. A bare `0x` is not longer than two characters, so it is taken as
  // decimal and fails at its x.
  if (i == word.size()) return false;
  uint64_t v = 0;
  for (; i < word.size(); ++i) {
    const char c = word[i];
    uint64_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<uint64_t>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<uint64_t>(c - 'A' + 10);
    } else {
      return false;
    }
    // Checking the bound after each digit keeps v at or below `max`, so with the 32-bit bounds
    // used here the next multiplication cannot wrap. With max 255, "256" goes 2, 25, 256 and is
    // refused at the last step.
    v = v * base + digit;
    if (v > max) return false;
  }
  *value = v;
  return true;
}

// Service states by the words the files use for them, with their Windows numbers.
const struct {
  // Read in both directions: ReadExpectService goes from word to number, StateWord from number to
  // word. The numbers jump from 4 to 7, so a state of 5 or 6 has no word here.
  const char* word;
  uint32_t state;
} kServiceStates[] = {
    {"stopped", 1}, {"start-pending", 2}, {"stop-pending", 3}, {"running", 4}, {"paused", 7}};

// A `service-fault` line must name one of these exactly, case and trailing A included; any other
// function makes the line bad.
const char* const kServiceCalls[] = {"OpenSCManagerA",      "OpenServiceA", "QueryServiceStatus",
                                     "QueryServiceConfigA", "LocalAlloc",   "ChangeServiceConfigA",
                                     "ControlService",      "StartServiceA"};

// The transfer operations of `fault` lines.
const char* const kTransferOps[] = {"write", "read", "wait", "overlapped"};

// The modes of `fault` lines, and which take a count. A mode the scanner itself makes is the
// scanner model's word (tests/scanner/scanner_model.h): a new one is one entry here.
const struct {
  const char* word;
  // True when the line must carry a count after the mode, false when it must not; a missing and a
  // surplus count are both refused.
  bool counted;
} kFaultModes[] = {{"zero", false},     {"short", true},  {"long", true},  {"timeout", false},
                   {"overflow", false}, {"stall", false}, {"nodev", false}};

// Null for a word that is no mode.
const bool* FaultModeCounted(const std::string& mode) {
  // The pointer carries three answers: null for an unknown word, else the entry's flag. It points
  // into the static table, so it stays valid after the call. Test it for null before reading the
  // flag.
  for (const auto& m : kFaultModes) {
    if (mode == m.word) return &m.counted;
  }
  return nullptr;
}

// A run of blanks separates once, so there are no empty words: "  a   b " gives "a" and "b", and a
// blank line gives an empty list.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  size_t at = text.find_first_not_of(kBlanks);
  while (at != std::string::npos) {
    const size_t end = text.find_first_of(kBlanks, at);
    words.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? end : text.find_first_not_of(kBlanks, end);
  }
  return words;
}

// Unlike Words, keeps empty pieces: n separators give n + 1 parts, so "fault::1" gives "fault", ""
// and "1". DeviceWord counts on this, since it judges a word by its number of parts.
std::vector<std::string> Split(const std::string& text, char at) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = text.find(at, start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(kBlanks);
  // Text of blanks alone has no first character to start from; substr would throw on npos.
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The file name without its folder and its extension: the name of a case without a name line.
std::string Stem(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = base.find_last_of('.');
  // A dot in first place is part of the name, so ".case" stays whole. Only the last extension
  // goes: "dir/a.b.txt" gives "a.b".
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  return base;
}

// Strict UTF-8, as Python decodes it: no overlong forms, no surrogates, nothing past U+10FFFF.
bool ValidUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t extra;
    uint32_t cp;
    if (lead < 0x80) {
      ++i;
      // Leads from 0x80 to 0xC1 match no branch and are refused: they are continuation bytes, or
      // 0xC0 and 0xC1, which could only begin overlong forms. That is why two-byte sequences need
      // no range check further down.
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
      cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      cp = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      cp = lead & 0x07u;
    } else {
      return false;
    }
    // The sequence takes extra + 1 bytes from i on; this stops a character cut off at the end of
    // the text before the loop reads past it.
    if (text.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0u) != 0x80u) return false;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    // The lead byte alone does not rule these out. E0 80 80 decodes to 0, which is below 0x800 and
    // so overlong; ED A0 80 decodes to 0xD800, a surrogate; F4 90 80 80 decodes to 0x110000, past
    // the last code point.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// ---- One handler per directive ------------------------------------------------------------

enum class Verdict { kRead, kBad, kRepeated, kUnended };

// One directive line as its handler sees it.
struct Line {
  std::vector<std::string> w;  // the words without the comment, the directive first
  std::string rest;            // the text after the directive, trimmed
  // Stays "-" for a directive whose handler sets no mode, and the row is then looked up under
  // that.
  std::string mode = "-";      // set by the handler: the mode of worlds.tsv the line uses
  std::istream* in = nullptr;  // the lines after it (expect reads its body there)
  // Points at ReadScenario's own counter. ReadBody advances it, so messages about lines after a
  // block still give the right number.
  int* lineNo = nullptr;
  const WorldsTable* table = nullptr;
  std::string detail;  // set by the handler of a block: what in its body does not read
};

Verdict Check(bool ok) { return ok ? Verdict::kRead : Verdict::kBad; }

// A directive with exactly one number, up to `kMax`, for one setting.
template <auto kField, uint64_t kMax>
Verdict ReadOne(Line& l, Scenario& s) {
  // The setting and its bound are template arguments, so one function serves several entries of
  // kDirectives. The bound in the entry must fit the field's type, because the cast would cut off
  // a larger value silently. decltype of `s.*kField` is a reference, hence the remove_reference.
  uint64_t v;
  if (l.w.size() != 2 || !Number(l.w[1], kMax, &v)) return Verdict::kBad;
  s.*kField = static_cast<std::remove_reference_t<decltype(s.*kField)>>(v);
  return Verdict::kRead;
}

// Replaces the whole list, the Scenario's initial one included, and needs at least one number:
// `ready 1 0x10` gives 1 and 16. After a bad word the list is left part filled, and the callers
// turn the false into a refusal.
bool States(const Line& l, std::vector<uint16_t>* list) {
  list->clear();
  uint64_t v;
  for (size_t i = 1; i < l.w.size(); ++i) {
    if (!Number(l.w[i], kWord, &v)) return false;
    list->push_back(static_cast<uint16_t>(v));
  }
  return !list->empty();
}

bool IsStartType(uint64_t v) { return v == kAutoStart || v == kDemandStart || v == kDisabled; }

Verdict ReadName(Line& l, Scenario& s) {
  // Takes the rest of the line rather than the words, so blanks inside the name stay as written.
  // It replaces the name ReadScenario took from the path.
  s.name = l.rest;
  return Check(!l.rest.empty());
}

Verdict ReadWorlds(Line& l, Scenario& s) {
  s.worlds.assign(l.w.begin() + 1, l.w.end());
  // ReadScenario later turns these names into columns of the table without checking them again, so
  // an unknown name must stop here. A name given twice is bad too.
  for (size_t i = 0; i < s.worlds.size(); ++i) {
    if (!l.table->Nameable(s.worlds[i])) return Verdict::kBad;
    if (std::count(s.worlds.begin(), s.worlds.end(), s.worlds[i]) > 1) return Verdict::kBad;
  }
  return Check(!s.worlds.empty());
}

Verdict ReadArgs(Line& l, Scenario& s) {
  // Arguments are split at blanks with no quoting, so one cannot hold a blank or a `#`. A bare
  // `args` is good and means no arguments.
  s.args.assign(l.w.begin() + 1, l.w.end());
  return Verdict::kRead;
}

Verdict ReadDevice(Line& l, Scenario& s) {
  uint64_t n, vid, pid, fill;
  if (l.w.size() < 3 || !Number(l.w[1], 255, &n)) return Verdict::kBad;
  Scenario::Device d;
  d.number = static_cast<int>(n);
  d.kind = l.w[2];
  if (d.kind == "ids") {
    // `fill` is set only when this whole chain holds, and is read below only then. The full form
    // has seven words, as in `device 3 ids 1 2 fill 4`; without the last two it has five.
    const bool filled = l.w.size() == 7 && l.w[5] == "fill" && Number(l.w[6], 8, &fill);
    // The test of the word count comes first, so w[3] and w[4] exist by the time they are read.
    if ((l.w.size() != 5 && !filled) || !Number(l.w[3], kWord, &vid) ||
        !Number(l.w[4], kWord, &pid)) {
      return Verdict::kBad;
    }
    d.vendorId = static_cast<uint16_t>(vid);
    d.productId = static_cast<uint16_t>(pid);
    if (filled) d.fill = static_cast<int>(fill);
    l.mode = filled ? "fill" : "ids";
  } else if (d.kind == "target" || d.kind == "unopenable" || d.kind == "descriptor-fails") {
    if (l.w.size() != 3) return Verdict::kBad;
    l.mode = d.kind;
  } else {
    return Verdict::kBad;
  }
  // The number alone makes a repeat, even when the kinds differ.
  for (const auto& other : s.devices) {
    if (other.number == d.number) return Verdict::kRepeated;
  }
  s.devices.push_back(d);
  return Verdict::kRead;
}

Verdict ReadReady(Line& l, Scenario& s) { return Check(States(l, &s.ready)); }

Verdict ReadProgress(Line& l, Scenario& s) { return Check(States(l, &s.progress)); }

// Every pairing of an operation and a mode reads here; worlds.tsv says which pairings a world
// can present, so a fault that cannot happen is refused rather than left quietly out.
Verdict ReadFault(Line& l, Scenario& s) {
  uint64_t nth, count = 0;
  // Calls are counted from 1, so an nth of 0 is refused. The test of the length comes first and
  // covers w[1] to w[3].
  if (l.w.size() < 4 || !Number(l.w[2], kCount, &nth) || nth < 1) return Verdict::kBad;
  ScenarioFault f;
  f.op = l.w[1];
  f.nth = static_cast<int>(nth);
  f.mode = l.w[3];
  const bool known =
      std::find(std::begin(kTransferOps), std::end(kTransferOps), f.op) != std::end(kTransferOps);
  const bool* counted = FaultModeCounted(f.mode);
  // An uncounted mode takes exactly four words and a counted one exactly five. `fault write 2
  // short 10` reads as the second write with count 10, while `fault write 2 zero 10` is refused.
  // `count` stays 0 for the uncounted modes.
  if (!known || counted == nullptr ||
      !((!*counted && l.w.size() == 4) ||
        (*counted && l.w.size() == 5 && Number(l.w[4], kDword, &count)))) {
    return Verdict::kBad;
  }
  f.count = static_cast<uint32_t>(count);
  // One call can carry one fault, so the same operation and nth is a repeat whatever the mode.
  for (const auto& other : s.faults) {
    if (other.op == f.op && other.nth == f.nth) return Verdict::kRepeated;
  }
  s.faults.push_back(f);
  // The mode for the table has two words here, such as "write short", so each pairing has a row of
  // its own.
  l.mode = f.op + " " + f.mode;
  return Verdict::kRead;
}

Verdict ReadService(Line& l, Scenario& s) {
  const char* const kStates[] = {"running", "stopped", "paused", "missing", "no-rights"};
  if (l.w.size() != 2 ||
      std::find(std::begin(kStates), std::end(kStates), l.w[1]) == std::end(kStates)) {
    return Verdict::kBad;
  }
  s.service = l.mode = l.w[1];
  return Verdict::kRead;
}

Verdict ReadStartType(Line& l, Scenario& s) {
  uint64_t v;
  if (l.w.size() != 2 || !Number(l.w[1], kDword, &v) || !IsStartType(v)) return Verdict::kBad;
  s.serviceStartType = static_cast<uint32_t>(v);
  return Verdict::kRead;
}

Verdict ReadStop(Line& l, Scenario& s) {
  uint64_t v;
  // Only `after` takes a number, and 0 is allowed. With the other words serviceStopAfter keeps its
  // earlier value, so read it only when serviceStop is "after".
  if (l.w.size() == 3 && l.w[1] == "after" && Number(l.w[2], kCount, &v)) {
    s.serviceStopAfter = static_cast<int>(v);
  } else if (!(l.w.size() == 2 &&
               (l.w[1] == "at-once" || l.w[1] == "refuse" || l.w[1] == "never"))) {
    return Verdict::kBad;
  }
  s.serviceStop = l.mode = l.w[1];
  return Verdict::kRead;
}

Verdict ReadStart(Line& l, Scenario& s) {
  uint64_t v;
  // Both counted forms store their number in the same field; the fall-back flag is what tells them
  // apart afterwards.
  if (l.w.size() == 3 && (l.w[1] == "after" || l.w[1] == "falls-back-after") &&
      Number(l.w[2], kCount, &v)) {
    s.serviceStartAfter = static_cast<int>(v);
    s.serviceStartFallsBack = l.w[1] == "falls-back-after";
  } else if (l.w.size() == 2 && l.w[1] == "never") {
    s.serviceStartNever = true;
  } else {
    return Verdict::kBad;
  }
  l.mode = l.w[1];
  return Verdict::kRead;
}

Verdict ReadServiceFault(Line& l, Scenario& s) {
  // The error keeps this value when the line has no fourth word, since Number then does not run on
  // it.
  uint64_t nth, error = kErrorGenFailure;
  if (l.w.size() < 3 || l.w.size() > 4 ||
      std::find(std::begin(kServiceCalls), std::end(kServiceCalls), l.w[1]) ==
          std::end(kServiceCalls) ||
      !Number(l.w[2], kCount, &nth) || nth < 1 ||
      (l.w.size() == 4 && !Number(l.w[3], kDword, &error))) {
    return Verdict::kBad;
  }
  Scenario::ServiceFault f{l.w[1], static_cast<int>(nth), static_cast<uint32_t>(error)};
  // A repeat is the same function at the same call number, even with a different error.
  for (const auto& other : s.serviceFaults) {
    if (other.fn == f.fn && other.nth == f.nth) return Verdict::kRepeated;
  }
  s.serviceFaults.push_back(f);
  return Verdict::kRead;
}

Verdict ReadExpectService(Line& l, Scenario& s) {
  uint64_t type;
  if (l.w.size() != 3 || !Number(l.w[2], kDword, &type) || !IsStartType(type)) {
    return Verdict::kBad;
  }
  for (const auto& st : kServiceStates) {
    if (l.w[1] == st.word) {
      // The fields are set only once the word has been found, so the flag stands only beside a
      // state from the table: `running` stores 4.
      s.hasExpectService = true;
      s.expectServiceState = st.state;
      s.expectServiceStartType = static_cast<uint32_t>(type);
      return Verdict::kRead;
    }
  }
  return Verdict::kBad;
}

// A block's body, the lines after its directive up to a line `end`, as they stand: LF line
// ends, no comments taken out, blanks kept. False when the file ends first.
bool ReadBody(Line& l, std::string* body) {
  // Appends to `body`. The closing line must be exactly `end`, so " end" is still body text. One
  // CR is dropped per line, and the counter moves for the closing line too. A last line without a
  // line end is read like the others, but without an `end` the answer is still false.
  std::string line;
  while (std::getline(*l.in, line)) {
    ++*l.lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "end") return true;
    *body += line + "\n";
  }
  return false;
}

Verdict ReadExpect(Line& l, Scenario& s) {
  if (l.w.size() != 1) return Verdict::kBad;
  // The flag keeps an empty block, which expects no output, apart from a scenario that has no such
  // block and expects nothing in particular.
  s.hasExpect = true;
  return ReadBody(l, &s.expect) ? Verdict::kRead : Verdict::kUnended;
}

Verdict ReadExpectStderr(Line& l, Scenario& s) {
  if (l.w.size() != 1) return Verdict::kBad;
  s.hasExpectStderr = true;
  return ReadBody(l, &s.expectStderr) ? Verdict::kRead : Verdict::kUnended;
}

// One word of the device log as the suites read it: a command by its name, a reply by its
// state, a data write by its length (`data:image`: the whole image, as the world sends it), a
// command block cut short, a planned fault of a write or a read as a `fault` line plans it.
// The word as the log writes it, numbers in decimal; "" when it is none of these.
std::string DeviceWord(const std::string& word) {
  // These words carry no number to rewrite and are returned as they stand.
  for (const char* plain :
       {"ReadyQuery", "FirmwareWrite", "ProgressQuery", "partial", "data:image"}) {
    if (word == plain) return word;
  }
  const std::vector<std::string> p = Split(word, ':');
  uint64_t v, nth, count;
  // The bound depends on the kind: a reply's state is 16 bits, a length 32. Rewriting the number
  // gives one spelling for each value, so "reply:0x10" becomes "reply:16".
  if (p.size() == 2 && (p[0] == "reply" || p[0] == "data") &&
      Number(p[1], p[0] == "reply" ? kWord : kDword, &v)) {
    return p[0] + ":" + std::to_string(v);
  }
  if (p.size() < 4 || p[0] != "fault" || (p[1] != "write" && p[1] != "read") ||
      !Number(p[2], kCount, &nth) || nth < 1) {
    return std::string();
  }
  // Any mode a `fault` line may give a write or a read, so a new mode is one entry of
  // kFaultModes; whether a world can present it is its row of the worlds table.
  const bool* counted = FaultModeCounted(p[3]);
  if (counted == nullptr) return std::string();
  const std::string head = "fault:" + p[1] + ":" + std::to_string(nth) + ":" + p[3];
  // The same rule on counts as on `fault` lines: "fault:write:2:zero" has four parts, and
  // "fault:write:2:short:0x10" has five and becomes "fault:write:2:short:16".
  if (!*counted) return p.size() == 4 ? head : std::string();
  if (p.size() == 5 && Number(p[4], kDword, &count)) return head + ":" + std::to_string(count);
  return std::string();
}

// The words split by blanks over the body's lines, `#` starting a comment as on any line.
Verdict ReadExpectDevice(Line& l, Scenario& s) {
  if (l.w.size() != 1) return Verdict::kBad;
  s.hasExpectDevice = true;
  // Must be taken before ReadBody, which moves the counter on to the `end` line. At this point it
  // still holds the directive's own line.
  const int first = *l.lineNo + 1;
  std::string body;
  if (!ReadBody(l, &body)) return Verdict::kUnended;
  std::istringstream lines(body);
  std::string line;
  for (int at = first; std::getline(lines, line); ++at) {
    // With no `#` in the line, find gives npos and substr takes the whole line. The words of all
    // lines go into one list, so line breaks in the block carry no meaning.
    for (const auto& word : Words(line.substr(0, line.find('#')))) {
      const std::string logged = DeviceWord(word);
      if (logged.empty()) {
        l.detail = " (line " + std::to_string(at) + ": " + word + " is no word of the device log)";
        return Verdict::kBad;
      }
      s.expectDevice.push_back(logged);
    }
  }
  return Verdict::kRead;
}

// ReadScenario searches this table by word, so a new directive needs an entry here, and a row for
// each of its modes in the worlds table. Directives that do not repeat are checked for a second
// use before the handler runs; the handlers of `device`, `fault` and `service-fault` look for
// repeats themselves, each by its own key.
const struct Directive {
  const char* word;
  bool repeats;  // may stand on several lines
  // Gets a line whose w[0] is the directive. It may leave the Scenario partly changed when it does
  // not return kRead.
  Verdict (*read)(Line& line, Scenario& s);
} kDirectives[] = {
    {"name", false, ReadName},
    {"worlds", false, ReadWorlds},
    {"args", false, ReadArgs},
    {"language", false, ReadOne<&Scenario::language, kWord>},
    {"device", true, ReadDevice},
    {"ready", false, ReadReady},
    {"write-reply", false, ReadOne<&Scenario::writeReply, kWord>},
    {"progress", false, ReadProgress},
    {"fault", true, ReadFault},
    {"duration", false, ReadOne<&Scenario::durationMs, kDword>},
    {"service", false, ReadService},
    {"service-start-type", false, ReadStartType},
    {"service-wait-hint", false, ReadOne<&Scenario::serviceWaitHint, kDword>},
    {"service-stop", false, ReadStop},
    {"service-controls", false, ReadOne<&Scenario::serviceControls, kDword>},
    {"service-start", false, ReadStart},
    {"service-call-duration", false, ReadOne<&Scenario::serviceCallMs, kDword>},
    {"service-fault", true, ReadServiceFault},
    {"expect-service", false, ReadExpectService},
    {"expect", false, ReadExpect},
    {"expect-device", false, ReadExpectDevice},
    {"expect-stderr", false, ReadExpectStderr},
};

const char* StateWord(uint32_t state) {
  for (const auto& st : kServiceStates) {
    if (st.state == state) return st.word;
  }
  // Not reached for a state that ReadExpectService stored, since that came from the same table.
  return "?";
}

template <typename List>
std::string Join(const List& list) {
  std::string out;
  for (const auto& item : list) {
    if (!out.empty()) out += ' ';
    // Going through a stream lets one template serve strings and 16-bit numbers alike.
    std::ostringstream one;
    one << item;
    out += one.str();
  }
  return out;
}

// One line for any text: backslash, CR and LF escaped.
std::string Escape(const std::string& text) {
  // The backslash is escaped as well, or a backslash followed by n in the text would look the same
  // as a line break.
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// A JSON string: UTF-8 passes as it stands (the file was checked to be UTF-8), the rest of
// what JSON cannot hold raw is escaped.
std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, the bytes of a multi-byte character are negative and would pass for
    // control characters in the test below.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char code[8];
      snprintf(code, sizeof code, "\\u%04x", u);
      out += code;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// One JSON object, its members in the order given.
class JsonObject {
 public:
  // `json` goes in unchecked, so it must be complete JSON already; Text quotes its value first.
  // `text_` being empty marks the first member, which brings the opening brace.
  JsonObject& Raw(const std::string& key, const std::string& json) {
    text_ += (text_.empty() ? "{" : ", ") + Quote(key) + ": " + json;
    return *this;
  }
  JsonObject& Text(const std::string& key, const std::string& value) {
    return Raw(key, Quote(value));
  }
  JsonObject& Num(const std::string& key, uint64_t value) {
    return Raw(key, std::to_string(value));
  }
  // Adds the closing brace to a copy. `text_` itself stays open.
  std::string Close() const { return text_.empty() ? "{}" : text_ + "}"; }

 private:
  std::string text_;
};

template <typename List, typename Item>
std::string JsonList(const List& list, Item item) {
  // `item` must return JSON. That is not empty even for an empty string, which quotes to two
  // characters, so an empty `out` reliably means the first item.
  std::string out;
  for (const auto& each : list) out += (out.empty() ? "" : ", ") + item(each);
  return "[" + out + "]";
}

std::string Strings(const std::vector<std::string>& words) { return JsonList(words, Quote); }

template <typename T>
std::string Numbers(const std::vector<T>& numbers) {
  return JsonList(numbers, [](T v) { return std::to_string(v); });
}

}  // namespace

bool IsStrictUtf8(const std::string& text) { return ValidUtf8(text); }

std::string Utf8ToCp950(const std::string& utf8) {
  iconv_t cd = iconv_open("CP950", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string();
  // A CP950 character takes at most two bytes and comes from at least one byte of UTF-8, so twice
  // the input is room enough.
  std::string out(utf8.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  char* o = &out[0];
  size_t outLeft = out.size();
  size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
  // Closed before the result is judged, so the descriptor is released on failure too.
  iconv_close(cd);
  // A failed conversion gives the empty string, the same answer as for empty input; the caller
  // cannot tell the two apart.
  if (r == static_cast<size_t>(-1)) return std::string();
  // iconv has lowered outLeft by what it wrote, so the difference is the length used.
  out.resize(out.size() - outLeft);
  return out;
}

bool Scenario::Names(const std::string& world) const {
  return std::find(worlds.begin(), worlds.end(), world) != worlds.end();
}

std::string Scenario::SkipReason(const std::string& world) const {
  // Gathers the codes ReadScenario recorded for this world, so codes a and b for world w give "w
  // shows only in part: a, b". The empty string means that nothing is skipped there.
  std::string codes;
  for (const auto& skip : skips) {
    if (skip.first == world) codes += (codes.empty() ? "" : ", ") + skip.second;
  }
  return codes.empty() ? codes : world + " shows only in part: " + codes;
}

std::string Scenario::ExpectedOutput() const {
  std::string bytes = Utf8ToCp950(expect);
  std::string out;
  // Encodes first and adds the CRs afterwards. That works on single bytes because the second byte
  // of a CP950 character is 0x40 or more and cannot be taken for LF.
  for (char ch : bytes) {
    if (ch == '\n') out += '\r';
    out += ch;
  }
  return out;
}

bool LoadScenario(const std::string& path, Scenario* s, std::string* error, std::string* code) {
  return LoadScenario(path, Worlds(), s, error, code);
}

bool LoadScenario(const std::string& path, const WorldsTable& table, Scenario* s,
                  std::string* error, std::string* code) {
  // Binary, so the bytes reach the UTF-8 check and the line reader without translation.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // `code` may be null here, as in ReadScenario; `error` may not. On this path `*s` is left as
    // it was.
    if (code != nullptr) *code = "unreadable";
    *error = path + ": cannot be read";
    return false;
  }
  std::ostringstream whole;
  whole << file.rdbuf();
  return ReadScenario(whole.str(), path, table, s, error, code);
}

bool ReadScenario(const std::string& contents, const std::string& path, const WorldsTable& table,
                  Scenario* s, std::string* error, std::string* code) {
  // Stands in for a null `code`, so that `refuse` can write without asking.
  std::string ignored;
  if (code == nullptr) code = &ignored;
  auto refuse = [&](const std::string& c, const std::string& why) {
    *code = c;
    *error = why;
    return false;
  };
  // Checked before `*s` is reset, so this refusal leaves the caller's Scenario alone. Any later
  // one leaves it partly filled, and it should not be used then.
  if (!ValidUtf8(contents)) return refuse("not-utf8", path + ": not UTF-8 text");

  *s = Scenario();
  // Set before any line is read, so that a `name` line overrides it.
  s->name = Stem(path);
  // Kept for the pass after the loop, which needs the row itself; Scenario::Use holds on to the
  // row's code alone.
  struct Use {
    const WorldsRow* row;
    int lineNo;
    std::string text;
  };
  std::vector<Use> uses;
  std::vector<std::string> seen;
  std::istringstream in(contents);
  std::string raw;
  int lineNo = 0;
  while (std::getline(in, raw)) {
    ++lineNo;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    // The comment is cut before the words are split, so a `#` ends the line even in the middle of
    // a word: `args a#b` passes the one argument "a".
    const std::string text = Trim(raw.substr(0, raw.find('#')));
    const std::string where = path + ":" + std::to_string(lineNo) + ": ";
    Line line;
    line.w = Words(text);
    if (line.w.empty()) continue;
    const std::string word = line.w[0];
    line.rest = Trim(text.substr(word.size()));
    // A block's handler reads on in this same stream with this same counter, so the loop picks up
    // at the line after `end`.
    line.in = &in;
    line.lineNo = &lineNo;
    line.table = &table;
    const Directive* d = nullptr;
    for (const auto& candidate : kDirectives) {
      if (word == candidate.word) d = &candidate;
    }
    if (d == nullptr) return refuse("unknown-directive", where + "unknown directive " + word);
    if (!d->repeats) {
      if (std::find(seen.begin(), seen.end(), word) != seen.end()) {
        return refuse("repeated-" + word, where + word + " given twice");
      }
      seen.push_back(word);
    }
    // A block's handler moves lineNo on to its `end`; the use should point at the directive.
    const int first = lineNo;
    switch (d->read(line, *s)) {
      case Verdict::kRead:
        break;
      case Verdict::kBad:
        return refuse("bad-" + word, where + "not a " + word + " line: " + text + line.detail);
      case Verdict::kRepeated:
        return refuse("repeated-" + word, where + "repeats an earlier " + word + " line: " + text);
      case Verdict::kUnended:
        return refuse("unended-" + word, where + word + " without end");
    }
    // Looked up after the handler has run, because that is where the mode is set: `fault write 2
    // short 10` asks for "fault" with "write short", and `ready` for "ready" with "-".
    const WorldsRow* row = table.Find(word, line.mode);
    if (row == nullptr) {
      return refuse("unlisted", where + word + " " + line.mode + " has no row in worlds.tsv");
    }
    uses.push_back({row, first, text});
    s->uses.push_back({row->code, first, text});
  }
  // The worlds line may stand anywhere, so what the named worlds make of the other lines is
  // judged once the whole file is read.
  for (const auto& use : uses) {
    for (const auto& world : s->worlds) {
      // The index is good for every name here, since ReadWorlds let through only names the table
      // knows.
      const size_t column = static_cast<size_t>(table.World(world));
      const Presence p = use.row->presence[column];
      // Lines are judged in file order, so the first one a named world cannot present decides the
      // refusal and gives its row's code.
      if (p == Presence::kRefuse) {
        return refuse(use.row->code, path + ":" + std::to_string(use.lineNo) + ": worlds names " +
                                         world + ", which cannot present " + use.text);
      }
      // Several lines may share a row; its code is recorded once for each world.
      const std::pair<std::string, std::string> skip{world, use.row->code};
      if (p == Presence::kSkip &&
          std::find(s->skips.begin(), s->skips.end(), skip) == s->skips.end()) {
        s->skips.push_back(skip);
      }
    }
  }
  return true;
}

std::string DumpScenario(const Scenario& s) {
  std::vector<std::string> lines;
  // A setting with nothing in it still gets a line, made of the key alone.
  auto add = [&](const std::string& key, const std::string& value) {
    lines.push_back(value.empty() ? key : key + " " + value);
  };
  auto n = [](uint64_t v) { return std::to_string(v); };
  add("name", s.name);
  add("worlds", Join(s.worlds));
  add("args", Join(s.args));
  add("language", n(s.language));
  for (const auto& d : s.devices) {
    std::string v = n(static_cast<uint64_t>(d.number)) + " " + d.kind;
    if (d.kind == "ids") v += " " + n(d.vendorId) + " " + n(d.productId);
    // A negative fill means that the line gave none.
    if (d.fill >= 0) v += " fill " + n(static_cast<uint64_t>(d.fill));
    add("device", v);
  }
  add("ready", Join(s.ready));
  add("write-reply", n(s.writeReply));
  add("progress", Join(s.progress));
  for (const auto& f : s.faults) {
    // The count appears only for modes that take one, which gives back the form ReadFault accepts.
    const bool* counted = FaultModeCounted(f.mode);
    add("fault", f.op + " " + n(static_cast<uint64_t>(f.nth)) + " " + f.mode +
                     (counted && *counted ? " " + n(f.count) : ""));
  }
  add("duration", n(s.durationMs));
  add("service", s.service);
  add("service-start-type", n(s.serviceStartType));
  add("service-wait-hint", n(s.serviceWaitHint));
  add("service-stop",
      s.serviceStop +
          (s.serviceStop == "after" ? " " + n(static_cast<uint64_t>(s.serviceStopAfter)) : ""));
  // Negative means not given, and then there is no line at all.
  if (s.serviceControls >= 0) add("service-controls", n(static_cast<uint64_t>(s.serviceControls)));
  add("service-start", s.serviceStartNever
                           ? std::string("never")
                           : std::string(s.serviceStartFallsBack ? "falls-back-after " : "after ") +
                                 n(static_cast<uint64_t>(s.serviceStartAfter)));
  add("service-call-duration", n(s.serviceCallMs));
  for (const auto& f : s.serviceFaults) {
    add("service-fault", f.fn + " " + n(static_cast<uint64_t>(f.nth)) + " " + n(f.error));
  }
  if (s.hasExpectService) {
    add("expect-service",
        std::string(StateWord(s.expectServiceState)) + " " + n(s.expectServiceStartType));
  }
  // Escaped to a single line, or the sort below would scatter the body's lines.
  if (s.hasExpect) add("expect", Escape(s.expect));
  if (s.hasExpectDevice) add("expect-device", Join(s.expectDevice));
  if (s.hasExpectStderr) add("expect-stderr", Escape(s.expectStderr));
  for (const auto& skip : s.skips) add("skip", skip.first + " " + skip.second);
  // Sorting makes the result independent of the order of the adds and of the directives in the
  // file. The order is by bytes, so "device 10 target" comes before "device 2 target".
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Unlike the dump, the shape is fixed: every member is present, null stands for what was not
// given, and lists keep the order of the Scenario.
std::string ScenarioJson(const Scenario& s, const WorldsTable& table) {
  const auto device = [](const Scenario::Device& d) {
    return JsonObject()
        .Num("number", static_cast<uint64_t>(d.number))
        .Text("kind", d.kind)
        .Num("vid", d.vendorId)
        .Num("pid", d.productId)
        .Raw("fill", d.fill < 0 ? "null" : std::to_string(d.fill))
        .Close();
  };
  // `n` is written for every mode and is 0 where the mode takes no count.
  const auto fault = [](const ScenarioFault& f) {
    return JsonObject()
        .Text("op", f.op)
        .Num("k", static_cast<uint64_t>(f.nth))
        .Text("mode", f.mode)
        .Num("n", f.count)
        .Close();
  };
  const auto serviceFault = [](const Scenario::ServiceFault& f) {
    return "[" + Quote(f.fn) + ", " + std::to_string(f.nth) + ", " + std::to_string(f.error) + "]";
  };
  // A use holds only its row's code, so the row is found again by that code. A row's presence list
  // runs parallel to the table's worlds, and the index pairs the two.
  const auto use = [&table](const Scenario::Use& u) {
    JsonObject presence;
    for (const auto& row : table.rows) {
      if (row.code != u.code) continue;
      for (size_t i = 0; i < table.worlds.size(); ++i) {
        presence.Text(table.worlds[i], PresenceWord(row.presence[i]));
      }
    }
    return JsonObject()
        .Text("code", u.code)
        .Num("line", static_cast<uint64_t>(u.line))
        .Text("text", u.text)
        .Raw("presence", presence.Close())
        .Close();
  };
  const auto skip = [](const std::pair<std::string, std::string>& k) {
    return "[" + Quote(k.first) + ", " + Quote(k.second) + "]";
  };
  return JsonObject()
             .Text("name", s.name)
             .Raw("worlds", Strings(s.worlds))
             .Raw("args", Strings(s.args))
             .Num("language", s.language)
             .Raw("devices", JsonList(s.devices, device))
             .Raw("ready", Numbers(s.ready))
             .Num("write_reply", s.writeReply)
             .Raw("progress", Numbers(s.progress))
             .Raw("faults", JsonList(s.faults, fault))
             .Num("duration", s.durationMs)
             .Text("service", s.service)
             .Num("service_start_type", s.serviceStartType)
             .Num("service_wait_hint", s.serviceWaitHint)
             .Text("service_stop", s.serviceStop)
             .Num("service_stop_after", static_cast<uint64_t>(s.serviceStopAfter))
             .Raw("service_controls",
                  s.serviceControls < 0 ? "null" : std::to_string(s.serviceControls))
             .Text("service_start", s.serviceStartNever       ? "never"
                                    : s.serviceStartFallsBack ? "falls-back-after"
                                                              : "after")
             .Num("service_start_after", static_cast<uint64_t>(s.serviceStartAfter))
             .Num("service_call_duration", s.serviceCallMs)
             .Raw("service_faults", JsonList(s.serviceFaults, serviceFault))
             .Raw("expect_service", s.hasExpectService
                                        ? "[" + Quote(StateWord(s.expectServiceState)) + ", " +
                                              std::to_string(s.expectServiceStartType) + "]"
                                        : "null")
             .Raw("expect", s.hasExpect ? Quote(s.expect) : "null")
             .Raw("expect_device", s.hasExpectDevice ? Strings(s.expectDevice) : "null")
             .Raw("expect_stderr", s.hasExpectStderr ? Quote(s.expectStderr) : "null")
             .Raw("uses", JsonList(s.uses, use))
             .Raw("skips", JsonList(s.skips, skip))
             .Close() +
         "\n";
}

// The counterpart of ScenarioJson for a refused file. That output has no "refused" member, so its
// presence tells the two apart.
std::string RefusalJson(const std::string& code, const std::string& error) {
  return JsonObject().Text("refused", code).Text("error", error).Close() + "\n";
}

}  // namespace testbed
