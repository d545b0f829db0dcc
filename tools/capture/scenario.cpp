// The console text of the run, and the scenario file written from the update.
#include "testbed/scenario.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <sstream>

#include "capture.h"
#include "tables.h"
#include "testbed/worlds.h"

namespace capture {
namespace {

// Gives one piece more than there are separators, so the result is never empty: "a\n" split at the
// line end gives "a" and "", and an empty string gives one empty piece. Callers that don't want
// the empty pieces must skip them.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// The rows of a tab-separated table after its comments, the first of them its column names.
std::vector<std::vector<std::string>> Rows(const char* text) {
  std::vector<std::vector<std::string>> rows;
  // Dropping blank and # lines here makes the column names rows[0], which callers index at once.
  for (const std::string& line : Split(text, '\n'))
    if (!line.empty() && line[0] != '#') rows.push_back(Split(line, '\t'));
  return rows;
}

size_t Column(const std::vector<std::string>& names, const std::string& name) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  // A logic_error rather than a Refusal, since the table is built into the program and no capture
  // or console text can cause this.
  throw std::logic_error("the embedded table has no column " + name);
}

bool FromCp950(const std::string& in, std::string* out) {
  iconv_t cd = iconv_open("UTF-8", "CP950");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv has no CP950");
  // A CP950 character is one or two bytes and takes at most four in UTF-8, so four times the input
  // always has room. The extra 4 keep the buffer non-empty for empty input.
  std::string buf(in.size() * 4 + 4, '\0');
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char* dst = buf.data();
  size_t dstLeft = buf.size();
  const size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
  iconv_close(cd);
  // Bytes that are not CP950, or a character cut off at the end, make the conversion fail; *out is
  // then left as it was.
  if (r == static_cast<size_t>(-1) || srcLeft) return false;
  buf.resize(buf.size() - dstLeft);
  *out = buf;
  return true;
}

// The Chinese catalogue's texts that the English one does not have (the progress line and
// "Checking firmware..." are English in both), line by line.
std::set<std::string> ChineseOnlyLines() {
  const auto rows = Rows(kMessagesTsv);
  const size_t en = Column(rows[0], "english"), zh = Column(rows[0], "chinese"),
               stream = Column(rows[0], "stream");
  std::set<std::string> english, chinese;
  auto pieces = [](const std::string& text, std::set<std::string>* into) {
    std::string t = text;
    // The table spells a line end as a backslash and an n, so these become real line ends before
    // the split. A piece with a brace is left out: it holds a placeholder, which would not appear
    // literally in printed text.
    for (size_t at; (at = t.find("\\n")) != std::string::npos;) t.replace(at, 2, "\n");
    for (const std::string& p : Split(t, '\n'))
      if (!p.empty() && p.find('{') == std::string::npos) into->insert(p);
  };
  for (size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].size() <= std::max(en, zh) || rows[i][stream] != "stdout") continue;
    pieces(rows[i][en], &english);
    pieces(rows[i][zh], &chinese);
  }
  std::set<std::string> only;
  for (const std::string& p : chinese)
    if (!english.count(p)) only.insert(p);
  return only;
}

// The catalogue's text of a message in a language column, its line end left off.
std::string CatalogueLine(const std::string& key, const std::string& column) {
  const auto rows = Rows(kMessagesTsv);
  const size_t k = Column(rows[0], "key"), c = Column(rows[0], column);
  for (size_t i = 1; i < rows.size(); ++i)
    if (rows[i].size() > std::max(k, c) && rows[i][k] == key) {
      const std::string& text = rows[i][c];
      // Keeps the first line only. Without a spelled-out line end, find gives npos and substr
      // returns the whole text.
      return text.substr(0, text.find("\\n"));
    }
  throw std::logic_error("the embedded catalogue has no message " + key);
}

// The messages the update's ways out end with, in either language (src/run/update_sequence.cpp:
// each return of UpdateScanner that follows an exchange).
const char* const kRunEndMessages[] = {"12", "13", "15", "16", "19", "20"};

// Maps both languages' texts to their key, then compares whole lines, so a message embedded in a
// longer line does not count. Later matches overwrite earlier ones; the result is empty when none
// occurs.
std::string LastRunEndMessage(const std::string& text) {
  std::map<std::string, std::string> keyOf;
  for (const char* key : kRunEndMessages)
    for (const char* column : {"english", "chinese"}) keyOf[CatalogueLine(key, column)] = key;
  std::string last;
  for (const std::string& line : Split(text, '\n')) {
    const auto it = keyOf.find(line);
    if (it != keyOf.end()) last = it->second;
  }
  return last;
}

std::string Hex4(uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%04x", v);
  return b;
}

}  // namespace

Console ReadConsole(const std::string& bytes) {
  Console c;
  // UTF-8 is tried first because its bytes can also decode as CP950, into the wrong characters.
  // Plain ASCII therefore counts as UTF-8.
  if (testbed::IsStrictUtf8(bytes)) {
    c.text = bytes;
    c.encoding = "UTF-8";
  } else if (FromCp950(bytes, &c.text)) {
    c.encoding = "Big5";
  } else {
    throw Refusal("the console text is neither UTF-8 nor Big5 (code page 950)");
  }
  std::string lf;
  for (size_t i = 0; i < c.text.size(); ++i) {
    // Drops a CR only directly before an LF. "a\r\r\n" becomes "a\r\n", whose remaining CR is
    // refused below.
    if (c.text[i] == '\r' && i + 1 < c.text.size() && c.text[i + 1] == '\n') continue;
    lf += c.text[i];
  }
  c.text = lf;
  // Empty text passes: it gives an expect block with no lines.
  if (!c.text.empty() && c.text.back() != '\n')
    throw Refusal("the console text does not end with a line end, which an expect block "
                  "cannot show");
  for (const std::string& line : Split(c.text, '\n')) {
    if (line == "end")
      throw Refusal("the console text has a line \"end\", which would end the expect block");
    if (!line.empty() && line.back() == '\r')
      throw Refusal("the console text has a line ending in a lone CR, which an expect block "
                    "cannot show");
  }
  // One Chinese-only piece anywhere in the text settles the language; otherwise the field keeps
  // its initial value.
  for (const std::string& piece : ChineseOnlyLines())
    if (c.text.find(piece) != std::string::npos) {
      c.language = 0x0404;
      break;
    }
  // Must follow the CR removal, as the messages are compared with whole lines.
  c.lastMessage = LastRunEndMessage(c.text);
  return c;
}

std::string MessageText(const std::string& key) { return CatalogueLine(key, "english"); }

// The worlds table as the converter was built with it.
static const testbed::WorldsTable& Worlds() {
  // Parsed on the first call and shared by later ones.
  static const testbed::WorldsTable table = [] {
    testbed::WorldsTable t;
    std::string error;
    if (!testbed::ParseWorldsTable(kWorldsTsv, "worlds.tsv", &t, &error))
      throw std::logic_error("the embedded worlds table: " + error);
    return t;
  }();
  return table;
}

std::vector<std::string> DefaultWorlds(const Update& u) {
  const testbed::WorldsTable& table = Worlds();
  // What the converter writes, each as the table's directive and mode.
  std::vector<std::pair<std::string, std::string>> used = {
      {"name", "-"},  {"worlds", "-"},   {"language", "-"}, {"device", "target"},
      {"ready", "-"}, {"write-reply", "-"}, {"progress", "-"}, {"expect", "-"},
      {"expect-device", "-"}};
  // Each fault narrows the choice further, since the table has a row for each pair of operation
  // and mode.
  for (const Fault& f : u.faults) used.push_back({"fault", f.op + " " + f.mode});
  std::vector<std::string> worlds;
  for (size_t w = 0; w < table.worlds.size(); ++w) {
    // A world that runs another's files is never named in a worlds line.
    if (!table.follows[w].empty()) continue;
    bool refused = false;
    for (const auto& [d, m] : used) {
      const testbed::WorldsRow* row = table.Find(d, m);
      if (!row) throw std::logic_error("the worlds table has no row " + d + " " + m);
      // One refusal rules the world out. The loop still goes on, so a missing row is reported even
      // for a world already refused.
      refused = refused || row->presence[w] == testbed::Presence::kRefuse;
    }
    if (!refused) worlds.push_back(table.worlds[w]);
  }
  return worlds;
}

std::vector<std::string> KnownWorlds() {
  std::vector<std::string> known;
  for (const auto& w : Worlds().worlds) {
    if (Worlds().Nameable(w)) known.push_back(w);
  }
  return known;
}

// Parses the text with the testbed's own reader and discards the result; only the reader's verdict
// matters.
void CheckScenario(const std::string& text) {
  testbed::Scenario s;
  std::string error, code;
  if (!testbed::ReadScenario(text, "converted.scn", Worlds(), &s, &error, &code))
    throw Refusal("the scenario reader refuses what the capture gives (" + code + "): " + error);
}

std::string WriteScenario(const Update& u, const ScenarioOptions& o) {
  std::ostringstream s;
  auto list = [&](const char* name, const std::vector<uint16_t>& v) {
    // A directive without values gets no line at all.
    if (v.empty()) return;
    s << name;
    for (uint16_t x : v) s << ' ' << x;
    s << '\n';
  };
  s << "# Converted from a USB capture by scanfw-capture.\n";
  s << "name " << o.name << '\n';
  // Worlds given in the options replace the computed ones and are not checked against the table
  // here.
  const auto worlds = o.worlds.empty() ? DefaultWorlds(u) : o.worlds;
  s << "worlds";
  for (const std::string& w : worlds) s << ' ' << w;
  s << '\n';
  if (o.console) s << "language " << Hex4(o.console->language) << '\n';
  s << "device 0 target\n";
  list("ready", u.ready);
  // Tests for presence, not value, so a reply of 0 is still written.
  if (u.writeReply) s << "write-reply " << *u.writeReply << '\n';
  list("progress", u.progress);
  for (const Fault& f : u.faults) s << f.Line() << '\n';
  // The text must end with a line end or be empty, so that "end" stands on its own line, and must
  // hold no "end" line itself. ReadConsole refuses text that breaks either rule.
  if (o.console) s << "expect\n" << o.console->text << "end\n";
  s << "expect-device\n";
  for (const auto& line : u.transcript) {
    // The space goes before each word but the first, so no line ends in a space.
    for (size_t i = 0; i < line.size(); ++i) s << (i ? " " : "") << line[i];
    s << '\n';
  }
  s << "end\n";
  return s.str();
}

}  // namespace capture
