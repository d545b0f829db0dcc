// The still-image driver's devices and the events and overlapped records of transfers, with the
// semantics of a synchronous handle given an OVERLAPPED record: the call returns after the
// transfer, the record's event is signalled and the record holds the count for
// GetOverlappedResult. The bytes themselves go to and come from the scanner model (scanner.h).
#include <cstring>

#include "worlds/sim/machine/call_scope.h"
#include "worlds/sim/machine/device_names.h"

using sim::Machine;

namespace sim {
namespace {

int DeviceNumber(const char* name) { return StillImageDeviceNumber(name); }

bool IsScannerDevice(const Machine& m, int n) {
  return n >= 0 && m.devices[n].kind == DeviceKind::kPresent &&
         m.devices[n].vendorId == SCANFW_TARGET_VENDOR_ID &&
         m.devices[n].productId == SCANFW_TARGET_PRODUCT_ID;
}

void NoteOverlapped(Machine& m, const char* fn, const OVERLAPPED* ov, const DWORD* count) {
  if (m.RecordFull()) return;
  OverlappedUse use;
  use.fn = fn;
  use.record = ov;
  if (ov != nullptr) use.atEntry = *ov;
  use.count = count;
  m.overlappedUses.push_back(use);
}

void Complete(Machine::CallScope& c, LPOVERLAPPED ov, DWORD count) {
  if (ov == nullptr) return;
  ov->Internal = 0;
  ov->InternalHigh = count;
  auto* ev = c.Find(ov->hEvent, HandleKind::kEvent);
  if (ev != nullptr) ev->signalled = true;
}

// What WriteFile and ReadFile share before the transfer: the log of their arguments, the
// record they are handed, and the failures that move nothing. False when the call fails; else
// `*device` is the device number behind the handle. A planned failure of a transfer to the
// scanner fails there (ScannerBehind), so that the scanner's log has it.
bool BeginTransfer(Machine::CallScope& c, HANDLE file, const void* buffer, DWORD length,
                   LPDWORD count, LPOVERLAPPED ov, int* device) {
  c.Args({Ptr(file), Ptr(buffer), Dec(length), count == nullptr ? "NULL" : "count",
          ov == nullptr ? "NULL" : "overlapped"});
  NoteOverlapped(c.m, c.entry.fn.c_str(), ov, count);
  auto* h = c.Find(file, HandleKind::kDevice);
  if (h == nullptr || (c.fault.mode == FaultMode::kZero && !IsScannerDevice(c.m, h->device))) {
    c.False(h == nullptr ? ERROR_INVALID_HANDLE : ERROR_IO_DEVICE);
    return false;
  }
  *device = h->device;
  return true;
}

// The scanner when the device is the one it sits behind, its transfer's time taken (none for
// a transfer the call's fault fails at once); else null. `cut` is the call's fault as the bus
// shows it: a count below `length` moves that much.
Scanner* ScannerBehind(Machine::CallScope& c, int device, DWORD length, CallCut* cut) {
  if (!IsScannerDevice(c.m, device)) return nullptr;
  cut->fails = c.fault.mode == FaultMode::kZero;
  cut->shortens = c.fault.mode == FaultMode::kCount && c.fault.count < length;
  cut->count = c.fault.count;
  if (!cut->fails) c.m.Advance(c.m.scanner.transferMs);
  c.m.scanner.device = device;
  return &c.m.scanner;
}

// The last error of a transfer the scanner failed, as Windows gives it for the USB stack's
// status: a halted pipe completes the IRP with STATUS_UNSUCCESSFUL, a removed device with
// STATUS_DEVICE_NOT_CONNECTED; any other failure is an I/O error.
DWORD FailureError(scanner_fault_mode mode) {
  constexpr DWORD kErrorDeviceNotConnected = 1167;  // ERROR_DEVICE_NOT_CONNECTED
  switch (mode) {
    case SCANNER_FAULT_STALL:
      return ERROR_GEN_FAILURE;
    case SCANNER_FAULT_NODEV:
      return kErrorDeviceNotConnected;
    default:
      return ERROR_IO_DEVICE;
  }
}

// The scanner's own faults, as the still-image driver reports them: a failed transfer fails the
// call; one the scanner never completes returns with its event never signalled, so the wait
// runs out. False when the transfer does not complete.
bool ScannerCompletes(Machine::CallScope& c, const scanner_outcome& o, LPDWORD count) {
  if (o.result == SCANNER_MOVED) return true;
  if (o.result == SCANNER_FAILED) {
    c.False(FailureError(o.fault));
  } else {
    if (count != nullptr) *count = 0;
    c.Result("TRUE");
  }
  return false;
}

// How WriteFile and ReadFile end once the bytes have moved: the count, the record completed, its
// event signalled.
BOOL EndTransfer(Machine::CallScope& c, LPOVERLAPPED ov, LPDWORD count, DWORD moved) {
  if (count != nullptr) *count = moved;
  Complete(c, ov, moved);
  c.Result("TRUE");
  return TRUE;
}

}  // namespace
}  // namespace sim

HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                          DWORD disposition, DWORD flags, HANDLE tmpl) {
  Machine::CallScope c("CreateFileA");
  c.Args({sim::Str(name), sim::Hex(access), sim::Dec(share), sim::Ptr(sa), sim::Dec(disposition),
          sim::Hex(flags), sim::Ptr(tmpl)});
  int n = sim::DeviceNumber(name);
  DWORD error = 0;
  if (n < 0 || c.m.devices[n].kind == sim::DeviceKind::kAbsent) {
    error = ERROR_FILE_NOT_FOUND;
  } else if (c.m.devices[n].kind == sim::DeviceKind::kUnopenable) {
    error = ERROR_ACCESS_DENIED;
  } else if (c.fault.mode == sim::FaultMode::kZero) {
    error = c.fault.error;
  }
  if (error != 0) {
    c.Fail(error, "INVALID_HANDLE_VALUE");
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = c.NewHandle(sim::HandleKind::kDevice, name);
  c.Find(h, sim::HandleKind::kDevice)->device = n;
  c.Result(sim::Ptr(h));
  return h;
}

BOOL WINAPI DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                            DWORD outSize, LPDWORD returned, LPOVERLAPPED ov) {
  Machine::CallScope c("DeviceIoControl");
  c.Args({sim::Ptr(device), sim::Hex(code), in == out ? "record" : sim::Ptr(in), sim::Dec(inSize),
          in == out ? "record" : sim::Ptr(out), sim::Dec(outSize),
          returned == nullptr ? "NULL" : "count", sim::Ptr(ov)});
  auto* h = c.Find(device, sim::HandleKind::kDevice);
  if (h == nullptr) return c.False(ERROR_INVALID_HANDLE);
  const sim::DeviceSlot& slot = c.m.devices[h->device];
  if (code != STILL_IMAGE_IOCTL_GET_DEVICE_DESCRIPTOR ||
      slot.kind == sim::DeviceKind::kDescriptorFails || c.fault.mode == sim::FaultMode::kZero ||
      out == nullptr || outSize < STILL_IMAGE_DESCRIPTOR_SIZE) {
    return c.False(ERROR_GEN_FAILURE);
  }
  uint8_t record[STILL_IMAGE_DESCRIPTOR_SIZE] = {static_cast<uint8_t>(slot.vendorId),
                                                 static_cast<uint8_t>(slot.vendorId >> 8),
                                                 static_cast<uint8_t>(slot.productId),
                                                 static_cast<uint8_t>(slot.productId >> 8),
                                                 0x00,
                                                 0x01,
                                                 0x09,
                                                 0x04};
  DWORD fill = slot.descriptorFill < STILL_IMAGE_DESCRIPTOR_SIZE ? slot.descriptorFill
                                                                 : STILL_IMAGE_DESCRIPTOR_SIZE;
  memcpy(out, record, fill);
  if (returned != nullptr) *returned = fill;
  c.Result("TRUE");
  return TRUE;
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD length, LPDWORD written, LPOVERLAPPED ov) {
  Machine::CallScope c("WriteFile");
  int device = -1;
  if (!sim::BeginTransfer(c, file, buffer, length, written, ov, &device)) return FALSE;
  const bool miscounted = c.fault.mode == sim::FaultMode::kCount;
  DWORD moved = miscounted ? c.fault.count : length;
  sim::CallCut cut;
  if (sim::Scanner* scanner = sim::ScannerBehind(c, device, length, &cut)) {
    // A short write delivers only what it moved; a long count still delivers what was given.
    const scanner_outcome o = scanner->Receive(buffer, length, cut);
    if (!sim::ScannerCompletes(c, o, written)) return o.result == SCANNER_SILENT;
    if (!miscounted) moved = o.moved;
  }
  return sim::EndTransfer(c, ov, written, moved);
}

BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD length, LPDWORD read, LPOVERLAPPED ov) {
  Machine::CallScope c("ReadFile");
  int device = -1;
  if (!sim::BeginTransfer(c, file, buffer, length, read, ov, &device)) return FALSE;
  DWORD moved = 0;
  sim::CallCut cut;
  if (sim::Scanner* scanner = sim::ScannerBehind(c, device, length, &cut)) {
    // A short count also cuts what reaches the buffer; a long one only misreports it.
    const scanner_outcome o = scanner->Answer(buffer, length, cut);
    if (!sim::ScannerCompletes(c, o, read)) return o.result == SCANNER_SILENT;
    moved = c.fault.mode == sim::FaultMode::kCount ? c.fault.count : o.moved;
  }
  return sim::EndTransfer(c, ov, read, moved);
}

BOOL WINAPI CloseHandle(HANDLE object) {
  Machine::CallScope c("CloseHandle");
  c.Arg(sim::Ptr(object));
  if (!c.Close(object, sim::HandleKind::kDevice, sim::HandleKind::kEvent)) {
    return c.False(ERROR_INVALID_HANDLE);
  }
  c.Result("TRUE");
  return TRUE;
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState,
                           LPCSTR name) {
  Machine::CallScope c("CreateEventA");
  c.Args({sim::Ptr(sa), sim::Dec(manualReset), sim::Dec(initialState), sim::Str(name)});
  if (c.FailsAsPlanned("NULL")) return NULL;
  HANDLE h = c.NewHandle(sim::HandleKind::kEvent, name == nullptr ? "" : name);
  c.Find(h, sim::HandleKind::kEvent)->signalled = initialState != FALSE;
  c.Result(sim::Ptr(h));
  return h;
}

DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD ms) {
  Machine::CallScope c("WaitForSingleObject");
  c.Args({sim::Ptr(object), sim::Dec(ms)});
  auto* ev = c.Find(object, sim::HandleKind::kEvent);
  DWORD result;
  if (ev == nullptr) {
    sim::SetLastErrorValue(ERROR_INVALID_HANDLE);
    result = WAIT_FAILED;
  } else if (c.fault.mode == sim::FaultMode::kZero) {
    sim::SetLastErrorValue(c.fault.error);
    result = WAIT_FAILED;
  } else if (c.fault.mode == sim::FaultMode::kTimeout || !ev->signalled) {
    // Nothing will signal it: the wait lasts its whole time-out.
    c.m.Advance(ms);
    result = WAIT_TIMEOUT;
  } else {
    ev->signalled = false;  // auto-reset
    result = WAIT_OBJECT_0;
  }
  c.Result(sim::Hex(result));
  return result;
}

BOOL WINAPI GetOverlappedResult(HANDLE file, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait) {
  Machine::CallScope c("GetOverlappedResult");
  c.Args({sim::Ptr(file), ov == nullptr ? "NULL" : "overlapped",
          transferred == nullptr ? "NULL" : "count", sim::Dec(wait)});
  sim::NoteOverlapped(c.m, "GetOverlappedResult", ov, transferred);
  if (c.Find(file, sim::HandleKind::kDevice) == nullptr || ov == nullptr ||
      transferred == nullptr || c.fault.mode == sim::FaultMode::kZero) {
    return c.False(ERROR_GEN_FAILURE);
  }
  *transferred =
      c.fault.mode == sim::FaultMode::kCount ? c.fault.count : static_cast<DWORD>(ov->InternalHigh);
  c.Result("TRUE");
  return TRUE;
}
