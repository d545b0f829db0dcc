#include "device/transport.h"

#include <cstring>

#include "device/usbscan.h"
#include "messages/catalogue.h"

namespace {

// One call's record, event and count; nothing outlives the call.
struct Transfer {
  OVERLAPPED overlapped;
  DWORD transferred;
  unsigned short row;
  HANDLE device;
};

// A failed transfer with its event: the message that says why, then the event is let go.
BOOL Fail(Transfer* t, MessageNumber why) {
  ShowMessage(why, t->row);
  CloseHandle(t->overlapped.hEvent);
  return FALSE;
}

// TRUE when the transfer was completed and confirmed with `expected` bytes; else it fails.
BOOL Confirm(Transfer* t, DWORD expected) {
  if (WaitForSingleObject(t->overlapped.hEvent, kTransferWaitMs) != WAIT_OBJECT_0) {
    return Fail(t, kMsgUsbTimeout);
  }
  if (!GetOverlappedResult(t->device, &t->overlapped, &t->transferred, TRUE)) {
    return Fail(t, kMsgOverlappedError);
  }
  if (t->transferred != expected) return Fail(t, kMsgSizeMismatch);
  return TRUE;
}

// Steps shared by both operations up to the confirmed write: the record, the language row taken
// per call, the handle check, the event. A bad handle or a missing event fails silently, with
// nothing to close; every later failure has printed its message and closed the event.
BOOL BeginAndWrite(Transfer* t, HANDLE device, const void* data, DWORD length) {
  memset(&t->overlapped, 0, sizeof t->overlapped);
  t->transferred = 0;
  t->row = ChooseLanguageRow();
  t->device = device;
  if (device == INVALID_HANDLE_VALUE || device == NULL) return FALSE;
  HANDLE event = CreateEventA(NULL, FALSE, FALSE, NULL);
  if (event == NULL) return FALSE;
  t->overlapped.hEvent = event;
  // A zero result is a failure whatever its reason, ERROR_IO_PENDING included: on a synchronous
  // handle the call itself finishes the transfer, so there is nothing left to wait for.
  if (!WriteFile(device, data, length, &t->transferred, &t->overlapped)) {
    return Fail(t, kMsgWriteError);
  }
  return Confirm(t, length);
}

}  // namespace

BOOL SendUsbCommand(HANDLE device, const CommandBlock& command, StatusReply* reply) {
  Transfer t;
  if (!BeginAndWrite(&t, device, command.bytes, sizeof command.bytes)) return FALSE;
  // The record is not cleared between the write and the read: the read starts with Internal and
  // InternalHigh as the system left them.
  t.transferred = 0;
  if (!ReadFile(device, reply->bytes, sizeof reply->bytes, &t.transferred, &t.overlapped)) {
    return Fail(&t, kMsgReadError);
  }
  if (!Confirm(&t, sizeof reply->bytes)) return FALSE;
  t.transferred = 0;
  CloseHandle(t.overlapped.hEvent);
  return TRUE;
}

BOOL SendUsbData(HANDLE device, const void* data, DWORD length) {
  Transfer t;
  if (!BeginAndWrite(&t, device, data, length)) return FALSE;
  t.transferred = 0;
  CloseHandle(t.overlapped.hEvent);
  return TRUE;
}
