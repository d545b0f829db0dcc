// Which world presents which directive and mode of a scenario file: the table in
// tests/scenarios/worlds.tsv, as data the scenario reader follows.
#pragma once

#include <string>
#include <vector>

namespace testbed {

// What a world does with a case that uses one directive and mode.
enum class Presence {
  kYes,        // presents it as written
  kUnchecked,  // runs the case, without checking this
  kSkip,       // shows it only in part: the case is skipped there
  kRefuse,     // cannot present it: a file naming the world is refused
};

// The word a cell starts with for it.
const char* PresenceWord(Presence presence);

struct WorldsRow {
  std::string directive;
  std::string mode;                // "-" for a directive without modes
  std::string code;                // names the row in refusals and skip reasons
  std::vector<Presence> presence;  // one per world, in the table's column order
  std::vector<std::string> cells;  // the cells as written, notes included
};

struct WorldsTable {
  std::vector<std::string> worlds;  // column order
  // For each column, the world whose files it runs: a header cell `kernel(linux)` is a world
  // that runs every file naming linux and is no word of `worlds` lines itself; "" for the others.
  std::vector<std::string> follows;
  std::vector<WorldsRow> rows;

  // The column of a world, or -1 when the table has none by that name.
  int World(const std::string& name) const;
  // Whether a `worlds` line may name it: a column of its own, following no other world.
  bool Nameable(const std::string& name) const;
  const WorldsRow* Find(const std::string& directive, const std::string& mode) const;
};

// Reads a table; false with `error` saying where and why.
bool ReadWorldsTable(const std::string& path, WorldsTable* table, std::string* error);
// The same for a table's contents; `path` names it in messages.
bool ParseWorldsTable(const std::string& contents, const std::string& path, WorldsTable* table,
                      std::string* error);

// The project's table, read once; a table that cannot be read ends the process, since no
// scenario can be judged without it.
const WorldsTable& Worlds();

// The table as the Markdown block tests/scenarios/FORMAT.md shows.
std::string WorldsMarkdown(const WorldsTable& table);

}  // namespace testbed
