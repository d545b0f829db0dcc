// The Linux program's lines on standard error: what stands in the way of an update, which a Linux
// user has no other way to learn. Kept apart from the catalogue, which is the program's output on
// every platform, and never part of the exe.
#pragma once

#include <cstdint>
#include <string>

#include "usb/usb_rules.h"

namespace lnx {

// Each in English and in Traditional Chinese (UTF-8), without a line end. `bus` and `address`
// say which device it is, as lsusb shows them; `error` is libusb's name of the error.
struct ProblemLine {
  std::string english;
  std::string chinese;
};
ProblemLine PermissionDeniedLine(uint8_t bus, uint8_t address);
ProblemLine OpenFailedLine(uint8_t bus, uint8_t address, const std::string& error);
ProblemLine ScannerBusyLine();
ProblemLine DetachFailedLine(const std::string& error);
ProblemLine NoInterfaceLine();
ProblemLine ClaimFailedLine(const std::string& error);
// A transfer that was submitted and that libusb failed: the step, its endpoint, the error.
ProblemLine TransferFailedLine(TransferStep step, uint8_t endpoint, const std::string& error);

}  // namespace lnx
