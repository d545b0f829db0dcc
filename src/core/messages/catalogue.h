// Console messages: the numbered catalogue in English (row 0) and Traditional Chinese (row 1).
#pragma once

enum {
  kLanguageRows = 10,
  kMessagesPerLanguage = 40,
};

// The catalogue's numbers, the only names by which the program prints a message. The values are
// the catalogue's slots and never change.
enum MessageNumber {
  kMsgNoFollowingArgument = 0,  // "Warning - no following argument!!"
  kMsgDescriptorError = 1,      // "Get device descriptor error!!"
  kMsgDeviceFound = 2,          // "Device found!!"
  kMsgDeviceNotFound = 3,       // "Device not found!!" / "End program..."
  kMsgLoading = 4,              // "Loading firmware..."
  kMsgFindResourceError = 5,    // "Loading firmware (find resource) error!!"
  kMsgLoadResourceError = 6,    // "Loading firmware (load resource) error!!"
  kMsgLockResourceError = 7,    // "Loading firmware (lock resource) error!!"
  kMsgZeroLengthError = 8,      // "Loading firmware (resource length is zero) error!!"
  kMsgLineFeed = 9,             // a bare line feed; printed by nobody
  kMsgChecking = 10,            // "Checking firmware...", English in both rows
  kMsgBusy = 11,                // "Device is busy... Please wait..."
  kMsgStatusError = 12,         // "Check device status error!!"
  kMsgNotResponding = 13,       // "Device is not responsed!!"
  kMsgSending = 14,             // "Sending firmware..."
  kMsgCommandError = 15,        // "Send FW command error!!"
  kMsgDataError = 16,           // "Send FW data error!!"
  kMsgUpgrade = 17,             // "FW Upgrade! Please wait..."
  kMsgReboot = 18,              // "Please reboot Scanner... "; printed by nobody
  kMsgDone = 19,                // "Burning firmware done!!"
  kMsgBurnError = 20,           // "Burning firmware error!!"
  kMsgUsbTimeout = 21,          // "USB timeout error!!"
  kMsgOverlappedError = 22,     // "Get USB overlapped result error!!"
  kMsgWriteError = 23,          // "Write to USB error!!"
  kMsgReadError = 24,           // "Read from USB error!!"
  kMsgSizeMismatch = 25,        // "Request and return USB data size not matched!!"
  kCatalogueMessages = 26,
};

// Row 1 exactly when the user's default language is Chinese (Taiwan), 0x0404.
unsigned short ChooseLanguageRow();

// Prints message `number` of row `row` with "%s\n", so an empty line follows every message.
void ShowMessage(int number, unsigned short row);

// The stored text of a message, or null outside the catalogue; the same storage ShowMessage
// prints from.
const char* CatalogueText(int number, unsigned short row);
