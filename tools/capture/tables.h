// The project's tables the converter needs, embedded when it is built (tables.cpp.in): the
// catalogue, to tell the Chinese texts from the English, and the worlds table, to know which
// worlds a converted file may name.
#ifndef SCANFW_TOOLS_CAPTURE_TABLES_H
#define SCANFW_TOOLS_CAPTURE_TABLES_H

namespace capture {
extern const char kMessagesTsv[];
extern const char kWorldsTsv[];
}  // namespace capture

#endif
