// Byte transfers to and from the found scanner: synchronous bulk transfers through libusb, each
// with its own bound (src/platform/linux/usb/usb_rules.h).
#pragma once

#include "device/commands.h"
#include "platform/base.h"

// Writes the 16 command bytes, then reads the 32-byte reply. On a failure prints one of messages
// 21, 23, 24 or 25 (none for a bad handle) and returns FALSE; a transfer that libusb failed adds
// a line on standard error after it.
BOOL SendUsbCommand(HANDLE device, const CommandBlock& command, StatusReply* reply);

// Writes `length` bytes from `data`, never copied, as consecutive bulk transfers of one piece
// each (usb/usb_rules.h: the kernel's usbfs budget), reading nothing back; the first piece that
// fails ends it. On a failure prints one of messages 21, 23 or 25 and returns FALSE, with the
// same line on standard error as a command.
BOOL SendUsbData(HANDLE device, const void* data, DWORD length);
