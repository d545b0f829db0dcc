// The command line: options whose second character is "a" or "b", and the decimal conversion of
// the argument after "b".
#pragma once

#include <cstdint>

// Base-10 value of `text`: leading C white space, one optional sign, then digits up to the first
// other character. No digits gives 0; values past the int32 range give the nearest limit.
int32_t ConvertDecimal(const char* text);

// Scans argv[1..argc-1] and returns the option value (0 when nothing sets it). A "b" with no
// argument after it prints message 0 in `row`.
int32_t ScanOptions(int argc, char** argv, unsigned short row);
