// Byte transfers to and from the found scanner over its synchronous device handle.
#pragma once

#include "device/commands.h"
#include "platform/windows_api.h"

// Milliseconds to wait for a transfer's event after the transfer call has returned.
const DWORD kTransferWaitMs = 1000;

// Writes the 16 command bytes, then reads the 32-byte reply. On a failure prints one of messages
// 21 to 25 (none for a bad handle or a failed CreateEventA) and returns FALSE.
BOOL SendUsbCommand(HANDLE device, const CommandBlock& command, StatusReply* reply);

// Writes `length` bytes from `data` in one WriteFile, neither split nor copied, reading nothing
// back. On a failure prints one of messages 21, 22, 23 or 25 and returns FALSE.
BOOL SendUsbData(HANDLE device, const void* data, DWORD length);
