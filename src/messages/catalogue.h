// Console messages: the numbered catalogue in English (row 0) and Traditional Chinese (row 1).
#pragma once

enum {
  kLanguageRows = 10,
  kMessagesPerLanguage = 40,
  kCatalogueMessages = 26,
};

// Row 1 exactly when the user's default language is Chinese (Taiwan), 0x0404.
unsigned short ChooseLanguageRow();

// Prints message `number` of row `row` with "%s\n", so an empty line follows every message.
void ShowMessage(int number, unsigned short row);

// The stored text of a message, or null outside the catalogue; the same storage ShowMessage
// prints from.
const char* CatalogueText(int number, unsigned short row);
