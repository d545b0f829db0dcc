// The still-image driver's devices over libusb. The names \\.\usbscanN stand for the USB devices
// libusb lists (taken once per run, in the order OrderDevices gives); opening one opens it and
// claims nothing; the descriptor query reads its device descriptor; WriteFile and ReadFile are
// synchronous bulk transfers on the interface ChooseInterface picks, claimed at the first
// transfer, so the scanner is the only device the program ever claims. Events and overlapped
// records keep their meaning for a synchronous handle: the call returns after the transfer and
// sets the record's event when it finished.
#include "platform/linux/machine.h"

#include <libusb.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/device_names.h"
#include "platform/linux/mappings.h"

namespace lnx {
namespace {

const DWORD kIoctlGetDeviceDescriptor = 0x80002018;
const DWORD kDescriptorRecordBytes = 8;
const DWORD kErrorInvalidFunction = 1;
const DWORD kErrorIoIncomplete = 996;
const ULONG_PTR kStatusPending = 0x103;

struct Object {
  enum Kind { kDevice, kEvent } kind;
  explicit Object(Kind k) : kind(k) {}
};

struct Device : Object {
  Device() : Object(kDevice) {}
  libusb_device* device = nullptr;
  libusb_device_handle* handle = nullptr;
  bool claimTried = false;
  int claimStatus = LIBUSB_SUCCESS;
  bool claimed = false;
  bool detached = false;
  InterfaceChoice iface;
};

struct Event : Object {
  Event() : Object(kEvent) {}
  bool manualReset = false;
  bool signalled = false;
};

// Guards everything below. Never held during a transfer, so the end of the run can release
// the interface while the main thread is inside one.
std::mutex g_lock;
bool g_listed = false;
libusb_context* g_context = nullptr;
libusb_device** g_list = nullptr;
// Made on first use and never destroyed: the end of the run, an exit handler, still needs them
// after the static objects of this file may have gone.
std::vector<libusb_device*>& g_devices = *new std::vector<libusb_device*>;  // [N]: usbscanN
std::set<Object*>& g_objects = *new std::set<Object*>;

template <typename T>
T* Find(HANDLE h, Object::Kind kind) {
  Object* o = static_cast<Object*>(h);
  if (g_objects.count(o) == 0 || o->kind != kind) return nullptr;
  return static_cast<T*>(o);
}

bool IsTarget(libusb_device* device) {
  libusb_device_descriptor d;
  if (libusb_get_device_descriptor(device, &d) != LIBUSB_SUCCESS) return false;
  return d.idVendor == SCANFW_TARGET_VENDOR_ID && d.idProduct == SCANFW_TARGET_PRODUCT_ID;
}

void ListDevicesOnce() {
  if (g_listed) return;
  g_listed = true;
  if (libusb_init(&g_context) != LIBUSB_SUCCESS) {
    g_context = nullptr;
    return;
  }
  ssize_t n = libusb_get_device_list(g_context, &g_list);
  if (n < 0) {
    g_list = nullptr;
    return;
  }
  std::vector<ListedDevice> listed;
  for (ssize_t i = 0; i < n; ++i) {
    ListedDevice d;
    d.bus = libusb_get_bus_number(g_list[i]);
    d.address = libusb_get_device_address(g_list[i]);
    libusb_device_descriptor desc;
    d.deviceClass = libusb_get_device_descriptor(g_list[i], &desc) == LIBUSB_SUCCESS
                        ? desc.bDeviceClass
                        : kClassHub;  // a device that cannot describe itself is no scanner
    listed.push_back(d);
  }
  for (size_t i : OrderDevices(listed)) g_devices.push_back(g_list[i]);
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
// attached again at the end of the run. Called under g_lock.
int ClaimOnce(Device* d) {
  if (d->claimTried) return d->claimStatus;
  d->claimTried = true;
  libusb_config_descriptor* config = nullptr;
  int r = libusb_get_active_config_descriptor(d->device, &config);
  if (r == LIBUSB_SUCCESS) {
    d->iface = ChooseInterface(SettingsOf(config));
    libusb_free_config_descriptor(config);
  }
  if (!d->iface.found) {
    ReportProblem(NoInterfaceLine());
    return d->claimStatus = LIBUSB_ERROR_NOT_FOUND;
  }
  const int number = d->iface.number;
  if (libusb_kernel_driver_active(d->handle, number) == 1) {
    r = libusb_detach_kernel_driver(d->handle, number);
    if (r != LIBUSB_SUCCESS) {
      ReportProblem(DetachFailedLine(libusb_error_name(r)));
      return d->claimStatus = r;
    }
    d->detached = true;
  }
  r = libusb_claim_interface(d->handle, number);
  if (r == LIBUSB_SUCCESS && d->iface.alternate != 0) {
    r = libusb_set_interface_alt_setting(d->handle, number, d->iface.alternate);
    if (r != LIBUSB_SUCCESS) libusb_release_interface(d->handle, number);
  }
  if (r != LIBUSB_SUCCESS) {
    ReportProblem(r == LIBUSB_ERROR_BUSY ? ScannerBusyLine()
                                         : ClaimFailedLine(libusb_error_name(r)));
    if (d->detached) {
      libusb_attach_kernel_driver(d->handle, number);
      d->detached = false;
    }
    return d->claimStatus = r;
  }
  d->claimed = true;
  return d->claimStatus = LIBUSB_SUCCESS;
}

void GiveBack(Device* d) {
  if (d->claimed) {
    libusb_release_interface(d->handle, d->iface.number);
    d->claimed = false;
  }
  if (d->detached) {
    libusb_attach_kernel_driver(d->handle, d->iface.number);
    d->detached = false;
  }
}

// One bulk transfer on the device's claimed interface, mapped onto the Windows call's result.
BOOL Transfer(HANDLE h, bool write, void* buffer, DWORD length, LPDWORD count,
              LPOVERLAPPED overlapped) {
  libusb_device_handle* handle = nullptr;
  uint8_t endpoint = 0;
  int status = LIBUSB_SUCCESS;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    Device* d = Find<Device>(h, Object::kDevice);
    if (d == nullptr) {
      SetLastErrorValue(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    status = ClaimOnce(d);
    handle = d->handle;
    endpoint = write ? d->iface.bulkOut : d->iface.bulkIn;
  }
  int moved = 0;
  if (status == LIBUSB_SUCCESS) {
    if (length > 0x7FFFFFFFu) {
      status = LIBUSB_ERROR_INVALID_PARAM;
    } else {
      // The buffer goes to libusb as it is: the image is sent from the program's own bytes.
      status = libusb_bulk_transfer(handle, endpoint, static_cast<unsigned char*>(buffer),
                                    static_cast<int>(length), &moved, TransferTimeoutMs(length));
    }
  }
  const TransferOutcome o = MapTransfer(status, moved, length);
  if (count != nullptr) *count = o.count;
  if (overlapped != nullptr) {
    overlapped->Internal = o.eventSet ? 0 : kStatusPending;
    overlapped->InternalHigh = o.count;
    if (o.eventSet) {
      std::lock_guard<std::mutex> guard(g_lock);
      Event* e = Find<Event>(overlapped->hEvent, Object::kEvent);
      if (e != nullptr) e->signalled = true;
    }
  }
  if (!o.result) SetLastErrorValue(o.error);
  return o.result;
}

}  // namespace

void ReleaseDevices(bool closeHandles) {
  std::lock_guard<std::mutex> guard(g_lock);
  for (auto it = g_objects.begin(); it != g_objects.end();) {
    if ((*it)->kind != Object::kDevice) {
      ++it;
      continue;
    }
    Device* d = static_cast<Device*>(*it);
    GiveBack(d);
    if (!closeHandles) {
      ++it;
      continue;
    }
    libusb_close(d->handle);
    delete d;
    it = g_objects.erase(it);
  }
  if (!closeHandles) return;
  if (g_list != nullptr) libusb_free_device_list(g_list, 1);
  g_list = nullptr;
  g_devices.clear();
  if (g_context != nullptr) libusb_exit(g_context);
  g_context = nullptr;
}

}  // namespace lnx

using lnx::Device;
using lnx::Event;
using lnx::g_lock;
using lnx::Object;

HANDLE WINAPI CreateFileA(LPCSTR name, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  std::lock_guard<std::mutex> guard(g_lock);
  const int number = StillImageDeviceNumber(name);
  lnx::ListDevicesOnce();
  if (number < 0 || static_cast<size_t>(number) >= lnx::g_devices.size()) {
    lnx::SetLastErrorValue(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  libusb_device* device = lnx::g_devices[number];
  libusb_device_handle* handle = nullptr;
  const int r = libusb_open(device, &handle);
  if (r != LIBUSB_SUCCESS) {
    // Skipped, as on Windows; only the scanner itself is worth a word to the user.
    if (lnx::IsTarget(device)) {
      const uint8_t bus = libusb_get_bus_number(device);
      const uint8_t address = libusb_get_device_address(device);
      lnx::ReportProblem(r == LIBUSB_ERROR_ACCESS
                             ? lnx::PermissionDeniedLine(bus, address)
                             : lnx::OpenFailedLine(bus, address, libusb_error_name(r)));
    }
    lnx::SetLastErrorValue(r == LIBUSB_ERROR_ACCESS ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  Device* d = new Device;
  d->device = device;
  d->handle = handle;
  lnx::g_objects.insert(d);
  return d;
}

BOOL WINAPI DeviceIoControl(HANDLE h, DWORD code, LPVOID, DWORD, LPVOID out, DWORD outSize,
                            LPDWORD returned, LPOVERLAPPED) {
  std::lock_guard<std::mutex> guard(g_lock);
  Device* d = lnx::Find<Device>(h, Object::kDevice);
  if (d == nullptr) {
    lnx::SetLastErrorValue(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (code != lnx::kIoctlGetDeviceDescriptor) {
    lnx::SetLastErrorValue(lnx::kErrorInvalidFunction);
    return FALSE;
  }
  if (out == nullptr || outSize < lnx::kDescriptorRecordBytes) {
    lnx::SetLastErrorValue(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  libusb_device_descriptor desc;
  if (libusb_get_device_descriptor(d->device, &desc) != LIBUSB_SUCCESS) {
    lnx::SetLastErrorValue(ERROR_GEN_FAILURE);
    return FALSE;
  }
  // The driver's record: vendor, product, bcdDevice, language, 16 bits each, little-endian.
  const uint16_t fields[4] = {desc.idVendor, desc.idProduct, desc.bcdDevice, 0};
  uint8_t* bytes = static_cast<uint8_t*>(out);
  for (int i = 0; i < 4; ++i) {
    bytes[2 * i] = static_cast<uint8_t>(fields[i]);
    bytes[2 * i + 1] = static_cast<uint8_t>(fields[i] >> 8);
  }
  if (returned != nullptr) *returned = lnx::kDescriptorRecordBytes;
  return TRUE;
}

BOOL WINAPI WriteFile(HANDLE h, LPCVOID buffer, DWORD length, LPDWORD written,
                      LPOVERLAPPED overlapped) {
  // libusb takes a writable pointer for both directions; an OUT transfer only reads it.
  return lnx::Transfer(h, true, const_cast<void*>(buffer), length, written, overlapped);
}

BOOL WINAPI ReadFile(HANDLE h, LPVOID buffer, DWORD length, LPDWORD read, LPOVERLAPPED overlapped) {
  return lnx::Transfer(h, false, buffer, length, read, overlapped);
}

BOOL WINAPI CloseHandle(HANDLE h) {
  std::lock_guard<std::mutex> guard(g_lock);
  Object* o = static_cast<Object*>(h);
  if (lnx::g_objects.count(o) == 0) {
    lnx::SetLastErrorValue(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  lnx::g_objects.erase(o);
  if (o->kind == Object::kDevice) {
    Device* d = static_cast<Device*>(o);
    lnx::GiveBack(d);
    libusb_close(d->handle);
    delete d;
  } else {
    delete static_cast<Event*>(o);
  }
  return TRUE;
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR) {
  std::lock_guard<std::mutex> guard(g_lock);
  Event* e = new Event;
  e->manualReset = manualReset != FALSE;
  e->signalled = initialState != FALSE;
  lnx::g_objects.insert(e);
  return e;
}

DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD ms) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    Event* e = lnx::Find<Event>(h, Object::kEvent);
    if (e == nullptr) {
      lnx::SetLastErrorValue(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    if (e->signalled) {
      if (!e->manualReset) e->signalled = false;
      return WAIT_OBJECT_0;
    }
  }
  // Only a finished transfer sets an event, and transfers finish inside their own calls on this
  // thread: an event not set now stays unset for the whole wait.
  Sleep(ms);
  return WAIT_TIMEOUT;
}

BOOL WINAPI GetOverlappedResult(HANDLE, LPOVERLAPPED overlapped, LPDWORD count, BOOL) {
  if (overlapped == nullptr) {
    lnx::SetLastErrorValue(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (overlapped->Internal == lnx::kStatusPending) {
    lnx::SetLastErrorValue(lnx::kErrorIoIncomplete);
    return FALSE;
  }
  if (count != nullptr) *count = static_cast<DWORD>(overlapped->InternalHigh);
  return TRUE;
}
