#include "run/update_sequence.h"

#include <cstdio>
#include <cstring>

#include "device/commands.h"
#include "device/transport.h"
#include "firmware/firmware_image.h"
#include "messages/catalogue.h"
#include "service/takeover.h"

namespace {

bool IsFinished(uint16_t state) { return state == kStateReady || state == kStateReadyToo; }

// Everything between the take-over and the restore. Each return is a way out, taken right after
// that way's last message.
void UpdateScanner(HANDLE device, unsigned short row) {
  ShowMessage(kMsgLoading, row);
  const BYTE* image = NULL;
  DWORD length = 0;
  if (!LoadFirmwareImage(row, &image, &length)) return;
  printf("\n");
  ShowMessage(kMsgChecking, row);

  StatusReply reply;
  memset(reply.bytes, 0, sizeof reply.bytes);
  CommandBlock command = MakeReadyQuery();
  const DWORD readyStart = ReadTickCount();
  for (;;) {
    // Unsigned differences stay right across the wrap of the tick counter.
    if (ReadTickCount() - readyStart >= kReadyWaitMs) {
      ShowMessage(kMsgNotResponding, row);
      return;
    }
    if (!SendUsbCommand(device, command, &reply)) {
      ShowMessage(kMsgStatusError, row);
      return;
    }
    if (IsFinished(ReadDeviceState(reply))) break;
    ShowMessage(kMsgBusy, row);
    PauseFor(kBusyPauseMs);
  }

  ShowMessage(kMsgSending, row);
  command = MakeFirmwareWrite(length);
  // The reply to the write command carries nothing the update acts on.
  if (!SendUsbCommand(device, command, &reply)) {
    ShowMessage(kMsgCommandError, row);
    return;
  }
  // Straight from the program file's resource, in one transfer of the full length.
  if (!SendUsbData(device, image, length)) {
    ShowMessage(kMsgDataError, row);
    return;
  }

  PauseFor(kSettlePauseMs);
  ShowMessage(kMsgUpgrade, row);
  int progress = 1;
  command = MakeProgressQuery();
  const DWORD pollStart = ReadTickCount();
  if (!SendUsbCommand(device, command, &reply)) {
    ShowMessage(kMsgBurnError, row);
    return;
  }
  for (;;) {
    const uint16_t state = ReadDeviceState(reply);
    if (IsFinished(state)) {
      ShowMessage(kMsgDone, row);
      return;
    }
    if (state != kStateBusyOrBurning) {
      ShowMessage(kMsgBurnError, row);
      return;
    }
    printf("Burning firmware... (%d)\n", progress);
    ++progress;
    if (ReadTickCount() - pollStart >= kProgressPollMs ||
        !SendUsbCommand(device, command, &reply)) {
      ShowMessage(kMsgBurnError, row);
      return;
    }
  }
}

}  // namespace

void RunUpdate(HANDLE device, unsigned short row, CWIAControl* control) {
  const bool serviceTakenOver = TakeOverService(control);
  UpdateScanner(device, row);
  RestoreServiceStep(control, serviceTakenOver, row);
}
