/*
 * Turns the tab-separated worlds table into a WorldsTable and answers lookups on it.
 * ReadWorldsTable loads the file and hands its text to ParseWorldsTable, which fixes the columns
 * from the header and then checks each row against them before keeping it. `worlds`, `follows` and
 * a row's `presence` and `cells` run in parallel, so one index from World() serves them all.
 * Worlds() does this once for the project's table, and WorldsMarkdown renders a parsed table.
 */
#include "testbed/worlds.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testbed {

namespace {

// Empty cells are kept, so the count is the number of tabs plus one: "a\t\tb" gives "a", "", "b".
// The row width check relies on that.
std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    cells.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return cells;
    start = tab + 1;
  }
}

// Read in both directions, by ParsePresence and PresenceWord, so a new Presence needs its entry
// here.
const struct {
  const char* word;
  Presence presence;
} kWords[] = {{"yes", Presence::kYes},
              {"unchecked", Presence::kUnchecked},
              {"skip", Presence::kSkip},
              {"refuse", Presence::kRefuse}};

bool ParsePresence(const std::string& cell, Presence* presence) {
  // Without a colon, find gives npos and substr takes the whole cell; "skip: note" gives "skip".
  const std::string word = cell.substr(0, cell.find(':'));
  for (const auto& w : kWords) {
    if (word == w.word) {
      *presence = w.presence;
      return true;
    }
  }
  return false;
}

}  // namespace

const char* PresenceWord(Presence presence) {
  for (const auto& w : kWords) {
    if (presence == w.presence) return w.word;
  }
  return "?";
}

int WorldsTable::World(const std::string& name) const {
  for (size_t i = 0; i < worlds.size(); ++i) {
    if (worlds[i] == name) return static_cast<int>(i);
  }
  return -1;
}

bool WorldsTable::Nameable(const std::string& name) const {
  const int column = World(name);
  // The test for -1 must come first, as it guards the index.
  return column >= 0 && follows[static_cast<size_t>(column)].empty();
}

const WorldsRow* WorldsTable::Find(const std::string& directive, const std::string& mode) const {
  for (const auto& row : rows) {
    if (row.directive == directive && row.mode == mode) return &row;
  }
  return nullptr;
}

bool ReadWorldsTable(const std::string& path, WorldsTable* table, std::string* error) {
  std::ifstream file(path);
  if (!file) {
    *error = path + ": cannot be read";
    return false;
  }
  std::ostringstream whole;
  whole << file.rdbuf();
  return ParseWorldsTable(whole.str(), path, table, error);
}

// Clears `table` first; after false it still holds what came before the bad line.
bool ParseWorldsTable(const std::string& contents, const std::string& path, WorldsTable* table,
                      std::string* error) {
  std::istringstream file(contents);
  *table = WorldsTable();
  const std::vector<std::string> kFixed = {"directive", "mode", "code"};
  std::string line;
  int lineNo = 0;
  bool header = false;
  while (std::getline(file, line)) {
    ++lineNo;
    // getline strips only the line feed; a CR left behind would end up in the last cell.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> cells = Cells(line);
    const std::string where = path + ":" + std::to_string(lineNo) + ": ";
    if (!header) {
      // The size test comes first because std::equal reads three cells; `<=` also demands at least
      // one world.
      if (cells.size() <= kFixed.size() ||
          !std::equal(kFixed.begin(), kFixed.end(), cells.begin())) {
        *error = where + "the header is directive, mode, code, then one column per world";
        return false;
      }
      for (auto cell = cells.begin() + kFixed.size(); cell != cells.end(); ++cell) {
        // For "kernel(linux)", open is 6 and the size 13: the name is the first 6 characters, the
        // followed world the 13 - 6 - 2 = 5 from position 7.
        const size_t open = cell->find('(');
        const bool follower = open != std::string::npos && cell->back() == ')';
        table->worlds.push_back(follower ? cell->substr(0, open) : *cell);
        table->follows.push_back(follower ? cell->substr(open + 1, cell->size() - open - 2) : "");
      }
      // Runs once all columns are in, so a follower may stand left of its world. Following another
      // follower is refused.
      for (const auto& followed : table->follows) {
        if (!followed.empty() && !table->Nameable(followed)) {
          *error = where + "a column follows " + followed + ", which is no world of its own";
          return false;
        }
      }
      header = true;
      continue;
    }
    if (cells.size() != kFixed.size() + table->worlds.size()) {
      *error = where + "a row has one cell per column";
      return false;
    }
    WorldsRow row{cells[0], cells[1], cells[2], {}, {cells.begin() + kFixed.size(), cells.end()}};
    for (const auto& cell : row.cells) {
      Presence p;
      if (!ParsePresence(cell, &p)) {
        *error = where + "a cell starts with yes, unchecked, skip or refuse: " + cell;
        return false;
      }
      row.presence.push_back(p);
    }
    // Keeps codes unique, and directive and mode pairs too, so Find's first match is the only one.
    for (const auto& other : table->rows) {
      if (other.code == row.code || (other.directive == row.directive && other.mode == row.mode)) {
        *error = where + "row " + row.code + " repeats another";
        return false;
      }
    }
    table->rows.push_back(row);
  }
  // Reached when the contents hold only blank lines and comments; a header without rows passes.
  if (!header) {
    *error = path + ": no header";
    return false;
  }
  return true;
}

const WorldsTable& Worlds() {
  static const WorldsTable table = [] {
    WorldsTable t;
    std::string error;
    if (!ReadWorldsTable(SCANFW_WORLDS_TABLE, &t, &error)) {
      fprintf(stderr, "worlds table: %s\n", error.c_str());
      exit(2);
    }
    return t;
  }();
  return table;
}

std::string WorldsMarkdown(const WorldsTable& table) {
  std::string out = "| directive | mode | code |";
  std::string rule = "|---|---|---|";
  for (size_t i = 0; i < table.worlds.size(); ++i) {
    const std::string& w = table.worlds[i];
    out += " " + (table.follows[i].empty() ? w : w + " (runs the " + table.follows[i] + " files)") +
           " |";
    rule += "---|";
  }
  out += "\n" + rule + "\n";
  for (const auto& row : table.rows) {
    out += "| `" + row.directive + "` | " + (row.mode == "-" ? "" : "`" + row.mode + "`") + " | `" +
           row.code + "` |";
    for (const auto& cell : row.cells) out += " " + cell + " |";
    out += "\n";
  }
  return out;
}

}  // namespace testbed
