// What a run of the entry on any command line must show, for the fuzz target, its corpus replay
// and the property tests alike: exit code 0, message 0 exactly when "b" is the last argument
// the scan reaches, then the option value as a decimal int32, then (with no scanner attached)
// message 3 and nothing else.
//
// The option value is checked against a model written from the rules, with the decimal
// conversion done by the C library's strtoll in the "C" locale, clamped to the int32 range.
#pragma once

#include <locale.h>
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace entry_check {

// The fuzz input as an argument vector: the bytes between NULs are the arguments, as a
// command line can hold any byte but NUL. An input of n NULs is n + 1 empty arguments.
inline std::vector<std::string> SplitArguments(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (size > 0) args.push_back(current);
  return args;
}

// strtoll in the "C" locale, whatever the process's locale: its white space is then exactly
// blank, tab, line feed, vertical tab, form feed and carriage return.
inline int32_t ReferenceDecimal(const char* text) {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const long long v = strtoll_l(text, nullptr, 10, c);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

struct ScanModel {
  int32_t value = 0;
  bool warned = false;
};

inline ScanModel ModelScan(const std::vector<std::string>& args) {
  ScanModel m;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].size() < 2) continue;
    if (args[i][1] == 'a') {
      m.value = 1;
    } else if (args[i][1] == 'b') {
      if (i + 1 == args.size()) {
        m.warned = true;
      } else {
        m.value = ReferenceDecimal(args[++i].c_str());
      }
    }
  }
  return m;
}

const char kWarning[] = "Warning - no following argument!!\r\n\r\n";
const char kNotFound[] = "Device not found!!\r\nEnd program...\r\n\r\n";

// The echo line as "%d\n" writes an int32: an optional minus, then digits without a leading
// zero (0 alone excepted), then CR LF. Returns false and leaves `value` alone otherwise.
inline bool ParseEchoLine(const std::string& out, size_t* pos, int32_t* value) {
  size_t p = *pos;
  const bool negative = p < out.size() && out[p] == '-';
  if (negative) ++p;
  const size_t digits = p;
  int64_t v = 0;
  while (p < out.size() && out[p] >= '0' && out[p] <= '9' && p - digits < 11) {
    v = v * 10 + (out[p] - '0');
    ++p;
  }
  const size_t n = p - digits;
  if (n == 0 || n > 10 || (n > 1 && out[digits] == '0') || (negative && v == 0)) return false;
  if (out.compare(p, 2, "\r\n") != 0) return false;
  v = negative ? -v : v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  *pos = p + 2;
  return true;
}

// Empty when the run was right, else what was wrong.
inline std::string CheckRun(const std::vector<std::string>& args, int exitCode,
                            const std::string& out) {
  if (exitCode != 0) return "exit code " + std::to_string(exitCode);
  const ScanModel model = ModelScan(args);
  size_t pos = 0;
  if (out.compare(0, sizeof kWarning - 1, kWarning) == 0) {
    if (!model.warned) return "message 0 with an argument after every \"b\"";
    pos = sizeof kWarning - 1;
  } else if (model.warned) {
    return "no message 0 for a \"b\" without an argument";
  }
  int32_t value = 0;
  if (!ParseEchoLine(out, &pos, &value)) return "no decimal int32 echo line in: " + out;
  if (value != model.value) {
    return "echo " + std::to_string(value) + ", expected " + std::to_string(model.value);
  }
  if (out.compare(pos, std::string::npos, kNotFound) != 0) return "after the echo: " + out;
  return "";
}

}  // namespace entry_check
