#include "run/options.h"

#include "messages/catalogue.h"

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

int32_t ConvertDecimal(const char* text) {
  const char* p = text;
  while (IsSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // Accumulate the magnitude in 64 bits and stop growing once it is past the int32 range, so no
  // number of digits can overflow.
  const int64_t limit = negative ? INT64_C(2147483648) : INT64_C(2147483647);
  int64_t magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (magnitude <= limit) magnitude = magnitude * 10 + (*p - '0');
  }
  if (magnitude > limit) magnitude = limit;
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

int32_t ScanOptions(int argc, char** argv, unsigned short row) {
  int32_t value = 0;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr || arg[0] == '\0' || arg[1] == '\0') continue;
    if (arg[1] == 'a') {
      value = 1;
    } else if (arg[1] == 'b') {
      if (i + 1 < argc) {
        value = ConvertDecimal(argv[i + 1] ? argv[i + 1] : "");
        ++i;  // the number is consumed, never scanned as an option
      } else {
        ShowMessage(kMsgNoFollowingArgument, row);
      }
    }
  }
  return value;
}
