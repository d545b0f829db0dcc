/*
 * Turns what libusb and the locale report into decisions the rest of the machine acts on. For USB,
 * an ordered device list and an interface choice lead to a timeout for each transfer, and the
 * transfer's status then becomes the result, count, event and error of the Windows call. For the
 * console, the locale variables give a language and a codeset, and a converter then rewrites the
 * output bytes piece by piece. Only that converter keeps state between calls, so its pieces must
 * arrive in stream order.
 */
#include "platform/linux/mappings.h"

#include <libusb.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace lnx {

// ---- Devices ----------------------------------------------------------------------------

std::vector<size_t> OrderDevices(const std::vector<ListedDevice>& listed) {
  // Holds positions, not devices: ListDevicesOnce indexes g_list with them, so `listed` must keep
  // that list's order. Bus/address pairs 2/1, 1/5, 1/3 give 2, 1, 0.
  std::vector<size_t> order;
  for (size_t i = 0; i < listed.size(); ++i) {
    if (listed[i].deviceClass != kClassHub) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&listed](size_t a, size_t b) {
    if (listed[a].bus != listed[b].bus) return listed[a].bus < listed[b].bus;
    return listed[a].address < listed[b].address;
  });
  // Cut only after sorting, so the devices that go without a name are those with the highest bus
  // and address.
  if (order.size() > static_cast<size_t>(kDeviceNames)) order.resize(kDeviceNames);
  return order;
}

// ---- The interface ----------------------------------------------------------------------

InterfaceChoice ChooseInterface(const std::vector<InterfaceSetting>& settings) {
  const uint8_t kTransferTypeMask = 0x03;
  const uint8_t kBulk = 0x02;
  const uint8_t kDirectionIn = 0x80;
  for (const InterfaceSetting& s : settings) {
    if (s.interfaceClass != kClassVendorSpecific && s.interfaceClass != kClassStillImage) continue;
    // Started afresh for each setting, so an OUT endpoint of one setting is never paired with an
    // IN endpoint of another.
    InterfaceChoice c;
    bool haveOut = false;
    bool haveIn = false;
    for (const Endpoint& e : s.endpoints) {
      // Only the low two bits hold the transfer type; the bits above them must not affect the
      // test. Address 0x81 with attributes 0x02 is bulk IN.
      if ((e.attributes & kTransferTypeMask) != kBulk) continue;
      if ((e.address & kDirectionIn) != 0) {
        if (!haveIn) c.bulkIn = e.address;
        haveIn = true;
      } else {
        if (!haveOut) c.bulkOut = e.address;
        haveOut = true;
      }
    }
    if (haveOut && haveIn) {
      c.found = true;
      c.number = s.number;
      c.alternate = s.alternate;
      return c;
    }
  }
  // `found` stays false here, which ClaimOnce turns into LIBUSB_ERROR_NOT_FOUND.
  return InterfaceChoice();
}

// ---- Transfers --------------------------------------------------------------------------

unsigned TransferTimeoutMs(DWORD length) {
  // Length alone decides, for reads as for writes: 64 bytes still get 5 s, 65 get 30 s.
  return length <= kLongestExchange ? kExchangeTransferTimeoutMs : kImageTransferTimeoutMs;
}

namespace {
const DWORD kErrorDeviceNotConnected = 1167;
}  // namespace

// Failures set only `error` and leave the defaults: result FALSE, count 0, event unset. A success
// that moved 8 of 32 bytes gives TRUE, count 8 and the event set.
TransferOutcome MapTransfer(int status, int moved, DWORD requested) {
  TransferOutcome o;
  const DWORD count = moved > 0 ? static_cast<DWORD>(moved) : 0;
  switch (status) {
    case LIBUSB_SUCCESS:
      // A short count is still a finished transfer: the program compares the count itself.
      o.result = TRUE;
      o.count = count < requested ? count : requested;
      o.eventSet = true;
      break;
    case LIBUSB_ERROR_TIMEOUT:
      // The call returns, but the transfer never finished: the wait that follows times out.
      o.result = TRUE;
      // Bytes moved before the timeout are still reported. With `eventSet` false, Transfer marks
      // the record pending, and GetOverlappedResult then fails with kErrorIoIncomplete.
      o.count = count;
      o.eventSet = false;
      break;
    case LIBUSB_ERROR_NO_DEVICE:
      o.error = kErrorDeviceNotConnected;
      break;
    case LIBUSB_ERROR_IO:
      o.error = ERROR_IO_DEVICE;
      break;
    case LIBUSB_ERROR_ACCESS:
      o.error = ERROR_ACCESS_DENIED;
      break;
    // A claim refused with LIBUSB_ERROR_BUSY also ends here; the user learns the reason from the
    // line ClaimOnce prints.
    default:  // a stall, an overflow, a failed claim, anything else
      o.error = ERROR_GEN_FAILURE;
      break;
  }
  return o;
}

// ---- Language and character set ---------------------------------------------------------

std::string FirstSet(const std::vector<const char*>& values) {
  for (const char* v : values) {
    if (v != nullptr && v[0] != '\0') return v;
  }
  return std::string();
}

bool IsTaiwanChinese(const std::string& locale) {
  // Without a dot or an at sign the search gives npos and the whole name is compared. The match is
  // exact, so "zh" and "zh_HK" are refused.
  const std::string base = locale.substr(0, locale.find_first_of(".@"));
  return base == "zh_TW";
}

std::string CodesetOfLocale(const std::string& locale,
                            std::string (*installedCodeset)(const std::string&)) {
  const size_t dot = locale.find('.');
  if (dot != std::string::npos) {
    const size_t at = locale.find('@', dot);
    // For "zh_TW.UTF-8@x" the dot is at 5 and the at sign at 11, so 5 characters are taken:
    // "UTF-8".
    return locale.substr(dot + 1, at == std::string::npos ? std::string::npos : at - dot - 1);
  }
  if (locale.empty() || locale == "C" || locale == "POSIX") return "ANSI_X3.4-1968";
  if (installedCodeset != nullptr) {
    std::string installed = installedCodeset(locale);
    if (!installed.empty()) return installed;
  }
  return IsTaiwanChinese(locale) ? "BIG5" : "ANSI_X3.4-1968";
}

namespace {
// Lowers ASCII letters and drops everything but letters and digits, without consulting the C
// locale: "ISO-8859-1" becomes "iso88591".
std::string CodesetKey(const std::string& codeset) {
  std::string key;
  for (char ch : codeset) {
    if (ch >= 'A' && ch <= 'Z') key += static_cast<char>(ch - 'A' + 'a');
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) key += ch;
  }
  // Code page 950 is Big5 with a few additions the catalogue does not use: a Big5 terminal
  // takes its bytes unchanged.
  if (key == "cp950") key = "big5";
  return key;
}
}  // namespace

bool SameCodeset(const std::string& a, const std::string& b) {
  return CodesetKey(a) == CodesetKey(b);
}

const char kConsoleSourceCodeset[] = "CP950";

bool CodesetHolds(const std::string& codeset, const char* fromCodeset,
                  const std::vector<std::string>& texts) {
  if (SameCodeset(codeset, fromCodeset)) return true;
  iconv_t cd = iconv_open(codeset.c_str(), fromCodeset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  bool holds = true;
  for (const std::string& text : texts) {
    // iconv wants a writable input pointer, hence the copy.
    std::string in = text;
    char* inp = &in[0];
    size_t inLeft = in.size();
    // Ample room, so that a full buffer is not mistaken for a text the codeset cannot hold.
    std::vector<char> out(in.size() * 8 + 16);
    char* outp = out.data();
    size_t outLeft = out.size();
    // Resets the conversion state, so one text cannot influence the next.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &inp, &inLeft, &outp, &outLeft) == static_cast<size_t>(-1) || inLeft != 0) {
      holds = false;
      // Leaves the loop instead of returning, so the descriptor is still closed below.
      break;
    }
  }
  iconv_close(cd);
  return holds;
}

ConsoleChoice ChooseConsole(const char* lcAll, const char* lcMessages, const char* lcCtype,
                            const char* lang, const std::vector<std::string>& chineseTexts,
                            std::string (*installedCodeset)(const std::string&)) {
  ConsoleChoice c;
  // Language and codeset are looked up separately and may come from different variables. With
  // LC_MESSAGES=zh_TW and LANG=en_US.UTF-8, the messages are Chinese and the codeset is UTF-8.
  const std::string messages = FirstSet({lcAll, lcMessages, lang});
  const std::string ctype = FirstSet({lcAll, lcCtype, lang});
  c.codeset = CodesetOfLocale(ctype, installedCodeset);
  if (IsTaiwanChinese(messages) && CodesetHolds(c.codeset, kConsoleSourceCodeset, chineseTexts)) {
    c.language = kLangChineseTaiwan;
  }
  return c;
}

StreamConverter::~StreamConverter() {
  if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
}

bool StreamConverter::Open(const char* toCodeset, const char* fromCodeset) {
  // Leaves `cd_` at -1, which makes Feed pass bytes through; a failed iconv_open has the same
  // effect.
  if (SameCodeset(toCodeset, fromCodeset)) return false;
  cd_ = iconv_open(toCodeset, fromCodeset);
  return cd_ != reinterpret_cast<iconv_t>(-1);
}

void StreamConverter::Feed(const char* data, size_t size, std::string* out) {
  if (cd_ == reinterpret_cast<iconv_t>(-1)) {
    out->append(data, size);
    return;
  }
  // Bytes held back from the last call come first, so a split character is whole again before
  // iconv sees it.
  pending_.append(data, size);
  char* in = &pending_[0];
  size_t inLeft = pending_.size();
  char buffer[1024];
  while (inLeft > 0) {
    char* outp = buffer;
    size_t outLeft = sizeof buffer;
    size_t r = iconv(cd_, &in, &inLeft, &outp, &outLeft);
    out->append(buffer, static_cast<size_t>(outp - buffer));
    if (r != static_cast<size_t>(-1)) continue;
    // The buffer was emptied into `out` just above, so the next turn simply goes on with the
    // remaining input.
    if (errno == E2BIG) continue;
    if (errno == EINVAL) break;  // the piece ends inside a character: keep it for the next
    // A byte that starts no character of the source: shown as a question mark, not dropped
    // silently, and the conversion goes on after it.
    out->push_back('?');
    // Stepping over the byte also guarantees that the loop advances.
    ++in;
    --inLeft;
  }
  // Drops what was consumed and keeps the tail: 5 bytes ending in a lone lead byte leave `inLeft`
  // at 1, so 4 are erased.
  pending_.erase(0, pending_.size() - inLeft);
}

// ---- What stands in the way ------------------------------------------------------------

namespace {
// `format` must take exactly two unsigned values, bus first; snprintf cuts the result to 63 bytes.
// Bus 1, address 5 gives "bus 001 device 005".
std::string Place(const char* format, uint8_t bus, uint8_t address) {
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

// ClaimOnce also uses this line when the claim succeeded but selecting the alternate setting
// failed.
ProblemLine ClaimFailedLine(const std::string& error) {
  return {"scanfw: the scanner's interface cannot be claimed: " + error,
          "scanfw：無法取得掃描器的介面：" + error};
}

// ---- Signals ----------------------------------------------------------------------------

DWORD CtrlEventOfSignal(int signal) { return signal == SIGINT ? CTRL_C_EVENT : CTRL_CLOSE_EVENT; }

// False only for a handled SIGINT; for other signals `handled` makes no difference.
bool SignalEndsProcess(int signal, bool handled) { return signal != SIGINT || !handled; }

}  // namespace lnx
