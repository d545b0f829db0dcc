#include "messages/catalogue.h"
#include "platform/base.h"

unsigned short ChooseLanguageRow() {
  // All 16 bits count: the other Chinese locales read the English row.
  return ReadUserLanguage() == 0x0404 ? 1 : 0;
}
