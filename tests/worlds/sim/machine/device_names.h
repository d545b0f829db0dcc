// The still-image driver's device names, "\\.\usbscan0" to "\\.\usbscan255", as the simulated
// machine reads them behind CreateFileA.
#pragma once

#include <cstring>

// The number N of a name "\\.\usbscanN", or -1. Only the names the driver makes count: the
// prefix, then a decimal number from 0 to 255 without sign or leading zeros.
inline int StillImageDeviceNumber(const char* name) {
  static const char kPrefix[] = "\\\\.\\usbscan";
  if (name == nullptr || strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return -1;
  const char* p = name + sizeof kPrefix - 1;
  if (*p < '0' || *p > '9' || (*p == '0' && p[1] != '\0')) return -1;
  int n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + (*p - '0');
    if (n > 255) return -1;
  }
  return *p == '\0' ? n : -1;
}
