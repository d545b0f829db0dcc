// Where the exe keeps the firmware image: its resource "BINARY" 119.
#pragma once

#include "platform/windows_api.h"

const WORD kFirmwareResourceId = 119;
extern const char kFirmwareResourceType[];  // "BINARY"
