// The scanner over libusb: discovery opens only the scanner; the first transfer claims its
// interface (a kernel driver bound to it detached first); every transfer is one synchronous bulk
// transfer from or into the caller's own bytes, with its step's bound, and says what went wrong
// as the catalogue's message and, when libusb failed it, a line on standard error.
#include "usb/scanner.h"

#include <libusb.h>

#include <climits>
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
};

// Guards everything below. Never held during a transfer, so the end of the run can give the
// interface back while the main thread is inside one.
std::mutex g_lock;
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
        s.endpoints.push_back(ep);
      }
      settings.push_back(s);
    }
  }
  return settings;
}

// Claims the transfers' interface, once; a kernel driver bound to it is detached first and
// attached again when the scanner is given back. A refusal says why on standard error and is
// remembered, failing every transfer. Under g_lock.
int ClaimOnce(Scanner* s) {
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

// One step of an exchange: the only place the program moves bytes. The claim comes first (once,
// at the first transfer); then one bulk transfer of the whole length, bounded by the step's own
// time-out and never waited on again after it; its result as the catalogue's message, and, for
// a transfer libusb failed, the step, endpoint and error on standard error after it.
BOOL Transfer(Scanner* s, TransferStep step, void* bytes, DWORD length) {
  libusb_device_handle* handle = nullptr;
  uint8_t endpoint = 0;
  int status = LIBUSB_SUCCESS;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    status = ClaimOnce(s);
    handle = s->handle;
    endpoint = StepWrites(step) ? s->iface.bulkOut : s->iface.bulkIn;
  }
  if (status != LIBUSB_SUCCESS) {
    // The claim has said on standard error why; the step adds only its message.
    ShowMessage(TransferMessage(step, status, 0, length), s->row);
    return FALSE;
  }
  int moved = 0;
  if (length > static_cast<DWORD>(INT_MAX)) {
    status = LIBUSB_ERROR_INVALID_PARAM;
  } else {
    // The bytes go to libusb where they are: the image is sent from the program file's own.
    status = libusb_bulk_transfer(handle, endpoint, static_cast<unsigned char*>(bytes),
                                  static_cast<int>(length), &moved, TransferTimeoutMs(step));
  }
  const int message = TransferMessage(step, status, moved, length);
  if (message == kTransferWhole) return TRUE;
  ShowMessage(message, s->row);
  if (status != LIBUSB_SUCCESS) {
    ReportProblem(TransferFailedLine(step, endpoint, libusb_error_name(status)));
  }
  return FALSE;
}

}  // namespace

void GiveBackScanner(bool close) {
  std::lock_guard<std::mutex> guard(g_lock);
  Scanner& s = g_scanner;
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
  return lnx::Transfer(s, lnx::TransferStep::kImage, const_cast<void*>(data), length);
}
