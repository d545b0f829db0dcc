// The firmware image the program file carries as its resource "BINARY" 119.
#pragma once

#include "platform/windows_api.h"

const WORD kFirmwareResourceId = 119;
extern const char kFirmwareResourceType[];  // "BINARY"

// Finds the embedded image; on success gives its address (inside the loaded program file, never
// copied) and its length, never 0. On failure prints one of messages 5 to 8 in `row`.
BOOL LoadFirmwareImage(unsigned short row, const BYTE** image, DWORD* length);
