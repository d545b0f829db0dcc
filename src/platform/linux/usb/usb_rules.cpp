#include "usb/usb_rules.h"

#include <libusb.h>

#include <algorithm>

#include "messages/catalogue.h"

namespace lnx {

// ---- Devices ----------------------------------------------------------------------------

std::vector<size_t> OrderDevices(const std::vector<ListedDevice>& listed) {
  std::vector<size_t> order;
  for (size_t i = 0; i < listed.size(); ++i) {
    if (listed[i].deviceClass != kClassHub) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&listed](size_t a, size_t b) {
    if (listed[a].bus != listed[b].bus) return listed[a].bus < listed[b].bus;
    return listed[a].address < listed[b].address;
  });
  if (order.size() > kDevicesTried) order.resize(kDevicesTried);
  return order;
}

// ---- The interface ----------------------------------------------------------------------

InterfaceChoice ChooseInterface(const std::vector<InterfaceSetting>& settings) {
  const uint8_t kTransferTypeMask = 0x03;
  const uint8_t kBulk = 0x02;
  const uint8_t kDirectionIn = 0x80;
  for (const InterfaceSetting& s : settings) {
    if (s.interfaceClass != kClassVendorSpecific && s.interfaceClass != kClassStillImage) continue;
    InterfaceChoice c;
    bool haveOut = false;
    bool haveIn = false;
    for (const Endpoint& e : s.endpoints) {
      if ((e.attributes & kTransferTypeMask) != kBulk) continue;
      if ((e.address & kDirectionIn) != 0) {
        if (!haveIn) c.bulkIn = e.address;
        haveIn = true;
      } else {
        if (!haveOut) c.bulkOut = e.address;
        haveOut = true;
      }
    }
    if (haveOut && haveIn) {
      c.found = true;
      c.number = s.number;
      c.alternate = s.alternate;
      return c;
    }
  }
  return InterfaceChoice();
}

// ---- Transfers --------------------------------------------------------------------------

unsigned TransferTimeoutMs(TransferStep step) {
  switch (step) {
    case TransferStep::kCommand:
      return kCommandTransferTimeoutMs;
    case TransferStep::kReply:
      return kReplyTransferTimeoutMs;
    case TransferStep::kImage:
      break;
  }
  return kImageTransferTimeoutMs;
}

bool StepWrites(TransferStep step) { return step != TransferStep::kReply; }

int TransferMessage(TransferStep step, int status, int moved, uint32_t requested) {
  switch (status) {
    case LIBUSB_SUCCESS:
      // The count is compared here, as the Windows transport compares it.
      return moved >= 0 && static_cast<uint32_t>(moved) == requested ? kTransferWhole
                                                                     : kMsgSizeMismatch;
    case LIBUSB_ERROR_TIMEOUT:
      // The step's bound passed: said as the Windows transport says a wait that ran out.
      return kMsgUsbTimeout;
    default:  // a stall, an I/O error, a gone device, an overflow, a refused claim, ...
      return StepWrites(step) ? kMsgWriteError : kMsgReadError;
  }
}

}  // namespace lnx
