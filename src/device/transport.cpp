#include "device/transport.h"

#include <cstring>

#include "messages/catalogue.h"

namespace {

enum {
  kMsgTimeout = 21,
  kMsgOverlappedResult = 22,
  kMsgWrite = 23,
  kMsgRead = 24,
  kMsgSizeMismatch = 25,
};

// One call's record, event and count; nothing outlives the call.
struct Transfer {
  OVERLAPPED overlapped;
  DWORD transferred;
  unsigned short row;
  HANDLE device;
};

// Returns 0 when the transfer was completed and confirmed with `expected` bytes, else the number
// of the message that says why not.
int FinishTransfer(Transfer* t, DWORD expected) {
  if (WaitForSingleObject(t->overlapped.hEvent, kTransferWaitMs) != WAIT_OBJECT_0) {
    return kMsgTimeout;
  }
  if (!GetOverlappedResult(t->device, &t->overlapped, &t->transferred, TRUE)) {
    return kMsgOverlappedResult;
  }
  if (t->transferred != expected) return kMsgSizeMismatch;
  return 0;
}

// Steps shared by both operations up to the confirmed write: the record, the language row taken
// per call, the handle check, the event. On FALSE, `*message` is the message to print; the
// silent failures (bad handle, no event) leave hEvent null and `*message` 0.
BOOL BeginAndWrite(Transfer* t, HANDLE device, const void* data, DWORD length, int* message) {
  memset(&t->overlapped, 0, sizeof t->overlapped);
  t->transferred = 0;
  t->row = ChooseLanguageRow();
  t->device = device;
  *message = 0;
  if (device == INVALID_HANDLE_VALUE || device == NULL) return FALSE;
  HANDLE event = CreateEventA(NULL, FALSE, FALSE, NULL);
  if (event == NULL) return FALSE;
  t->overlapped.hEvent = event;
  // A zero result is a failure whatever its reason, ERROR_IO_PENDING included: on a synchronous
  // handle the call itself finishes the transfer, so there is nothing left to wait for.
  if (!WriteFile(device, data, length, &t->transferred, &t->overlapped)) {
    *message = kMsgWrite;
  } else {
    *message = FinishTransfer(t, length);
  }
  return *message == 0;
}

BOOL Fail(Transfer* t, int message) {
  ShowMessage(message, t->row);
  CloseHandle(t->overlapped.hEvent);
  return FALSE;
}

}  // namespace

BOOL SendUsbCommand(HANDLE device, const CommandBlock& command, StatusReply* reply) {
  Transfer t;
  int message = 0;
  if (!BeginAndWrite(&t, device, command.bytes, sizeof command.bytes, &message)) {
    return t.overlapped.hEvent != NULL ? Fail(&t, message) : FALSE;
  }
  // The record is not cleared between the write and the read: the read starts with Internal and
  // InternalHigh as the system left them.
  t.transferred = 0;
  if (!ReadFile(device, reply->bytes, sizeof reply->bytes, &t.transferred, &t.overlapped)) {
    return Fail(&t, kMsgRead);
  }
  message = FinishTransfer(&t, sizeof reply->bytes);
  if (message != 0) return Fail(&t, message);
  t.transferred = 0;
  CloseHandle(t.overlapped.hEvent);
  return TRUE;
}

BOOL SendUsbData(HANDLE device, const void* data, DWORD length) {
  Transfer t;
  int message = 0;
  if (!BeginAndWrite(&t, device, data, length, &message)) {
    return t.overlapped.hEvent != NULL ? Fail(&t, message) : FALSE;
  }
  t.transferred = 0;
  CloseHandle(t.overlapped.hEvent);
  return TRUE;
}
