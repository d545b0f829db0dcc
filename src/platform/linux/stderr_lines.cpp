/*
 * Builds the English and Chinese text of each failure that scanner.cpp hands to ReportProblem;
 * nothing is printed here. scanner.cpp picks the function from the libusb result, and each one
 * fills both texts from the same arguments. Bus, device and endpoint numbers go through small
 * fixed buffers, while the error name is joined on as a std::string, so its length is not limited.
 */
#include "stderr_lines.h"

#include <cstdio>

namespace lnx {

namespace {
std::string Place(const char* format, uint8_t bus, uint8_t address) {
  // The Chinese format is the longer one: 26 bytes of UTF-8 and the terminator, as a uint8_t has
  // at most three digits. The format must take two unsigned numbers, bus first: 1 and 5 give "bus
  // 001 device 005".
  char text[64];
  snprintf(text, sizeof text, format, bus, address);
  return text;
}
}  // namespace

ProblemLine PermissionDeniedLine(uint8_t bus, uint8_t address) {
  return {"scanfw: permission denied opening the scanner (USB " +
              Place("bus %03u device %03u", bus, address) +
              "): run scanfw with sudo, or install the udev rule that comes with scanfw",
          "scanfw：沒有開啟掃描器的權限（USB " + Place("匯流排 %03u，裝置 %03u", bus, address) +
              "）：請用 sudo 執行 scanfw，或安裝 scanfw 附帶的 udev 規則"};
}

ProblemLine OpenFailedLine(uint8_t bus, uint8_t address, const std::string& error) {
  return {"scanfw: the scanner (USB " + Place("bus %03u device %03u", bus, address) +
              ") cannot be opened: " + error,
          "scanfw：無法開啟掃描器（USB " + Place("匯流排 %03u，裝置 %03u", bus, address) + "）：" +
              error};
}

ProblemLine ScannerBusyLine() {
  return {
      "scanfw: another program is using the scanner: close the scanning application, then "
      "run scanfw again",
      "scanfw：另一個程式正在使用掃描器：請關閉掃描應用程式，再執行 scanfw"};
}

ProblemLine DetachFailedLine(const std::string& error) {
  return {"scanfw: the kernel driver of the scanner's interface cannot be detached: " + error,
          "scanfw：無法卸離掃描器介面的核心驅動程式：" + error};
}

ProblemLine NoInterfaceLine() {
  return {"scanfw: the scanner has no interface with a bulk OUT and a bulk IN endpoint",
          "scanfw：掃描器沒有具備大量輸出與大量輸入端點的介面"};
}

ProblemLine ClaimFailedLine(const std::string& error) {
  return {"scanfw: the scanner's interface cannot be claimed: " + error,
          "scanfw：無法取得掃描器的介面：" + error};
}

ProblemLine TransferFailedLine(TransferStep step, uint8_t endpoint, const std::string& error) {
  // Holds four characters and the terminator, as in 0x81.
  char ep[8];
  snprintf(ep, sizeof ep, "0x%02x", endpoint);
  switch (step) {
    case TransferStep::kCommand:
      return {"scanfw: sending the command to endpoint " + std::string(ep) + " failed: " + error,
              "scanfw：向端點 " + std::string(ep) + " 傳送命令失敗：" + error};
    case TransferStep::kReply:
      return {"scanfw: reading the reply from endpoint " + std::string(ep) + " failed: " + error,
              "scanfw：從端點 " + std::string(ep) + " 讀取回覆失敗：" + error};
    // Leaves for the return after the switch, so every path returns a line.
    case TransferStep::kImage:
      break;
  }
  return {"scanfw: sending the firmware image to endpoint " + std::string(ep) + " failed: " + error,
          "scanfw：向端點 " + std::string(ep) + " 傳送韌體映像失敗：" + error};
}

}  // namespace lnx
