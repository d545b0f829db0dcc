// The table of everything the program prints (resources/messages.tsv), which the user's
// documents are made from, against the catalogue itself: a message added to the catalogue, or a
// text changed in it, must be there too, as the program holds it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "messages/catalogue.h"
#include "testbed/scenario.h"

namespace {

using Cells = std::map<std::string, std::string>;

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream in(line);
  std::string cell;
  while (std::getline(in, cell, '\t')) cells.push_back(cell);
  if (!line.empty() && line.back() == '\t') cells.push_back("");
  return cells;
}

// The rows by their key, each as its cells by column name; comments and blank lines left out.
std::map<std::string, Cells> ReadTable(const char* path) {
  std::ifstream in(path);
  std::map<std::string, Cells> rows;
  std::vector<std::string> header;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> cells = Split(line);
    if (header.empty()) {
      header = cells;
      continue;
    }
    Cells row;
    for (size_t i = 0; i < cells.size() && i < header.size(); ++i) row[header[i]] = cells[i];
    rows[cells.empty() ? "" : cells[0]] = row;
  }
  return rows;
}

// The table writes a line feed as \n and a backslash as \\.
std::string Unescape(const std::string& cell) {
  std::string out;
  for (size_t i = 0; i < cell.size(); ++i) {
    if (cell[i] == '\\' && i + 1 < cell.size()) {
      ++i;
      out += cell[i] == 'n' ? '\n' : cell[i];
    } else {
      out += cell[i];
    }
  }
  return out;
}

bool IsNumber(const std::string& key) {
  return !key.empty() && key.find_first_not_of("0123456789") == std::string::npos;
}

TEST(MessageTable, EveryCatalogueMessageIsARowWithTheTextsOfTheProgram) {
  const std::map<std::string, Cells> rows = ReadTable(SCANFW_MESSAGE_TABLE);
  ASSERT_FALSE(rows.empty()) << "cannot read " << SCANFW_MESSAGE_TABLE;
  for (int n = 0; n < kCatalogueMessages; ++n) {
    SCOPED_TRACE("message " + std::to_string(n));
    const auto row = rows.find(std::to_string(n));
    ASSERT_NE(rows.end(), row) << "the table has no row for it";
    const Cells& cells = row->second;
    EXPECT_EQ("stdout", cells.at("stream"));
    EXPECT_EQ(CatalogueText(n, 0), Unescape(cells.at("english")));
    // The catalogue's Big5 against the table's UTF-8, through glibc's iconv.
    EXPECT_EQ(CatalogueText(n, 1), testbed::Utf8ToCp950(Unescape(cells.at("chinese"))));
  }
  for (const auto& row : rows) {
    if (IsNumber(row.first)) {
      EXPECT_LT(std::stoi(row.first), kCatalogueMessages)
          << "row " << row.first << " is for a message the catalogue does not hold";
    }
  }
}

}  // namespace
