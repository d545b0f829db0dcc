/*
 * Makes the USB side's choices from plain values, keeping no state and calling nothing in libusb,
 * whose constants are all it uses. Listed devices are filtered and ordered, then an interface's
 * settings are narrowed to one pair of bulk endpoints. ImagePieceLength turns a packet size into
 * the piece length that the other image functions split and time by. After a transfer, StatusError
 * converts an asynchronous status into the error code that TransferMessage maps to a message.
 */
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
  // Positions are sorted, not devices, so the result still indexes the caller's list.
  std::stable_sort(order.begin(), order.end(), [&listed](size_t a, size_t b) {
    if (listed[a].bus != listed[b].bus) return listed[a].bus < listed[b].bus;
    return listed[a].address < listed[b].address;
  });
  // Cutting after the sort drops the highest bus and address numbers, whatever order the devices
  // were listed in.
  if (order.size() > kDevicesTried) order.resize(kDevicesTried);
  return order;
}

// ---- The interface ----------------------------------------------------------------------

InterfaceChoice ChooseInterface(const std::vector<InterfaceSetting>& settings) {
  const uint8_t kTransferTypeMask = 0x03;
  const uint8_t kBulk = 0x02;
  const uint8_t kDirectionIn = 0x80;
  // Bits 11 and 12 count extra transactions per microframe, which only periodic endpoints have.
  const uint16_t kPacketSizeMask = 0x07FF;
  for (const InterfaceSetting& s : settings) {
    if (s.interfaceClass != kClassVendorSpecific && s.interfaceClass != kClassStillImage) continue;
    // Each setting starts a fresh choice, so an OUT endpoint of one setting is never paired with
    // an IN endpoint of another.
    InterfaceChoice c;
    bool haveOut = false;
    bool haveIn = false;
    for (const Endpoint& e : s.endpoints) {
      if ((e.attributes & kTransferTypeMask) != kBulk) continue;
      if ((e.address & kDirectionIn) != 0) {
        if (!haveIn) c.bulkIn = e.address;
        haveIn = true;
      } else {
        if (!haveOut) {
          c.bulkOut = e.address;
          c.bulkOutPacket = static_cast<uint16_t>(e.maxPacketSize & kPacketSizeMask);
        }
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

uint32_t ImagePieceLength(uint16_t packetSize) {
  if (packetSize == 0) return kImagePieceBytes;
  // Dividing first drops the remainder: packets of 512 give the full 1048576 bytes, packets of
  // 1000 give 1048000. A 16-bit packet size is always below 1 MiB, so the result is never 0.
  return kImagePieceBytes / packetSize * packetSize;
}

uint32_t ImagePieces(uint32_t length, uint32_t pieceLength) {
  if (pieceLength == 0) return 0;
  // Rounds up without adding to `length`, which could overflow 32 bits.
  return length / pieceLength + (length % pieceLength != 0 ? 1 : 0);
}

std::vector<ImagePiece> ImagePieceList(uint32_t length, uint32_t pieceLength) {
  std::vector<ImagePiece> pieces(ImagePieces(length, pieceLength));
  uint32_t at = 0;
  for (ImagePiece& p : pieces) {
    p.offset = at;
    // The count was rounded up, so `at` is below `length` here and the subtraction cannot wrap.
    // 2500000 bytes in pieces of 1048576 give 1048576, 1048576 and 402848.
    p.length = std::min(pieceLength, length - at);
    at += p.length;
  }
  return pieces;
}

uint64_t ImageTimeoutMs(uint32_t length, uint32_t pieceLength) {
  // Widened before multiplying: at 5000 ms each, more than 858993 pieces would overflow 32 bits.
  return static_cast<uint64_t>(ImagePieces(length, pieceLength)) * kImagePieceTimeoutMs;
}

unsigned TransferTimeoutMs(TransferStep step) {
  switch (step) {
    case TransferStep::kCommand:
      return kCommandTransferTimeoutMs;
    case TransferStep::kReply:
      return kReplyTransferTimeoutMs;
    case TransferStep::kImage:
      break;
  }
  return kImagePieceTimeoutMs;
}

bool StepWrites(TransferStep step) { return step != TransferStep::kReply; }

int StatusError(int transferStatus) {
  switch (transferStatus) {
    case LIBUSB_TRANSFER_COMPLETED:
      return LIBUSB_SUCCESS;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
      return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_OVERFLOW:
      return LIBUSB_ERROR_OVERFLOW;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return LIBUSB_ERROR_NO_DEVICE;
    default:  // an error on the bus, or a transfer cancelled
      return LIBUSB_ERROR_IO;
  }
}

// `moved` counts only on success, so a timeout after part of the data is still reported as a
// timeout. The sign is tested before the cast because a negative count would turn into a large
// unsigned one.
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
