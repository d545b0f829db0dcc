// The Linux machine's decisions, as small pure functions: which USB device each still-image name
// stands for, which interface carries the transfers, how long a transfer may take, what a libusb
// result means to the program, the language and character set the locale asks for, and the
// console's Big5 conversion. The machine (machine.cpp, process.cpp) only feeds them what libusb
// and the environment say, so they are tested without a device.
#pragma once

#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/windows_api.h"

namespace lnx {

// ---- Devices ----------------------------------------------------------------------------

const int kDeviceNames = 256;  // \\.\usbscan0 to \\.\usbscan255
const uint8_t kClassHub = 0x09;

// What libusb says about one listed device, before anything is opened.
struct ListedDevice {
  uint8_t bus = 0;
  uint8_t address = 0;
  uint8_t deviceClass = 0;
};

// The positions in `listed` that the names \\.\usbscan0, 1, ... stand for: hubs left out, sorted
// by bus number and then device address, at most kDeviceNames of them.
std::vector<size_t> OrderDevices(const std::vector<ListedDevice>& listed);

// ---- The interface that carries the transfers ------------------------------------------

const uint8_t kClassVendorSpecific = 0xFF;
const uint8_t kClassStillImage = 0x06;

struct Endpoint {
  uint8_t address = 0;     // bit 7 set: IN
  uint8_t attributes = 0;  // bits 0-1: the transfer type, 2 for bulk
};

// One alternate setting of one interface, in the order of the configuration descriptor.
struct InterfaceSetting {
  uint8_t number = 0;
  uint8_t alternate = 0;
  uint8_t interfaceClass = 0;
  std::vector<Endpoint> endpoints;
};

struct InterfaceChoice {
  bool found = false;
  uint8_t number = 0;
  uint8_t alternate = 0;
  uint8_t bulkOut = 0;
  uint8_t bulkIn = 0;
};

// The first setting of class vendor-specific or still image that has a bulk OUT and a bulk IN
// endpoint, with the first of each.
InterfaceChoice ChooseInterface(const std::vector<InterfaceSetting>& settings);

// ---- Transfers --------------------------------------------------------------------------

// Bounds on one bulk transfer, far beyond what a healthy one takes. The image: 8 MiB at USB full
// speed (12 Mbit/s) is 6 s of raw bits and nearer 9 s in practice, so 30 s leaves room to spare
// and still ends a transfer that a scanner has stopped taking. A command or a reply is a few
// dozen bytes that a working scanner moves in milliseconds: after 5 s it is not answering.
const unsigned kImageTransferTimeoutMs = 30000;
const unsigned kExchangeTransferTimeoutMs = 5000;
// Commands (16 bytes) and replies (32 bytes) are exchanges; a longer write is the image.
const DWORD kLongestExchange = 64;

unsigned TransferTimeoutMs(DWORD length);

// libusb's results, as the program sees them through WriteFile or ReadFile on a synchronous
// handle given an OVERLAPPED record.
struct TransferOutcome {
  BOOL result = FALSE;  // what WriteFile / ReadFile return
  DWORD count = 0;      // the transferred count they report
  bool eventSet = false;
  DWORD error = ERROR_SUCCESS;  // the last error when `result` is FALSE
};

// `status` is libusb's return value (0 or a negative LIBUSB_ERROR_*), `moved` its transferred
// count. A claim that failed is passed as its own libusb error.
TransferOutcome MapTransfer(int status, int moved, DWORD requested);

// ---- Language and character set ---------------------------------------------------------

const LANGID kLangChineseTaiwan = 0x0404;
const LANGID kLangEnglishUs = 0x0409;

// The first of the values that is set and not empty, or "".
std::string FirstSet(const std::vector<const char*>& values);

// True when the locale's language and territory are zh_TW, whatever its codeset or modifier.
bool IsTaiwanChinese(const std::string& locale);

// The character set a locale name asks for: the codeset its name gives; for a name without one,
// what `installedCodeset` says of it when that locale is installed (it returns "" otherwise),
// else BIG5 for a bare zh_TW, as glibc has it, and ASCII for every other, C and POSIX included.
std::string CodesetOfLocale(const std::string& locale,
                            std::string (*installedCodeset)(const std::string&));

// Codeset names compared the way iconv compares them: "UTF-8", "utf8" and "UTF8" are one; so
// are Big5 and code page 950, as far as the catalogue's texts go.
bool SameCodeset(const std::string& a, const std::string& b);

// The Big5 (code page 950) encoding the catalogue's Chinese texts use.
extern const char kConsoleSourceCodeset[];

// True when every one of `texts` (in `fromCodeset`) converts to `codeset` without loss.
bool CodesetHolds(const std::string& codeset, const char* fromCodeset,
                  const std::vector<std::string>& texts);

struct ConsoleChoice {
  LANGID language = kLangEnglishUs;
  std::string codeset;  // the terminal's; only used in a Chinese run
};

// The run's language and character set from the locale variables: Chinese (Taiwan) when the
// messages locale says zh_TW and the character set can hold every one of `chineseTexts`
// (Big5), English otherwise.
ConsoleChoice ChooseConsole(const char* lcAll, const char* lcMessages, const char* lcCtype,
                            const char* lang, const std::vector<std::string>& chineseTexts,
                            std::string (*installedCodeset)(const std::string&));

// Converts a stream of bytes from one codeset to another as it is written in pieces: a
// character cut off at the end of one piece is held back and converted with the next, so no
// character is ever split between two writes. Without a converter (the same codeset, or none
// that iconv knows) bytes pass unchanged.
class StreamConverter {
 public:
  StreamConverter() = default;
  ~StreamConverter();
  StreamConverter(const StreamConverter&) = delete;
  StreamConverter& operator=(const StreamConverter&) = delete;

  // True when a conversion is in place.
  bool Open(const char* toCodeset, const char* fromCodeset);

  // Appends the converted form of `size` bytes to `out`.
  void Feed(const char* data, size_t size, std::string* out);

  // Bytes held back, waiting for the rest of their character.
  size_t Pending() const { return pending_.size(); }

 private:
  iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
  std::string pending_;
};

// ---- What stands in the way: one line on standard error -------------------------------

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

// ---- Signals ----------------------------------------------------------------------------

// The console event a signal stands for: SIGINT is Ctrl+C; SIGTERM and SIGHUP end the program
// from outside, as closing the console does.
DWORD CtrlEventOfSignal(int signal);

// Whether the process ends after the console handlers have run: Ctrl+C can be handled (a
// handler returned TRUE), closing cannot.
bool SignalEndsProcess(int signal, bool handled);

}  // namespace lnx
