// The scanner over libusb: discovery opens only the scanner; the first transfer claims its
// interface (a kernel driver bound to it detached first); every transfer is one bulk transfer
// from or into the caller's own bytes, with its step's bound, and says what went wrong as the
// catalogue's message and, when libusb failed it, a line on standard error. The image goes as
// consecutive transfers of one piece each (usb_rules.h says why).
#include "usb/scanner.h"

#include <libusb.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "device/discovery.h"
#include "device/transport.h"
#include "messages/catalogue.h"
#include "posix/console.h"
#include "stderr_lines.h"
#include "usb/usb_rules.h"

namespace lnx {
namespace {

struct Scanner {
  libusb_device_handle* handle = nullptr;
  unsigned short row = 0;  // the run's language row, which never changes during a run
  bool claimTried = false;
  int claimStatus = LIBUSB_SUCCESS;
  bool claimed = false;
  bool detached = false;
  InterfaceChoice iface;
  // Set when the give-back begins: from then on no transfer starts, so the kernel never claims
  // the interface again for one after it has been released.
  bool givenBack = false;
  libusb_transfer* inFlight = nullptr;  // the transfer submitted and not yet ended
};

// Guards everything below. Held while a transfer is submitted, never while it is waited on, so
// the end of the run can give the interface back while the main thread waits inside one.
std::mutex g_lock;
std::condition_variable g_transferEnded;  // inFlight back to null
bool g_listed = false;
libusb_context* g_context = nullptr;
Scanner g_scanner;  // the one device the run opens

bool IsTarget(const libusb_device_descriptor& d) {
  return d.idVendor == SCANFW_TARGET_VENDOR_ID && d.idProduct == SCANFW_TARGET_PRODUCT_ID;
}

// The devices discovery tries, in its order; a device that cannot describe itself is no scanner.
std::vector<libusb_device*> TriedDevices(libusb_device** list, ssize_t count) {
  std::vector<ListedDevice> listed;
  for (ssize_t i = 0; i < count; ++i) {
    ListedDevice d;
    d.bus = libusb_get_bus_number(list[i]);
    d.address = libusb_get_device_address(list[i]);
    libusb_device_descriptor desc;
    d.deviceClass = libusb_get_device_descriptor(list[i], &desc) == LIBUSB_SUCCESS
                        ? desc.bDeviceClass
                        : kClassHub;
    listed.push_back(d);
  }
  std::vector<libusb_device*> tried;
  for (size_t i : OrderDevices(listed)) tried.push_back(list[i]);
  return tried;
}

// Opens the first scanner that opens; the others that do not each get their line. Under g_lock.
bool OpenScanner(unsigned short row) {
  if (libusb_init(&g_context) != LIBUSB_SUCCESS) {
    g_context = nullptr;
    return false;
  }
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(g_context, &list);
  if (count < 0) return false;
  bool opened = false;
  for (libusb_device* device : TriedDevices(list, count)) {
    libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(device, &desc) != LIBUSB_SUCCESS || !IsTarget(desc)) continue;
    libusb_device_handle* handle = nullptr;
    const int r = libusb_open(device, &handle);
    if (r != LIBUSB_SUCCESS) {
      const uint8_t bus = libusb_get_bus_number(device);
      const uint8_t address = libusb_get_device_address(device);
      ReportProblem(r == LIBUSB_ERROR_ACCESS ? PermissionDeniedLine(bus, address)
                                             : OpenFailedLine(bus, address, libusb_error_name(r)));
      continue;
    }
    g_scanner.handle = handle;
    g_scanner.row = row;
    opened = true;
    break;
  }
  // The open handle keeps its device.
  libusb_free_device_list(list, 1);
  return opened;
}

std::vector<InterfaceSetting> SettingsOf(const libusb_config_descriptor* config) {
  std::vector<InterfaceSetting> settings;
  for (uint8_t i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& iface = config->interface[i];
    for (int a = 0; a < iface.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = iface.altsetting[a];
      InterfaceSetting s;
      s.number = alt.bInterfaceNumber;
      s.alternate = alt.bAlternateSetting;
      s.interfaceClass = alt.bInterfaceClass;
      for (uint8_t e = 0; e < alt.bNumEndpoints; ++e) {
        Endpoint ep;
        ep.address = alt.endpoint[e].bEndpointAddress;
        ep.attributes = alt.endpoint[e].bmAttributes;
        ep.maxPacketSize = alt.endpoint[e].wMaxPacketSize;
        s.endpoints.push_back(ep);
      }
      settings.push_back(s);
    }
  }
  return settings;
}

// Claims the transfers' interface, once; a kernel driver bound to it is detached first and
// attached again when the scanner is given back. A refusal says why on standard error and is
// remembered, failing every transfer. Under g_lock. Once the give-back has begun nothing is
// claimed or detached: a signal that came before the first transfer would otherwise leave the
// interface claimed and the driver detached when the process ends.
int ClaimOnce(Scanner* s) {
  if (s->givenBack) return LIBUSB_ERROR_INTERRUPTED;
  if (s->claimTried) return s->claimStatus;
  s->claimTried = true;
  libusb_config_descriptor* config = nullptr;
  int r = libusb_get_active_config_descriptor(libusb_get_device(s->handle), &config);
  if (r == LIBUSB_SUCCESS) {
    s->iface = ChooseInterface(SettingsOf(config));
    libusb_free_config_descriptor(config);
  }
  if (!s->iface.found) {
    ReportProblem(NoInterfaceLine());
    return s->claimStatus = LIBUSB_ERROR_NOT_FOUND;
  }
  const int number = s->iface.number;
  if (libusb_kernel_driver_active(s->handle, number) == 1) {
    r = libusb_detach_kernel_driver(s->handle, number);
    if (r != LIBUSB_SUCCESS) {
      ReportProblem(DetachFailedLine(libusb_error_name(r)));
      return s->claimStatus = r;
    }
    s->detached = true;
  }
  r = libusb_claim_interface(s->handle, number);
  if (r == LIBUSB_SUCCESS && s->iface.alternate != 0) {
    r = libusb_set_interface_alt_setting(s->handle, number, s->iface.alternate);
    if (r != LIBUSB_SUCCESS) libusb_release_interface(s->handle, number);
  }
  if (r != LIBUSB_SUCCESS) {
    ReportProblem(r == LIBUSB_ERROR_BUSY ? ScannerBusyLine()
                                         : ClaimFailedLine(libusb_error_name(r)));
    if (s->detached) {
      libusb_attach_kernel_driver(s->handle, number);
      s->detached = false;
    }
    return s->claimStatus = r;
  }
  s->claimed = true;
  return s->claimStatus = LIBUSB_SUCCESS;
}

Scanner* ScannerOf(HANDLE device) {
  return device == static_cast<HANDLE>(&g_scanner) ? &g_scanner : nullptr;
}

void LIBUSB_CALL TransferEnded(libusb_transfer* transfer) {
  *static_cast<int*>(transfer->user_data) = 1;
}

// Waits for a submitted transfer to end, as libusb's own synchronous calls wait: should event
// handling fail, the transfer is cancelled and its end still waited for, so that it is never
// left to the kernel while its bytes go away.
void WaitForEnd(libusb_context* context, libusb_transfer* transfer, int* ended) {
  while (*ended == 0) {
    const int r = libusb_handle_events_completed(context, ended);
    if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED) libusb_cancel_transfer(transfer);
    if (transfer->dev_handle == nullptr) {
      transfer->status = LIBUSB_TRANSFER_NO_DEVICE;
      *ended = 1;
    }
  }
}

// One step of an exchange: the only place the program moves bytes. The claim comes first (once,
// at the first transfer); then one bulk transfer of `length` bytes, bounded by the step's own
// time-out and never waited on again after it; its result as the catalogue's message, and, for
// a transfer libusb failed, the step, endpoint and error on standard error after it. The
// transfer is submitted under g_lock and only when the give-back has not begun (ClaimOnce
// refuses after it), which is what keeps every transfer before the release; it is waited on
// outside the lock.
BOOL Transfer(Scanner* s, TransferStep step, void* bytes, DWORD length) {
  uint8_t endpoint = 0;
  int status = LIBUSB_SUCCESS;
  libusb_transfer* transfer = nullptr;
  libusb_context* context = nullptr;
  int ended = 0;
  bool claimRefused = false;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    status = ClaimOnce(s);
    endpoint = StepWrites(step) ? s->iface.bulkOut : s->iface.bulkIn;
    context = g_context;
    if (status != LIBUSB_SUCCESS) {
      // Refused, or the give-back has begun (ClaimOnce says so for every transfer after it).
      claimRefused = true;
    } else if (length > static_cast<DWORD>(INT_MAX)) {
      status = LIBUSB_ERROR_INVALID_PARAM;
    } else if ((transfer = libusb_alloc_transfer(0)) == nullptr) {
      status = LIBUSB_ERROR_NO_MEM;
    } else {
      // The bytes go to libusb where they are: the image is sent from the program file's own.
      libusb_fill_bulk_transfer(transfer, s->handle, endpoint, static_cast<unsigned char*>(bytes),
                                static_cast<int>(length), TransferEnded, &ended,
                                TransferTimeoutMs(step));
      status = libusb_submit_transfer(transfer);
      if (status == LIBUSB_SUCCESS) s->inFlight = transfer;
    }
  }
  if (claimRefused) {
    // A refused claim has said on standard error why, and after the give-back the signal's
    // thread has silenced the output: the step adds only its message.
    ShowMessage(TransferMessage(step, status, 0, length), s->row);
    return FALSE;
  }
  int moved = 0;
  if (status == LIBUSB_SUCCESS) {
    WaitForEnd(context, transfer, &ended);
    status = StatusError(transfer->status);
    moved = transfer->actual_length;
    std::lock_guard<std::mutex> guard(g_lock);
    s->inFlight = nullptr;
    g_transferEnded.notify_all();
  }
  if (transfer != nullptr) libusb_free_transfer(transfer);
  const int message = TransferMessage(step, status, moved, length);
  if (message == kTransferWhole) return TRUE;
  ShowMessage(message, s->row);
  if (status != LIBUSB_SUCCESS) {
    ReportProblem(TransferFailedLine(step, endpoint, libusb_error_name(status)));
  }
  return FALSE;
}

// The length of each piece of the image but the last, for the claimed interface's OUT endpoint.
uint32_t PieceLength(Scanner* s) {
  std::lock_guard<std::mutex> guard(g_lock);
  // A claim that fails is remembered and reported by the piece's own transfer.
  ClaimOnce(s);
  return ImagePieceLength(s->iface.bulkOutPacket);
}

}  // namespace

void GiveBackScanner(bool close) {
  std::unique_lock<std::mutex> guard(g_lock);
  Scanner& s = g_scanner;
  s.givenBack = true;
  if (s.inFlight != nullptr) {
    // Ended before the release, so that the release is the last the scanner hears of the run:
    // the kernel completes a cancelled transfer at once and the main thread reaps it; a wait
    // bounded all the same, as the signal must end the process whatever libusb does.
    libusb_cancel_transfer(s.inFlight);
    g_transferEnded.wait_for(guard, std::chrono::milliseconds(kCancelWaitMs),
                             [&s] { return s.inFlight == nullptr; });
  }
  if (s.claimed) {
    libusb_release_interface(s.handle, s.iface.number);
    s.claimed = false;
  }
  if (s.detached) {
    libusb_attach_kernel_driver(s.handle, s.iface.number);
    s.detached = false;
  }
  if (!close) return;
  if (s.handle != nullptr) libusb_close(s.handle);
  s.handle = nullptr;
  if (g_context != nullptr) libusb_exit(g_context);
  g_context = nullptr;
}

}  // namespace lnx

HANDLE FindTargetDevice(unsigned short row) {
  std::lock_guard<std::mutex> guard(lnx::g_lock);
  if (lnx::g_listed) {
    return lnx::g_scanner.handle != nullptr ? &lnx::g_scanner : INVALID_HANDLE_VALUE;
  }
  lnx::g_listed = true;
  return lnx::OpenScanner(row) ? &lnx::g_scanner : INVALID_HANDLE_VALUE;
}

BOOL SendUsbCommand(HANDLE device, const CommandBlock& command, StatusReply* reply) {
  lnx::Scanner* s = lnx::ScannerOf(device);
  if (s == nullptr) return FALSE;
  // libusb takes a writable pointer for both directions; an OUT transfer only reads it.
  if (!lnx::Transfer(s, lnx::TransferStep::kCommand, const_cast<uint8_t*>(command.bytes),
                     sizeof command.bytes)) {
    return FALSE;
  }
  return lnx::Transfer(s, lnx::TransferStep::kReply, reply->bytes, sizeof reply->bytes);
}

BOOL SendUsbData(HANDLE device, const void* data, DWORD length) {
  lnx::Scanner* s = lnx::ScannerOf(device);
  if (s == nullptr) return FALSE;
  const uint32_t piece = lnx::PieceLength(s);
  // Each piece from where it lies in the program file; the first that fails ends the image.
  unsigned char* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
  for (const lnx::ImagePiece& p : lnx::ImagePieceList(length, piece)) {
    if (!lnx::Transfer(s, lnx::TransferStep::kImage, bytes + p.offset, p.length)) return FALSE;
  }
  return TRUE;
}
