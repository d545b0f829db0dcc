// The firmware image the program file carries.
#pragma once

#include "platform/base.h"

// Finds the embedded image; on success gives its address (inside the loaded program file, never
// copied) and its length, never 0. On failure prints one of messages 5 to 8 in `row` and returns
// FALSE.
//
// Windows: the program file's resource "BINARY" 119 (platform/windows/firmware/resource.h),
// through FindResource, LoadResource and LockResource; each step's failure has its message.
// Linux: the bytes between the ELF symbols scanfw_image_begin and scanfw_image_end that
// cmake/EmbeddedImage.cmake writes; only an empty image can fail, with message 8.
BOOL LoadFirmwareImage(unsigned short row, const BYTE** image, DWORD* length);
