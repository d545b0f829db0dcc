#include "run/entry.h"

#include <cstdio>

#include "device/discovery.h"
#include "messages/catalogue.h"
#include "run/options.h"
#include "run/update_sequence.h"
#include "service/interrupt_guard.h"
#include "service/wia_control.h"

int ScanfwMain(int argc, char** argv) {
  // Released at the end of the run on every path, closing whatever service handles it holds.
  CWIAControl control;
  InstallInterruptGuard();
  const unsigned short row = ChooseLanguageRow();
  const int32_t value = ScanOptions(argc, argv, row);
  printf("%d\n", static_cast<int>(value));
  // The device handle is never closed by the run: the system releases it when the process ends.
  HANDLE device = FindTargetDevice(row);
  if (device == INVALID_HANDLE_VALUE) {
    ShowMessage(kMsgDeviceNotFound, row);
  } else {
    ShowMessage(kMsgDeviceFound, row);
    RunUpdate(device, row, &control);
  }
  return 0;
}
