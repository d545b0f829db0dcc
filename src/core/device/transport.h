// Byte transfers to and from the found scanner.
#pragma once

#include "device/commands.h"
#include "platform/base.h"

// Writes the 16 command bytes, then reads the 32-byte reply into `reply`. Every transfer has a
// bound, so a scanner that stops answering never holds the run. On a failure prints one of the
// catalogue's messages 21 to 25 (none for a bad handle) and returns FALSE.
//
// Windows: one WriteFile and one ReadFile on the driver's synchronous handle, each followed by a
// bounded wait for its event (platform/windows/device/usbscan.h); nothing is printed for a
// failed CreateEventA, and the language row is taken afresh on each call.
// Linux: synchronous bulk transfers through libusb, each with its own bound
// (platform/linux/usb/usb_rules.h), printed in the row FindTargetDevice was given; 22 is never
// printed, and a transfer that libusb failed adds a line on standard error after the message.
BOOL SendUsbCommand(HANDLE device, const CommandBlock& command, StatusReply* reply);

// Writes `length` bytes from `data`, never copied, reading nothing back. On a failure prints one
// of messages 21, 22, 23 or 25 and returns FALSE.
//
// Windows: one WriteFile, never split.
// Linux: consecutive bulk transfers of one piece each (usb/usb_rules.h: the kernel's usbfs
// budget), the first piece that fails ending it; 22 is never printed, and a libusb failure adds
// the same line on standard error as a command's.
BOOL SendUsbData(HANDLE device, const void* data, DWORD length);
