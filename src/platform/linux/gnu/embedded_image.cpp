// The image as the build embeds it in this ELF binary (cmake/EmbeddedImage.cmake): the bytes
// between two symbols of its read-only data, handed out where they lie.
#include <cstdint>

#include "firmware/firmware_image.h"
#include "messages/catalogue.h"

extern "C" const uint8_t scanfw_image_begin[];
extern "C" const uint8_t scanfw_image_end[];

BOOL LoadFirmwareImage(unsigned short row, const BYTE** image, DWORD* length) {
  const DWORD size = static_cast<DWORD>(scanfw_image_end - scanfw_image_begin);
  if (size == 0) {
    ShowMessage(kMsgZeroLengthError, row);
    return FALSE;
  }
  *image = scanfw_image_begin;
  *length = size;
  return TRUE;
}
