// The firmware image the program file carries: the bytes between the ELF symbols
// scanfw_image_begin and scanfw_image_end that cmake/EmbeddedImage.cmake writes.
#pragma once

#include "platform/base.h"

// Gives the image's address (inside the loaded program file, never copied) and its length,
// never 0. An empty image prints message 8 in `row`; nothing else can fail.
BOOL LoadFirmwareImage(unsigned short row, const BYTE** image, DWORD* length);
