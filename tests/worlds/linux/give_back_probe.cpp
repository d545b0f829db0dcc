// Test equipment: the Linux USB library on its own, under the emulator. Opens the scanner, makes
// one exchange (so the interface is claimed), gives the scanner back as the signal thread does
// (handles left open, the run not ended), then asks for another exchange, as the main thread
// may while the give-back runs. That exchange must be refused without a transfer: nothing may
// reach the scanner after its interface was released. Exit code 0 when it was refused, 1 when
// it went through, 2 when the first exchange could not be made.
#include <cstdio>

#include "device/commands.h"
#include "device/discovery.h"
#include "device/transport.h"
#include "usb/scanner.h"

int main() {
  HANDLE device = FindTargetDevice(0);
  if (device == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "give_back_probe: no scanner\n");
    return 2;
  }
  StatusReply reply;
  if (!SendUsbCommand(device, MakeReadyQuery(), &reply)) {
    fprintf(stderr, "give_back_probe: the first exchange failed\n");
    return 2;
  }
  lnx::GiveBackScanner(false);
  if (SendUsbCommand(device, MakeReadyQuery(), &reply)) {
    fprintf(stderr, "give_back_probe: an exchange went through after the give-back\n");
    return 1;
  }
  return 0;
}
