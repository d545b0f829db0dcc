#include "firmware/firmware_image.h"

#include "firmware/resource.h"
#include "messages/catalogue.h"

const char kFirmwareResourceType[] = "BINARY";

BOOL LoadFirmwareImage(unsigned short row, const BYTE** image, DWORD* length) {
  // The null module is the program file that started the process. The lookup names no language:
  // the one entry is found whatever the user's language.
  HRSRC entry = FindResourceA(NULL, MAKEINTRESOURCEA(kFirmwareResourceId), kFirmwareResourceType);
  if (entry == NULL) {
    ShowMessage(kMsgFindResourceError, row);
    return FALSE;
  }
  HGLOBAL loaded = LoadResource(NULL, entry);
  if (loaded == NULL) {
    ShowMessage(kMsgLoadResourceError, row);
    return FALSE;
  }
  const BYTE* address = static_cast<const BYTE*>(LockResource(loaded));
  if (address == NULL) {
    ShowMessage(kMsgLockResourceError, row);
    return FALSE;
  }
  DWORD size = SizeofResource(NULL, entry);
  if (size == 0) {
    ShowMessage(kMsgZeroLengthError, row);
    return FALSE;
  }
  *image = address;
  *length = size;
  return TRUE;
}
