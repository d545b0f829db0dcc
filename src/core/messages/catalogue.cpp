// The two-language message catalogue. Row 1 holds Big5 (code page 950) bytes exactly as they go
// to the console: the program never converts code pages, so what is stored here is what the user
// sees, on a console, in a file or in a pipe.
#include "messages/catalogue.h"

#include <cstdio>

namespace {

// Slot 9 of both rows is one shared text, and so is the English text of slot 10.
const char kLineFeed[] = "\n";
const char kChecking[] = "Checking firmware...\n";

const char* const kEnglish[kCatalogueMessages] = {
    /*  0 */ "Warning - no following argument!!\n",
    /*  1 */ "Get device descriptor error!!\n",
    /*  2 */ "Device found!!\n",
    /*  3 */ "Device not found!!\nEnd program...\n",
    /*  4 */ "Loading firmware...\n",
    /*  5 */ "Loading firmware (find resource) error!!\n",
    /*  6 */ "Loading firmware (load resource) error!!\n",
    /*  7 */ "Loading firmware (lock resource) error!!\n",
    /*  8 */ "Loading firmware (resource length is zero) error!!\n",
    /*  9 */ kLineFeed,
    /* 10 */ kChecking,
    /* 11 */ "Device is busy... Please wait...\n",
    /* 12 */ "Check device status error!!\n",
    /* 13 */ "Device is not responsed!!\n",
    /* 14 */ "Sending firmware...\n",
    /* 15 */ "Send FW command error!!\n",
    /* 16 */ "Send FW data error!!\n",
    /* 17 */ "FW Upgrade! Please wait...\n",
    /* 18 */ "Please reboot Scanner... \n",
    /* 19 */ "Burning firmware done!!\n",
    /* 20 */ "Burning firmware error!!\n",
    /* 21 */ "USB timeout error!!\n",
    /* 22 */ "Get USB overlapped result error!!\n",
    /* 23 */ "Write to USB error!!\n",
    /* 24 */ "Read from USB error!!\n",
    /* 25 */ "Request and return USB data size not matched!!\n",
};

//  0 警告 - no following argument!!
const char kZh00[] = "\xC4\xB5\xA7\x69 - no following argument!!\n";
//  1 獲取設備描述符的錯誤!!
const char kZh01[] =
    "\xC0\xF2\xA8\xFA\xB3\x5D\xB3\xC6\xB4\x79\xAD\x7A\xB2\xC5\xAA\xBA\xBF\xF9\xBB\x7E!!\n";
//  2 設備發現!!
const char kZh02[] = "\xB3\x5D\xB3\xC6\xB5\x6F\xB2\x7B!!\n";
//  3 設備未找到!! / 結束 程序...
const char kZh03[] =
    "\xB3\x5D\xB3\xC6\xA5\xBC\xA7\xE4\xA8\xEC!!\n\xB5\xB2\xA7\xF4 \xB5\x7B\xA7\xC7...\n";
//  4 固件裝載中...
const char kZh04[] = "\xA9\x54\xA5\xF3\xB8\xCB\xB8\xFC\xA4\xA4...\n";
//  5 加載固件（查找資源）錯誤!!
const char kZh05[] =
    "\xA5\x5B\xB8\xFC\xA9\x54\xA5\xF3\xA1\x5D\xAC\x64\xA7\xE4\xB8\xEA\xB7\xBD\xA1\x5E\xBF\xF9\xBB"
    "\x7E!!\n";
//  6 加載固件（負載資源）錯誤!!
const char kZh06[] =
    "\xA5\x5B\xB8\xFC\xA9\x54\xA5\xF3\xA1\x5D\xAD\x74\xB8\xFC\xB8\xEA\xB7\xBD\xA1\x5E\xBF\xF9\xBB"
    "\x7E!!\n";
//  7 加載固件（鎖定資源）錯誤!!
const char kZh07[] =
    "\xA5\x5B\xB8\xFC\xA9\x54\xA5\xF3\xA1\x5D\xC2\xEA\xA9\x77\xB8\xEA\xB7\xBD\xA1\x5E\xBF\xF9\xBB"
    "\x7E!!\n";
//  8 加載固件（資源長度為零）錯誤!!
const char kZh08[] =
    "\xA5\x5B\xB8\xFC\xA9\x54\xA5\xF3\xA1\x5D\xB8\xEA\xB7\xBD\xAA\xF8\xAB\xD7\xAC\xB0\xB9\x73\xA1"
    "\x5E\xBF\xF9\xBB\x7E!!\n";
// 11 設備忙碌中... 請稍候...
const char kZh11[] = "\xB3\x5D\xB3\xC6\xA6\xA3\xB8\x4C\xA4\xA4... \xBD\xD0\xB5\x79\xAD\xD4...\n";
// 12 檢查設備狀態錯誤!!
const char kZh12[] = "\xC0\xCB\xAC\x64\xB3\x5D\xB3\xC6\xAA\xAC\xBA\x41\xBF\xF9\xBB\x7E!!\n";
// 13 設備未得到回覆!!
const char kZh13[] = "\xB3\x5D\xB3\xC6\xA5\xBC\xB1\x6F\xA8\xEC\xA6\x5E\xC2\xD0!!\n";
// 14 發送韌體...
const char kZh14[] = "\xB5\x6F\xB0\x65\xB6\xB4\xC5\xE9...\n";
// 15 發送韌體命令錯誤!!
const char kZh15[] = "\xB5\x6F\xB0\x65\xB6\xB4\xC5\xE9\xA9\x52\xA5\x4F\xBF\xF9\xBB\x7E!!\n";
// 16 發送韌體數據錯誤!!
const char kZh16[] = "\xB5\x6F\xB0\x65\xB6\xB4\xC5\xE9\xBC\xC6\xBE\xDA\xBF\xF9\xBB\x7E!!\n";
// 17 韌體升級，請稍候...
const char kZh17[] = "\xB6\xB4\xC5\xE9\xA4\xC9\xAF\xC5\xA1\x41\xBD\xD0\xB5\x79\xAD\xD4...\n";
// 18 請重啟掃描器...
const char kZh18[] = "\xBD\xD0\xAD\xAB\xB1\xD2\xB1\xBD\xB4\x79\xBE\xB9...\n";
// 19 升級韌體完畢!!
const char kZh19[] = "\xA4\xC9\xAF\xC5\xB6\xB4\xC5\xE9\xA7\xB9\xB2\xA6!!\n";
// 20 升級韌體錯誤!!
const char kZh20[] = "\xA4\xC9\xAF\xC5\xB6\xB4\xC5\xE9\xBF\xF9\xBB\x7E!!\n";
// 21 USB超時錯誤!!
const char kZh21[] = "USB\xB6\x57\xAE\xC9\xBF\xF9\xBB\x7E!!\n";
// 22 獲取USB重疊結果錯誤!!
const char kZh22[] = "\xC0\xF2\xA8\xFAUSB\xAD\xAB\xC5\x7C\xB5\xB2\xAA\x47\xBF\xF9\xBB\x7E!!\n";
// 23 寫入USB錯誤!!
const char kZh23[] = "\xBC\x67\xA4\x4AUSB\xBF\xF9\xBB\x7E!!\n";
// 24 讀取USB錯誤!!
const char kZh24[] = "\xC5\xAA\xA8\xFAUSB\xBF\xF9\xBB\x7E!!\n";
// 25 請求與並返回USB數據大小不匹配!!
const char kZh25[] =
    "\xBD\xD0\xA8\x44\xBB\x50\xA8\xC3\xAA\xF0\xA6\x5EUSB\xBC\xC6\xBE\xDA\xA4\x6A\xA4\x70\xA4\xA3"
    "\xA4\xC7\xB0\x74!!\n";

// Builds the table in the caller's storage; slots without text get no value, and nothing reads
// them.
void FillTable(const char* table[kLanguageRows * kMessagesPerLanguage]) {
  for (int n = 0; n < kCatalogueMessages; ++n) table[n] = kEnglish[n];
  const char* const chinese[kCatalogueMessages] = {
      kZh00,     kZh01,     kZh02, kZh03, kZh04, kZh05, kZh06, kZh07, kZh08,
      kLineFeed, kChecking, kZh11, kZh12, kZh13, kZh14, kZh15, kZh16, kZh17,
      kZh18,     kZh19,     kZh20, kZh21, kZh22, kZh23, kZh24, kZh25};
  for (int n = 0; n < kCatalogueMessages; ++n) table[kMessagesPerLanguage + n] = chinese[n];
}

}  // namespace

const char* CatalogueText(int number, unsigned short row) {
  if (number < 0 || number >= kCatalogueMessages || row > 1) return nullptr;
  const char* table[kLanguageRows * kMessagesPerLanguage];
  FillTable(table);
  return table[number + kMessagesPerLanguage * row];
}

void ShowMessage(int number, unsigned short row) {
  // No caller passes anything else; an unknown number prints nothing rather than reading a slot
  // that holds no text.
  if (number < 0 || number >= kCatalogueMessages || row > 1) return;
  const char* table[kLanguageRows * kMessagesPerLanguage];
  FillTable(table);
  printf("%s\n", table[number + kMessagesPerLanguage * row]);
}
