// The still-image driver's devices, the scanner behind the matching one, and the events and
// overlapped records of transfers, with the semantics of a synchronous handle given an
// OVERLAPPED record: the call returns after the transfer, the record's event is signalled and
// the record holds the count for GetOverlappedResult.
#include <cstring>

#include "platform/device_names.h"
#include "platform/simulated/call_scope.h"

using sim::Machine;

namespace sim {
namespace {

int DeviceNumber(const char* name) { return StillImageDeviceNumber(name); }

// The sign is tested first so that a negative number never indexes `devices`. A slot of another
// kind, or with other ids, may still be opened, but no scanner answers behind it.
bool IsScannerDevice(const Machine& m, int n) {
  return n >= 0 && m.devices[n].kind == DeviceKind::kPresent &&
         m.devices[n].vendorId == SCANFW_TARGET_VENDOR_ID &&
         m.devices[n].productId == SCANFW_TARGET_PRODUCT_ID;
}

// Answers the list in order and then repeats its last entry: {1, 2} gives 1, 2, 2, 2. An empty
// list gives 0, and the index computed for it is never used. `answered` keeps counting past the
// end, so it holds the number of queries made.
uint16_t NextState(const std::vector<uint16_t>& list, size_t* answered) {
  size_t i = *answered < list.size() ? *answered : list.size() - 1;
  ++*answered;
  return list.empty() ? 0 : list[i];
}

// The scanner takes a write: a command block, or the image after a FirmwareWrite.
void ScannerReceives(Scanner& s, const void* data, DWORD length) {
  Transfer t;
  t.length = length;
  t.address = data;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // The write after a 0x2A command is taken as data whatever its length or content, so this test
  // must come before any look at the bytes. Only its length, address and checksum are kept, and it
  // prepares no reply.
  if (s.expectingData) {
    s.expectingData = false;
    t.kind = Transfer::kData;
    t.crc32 = Crc32(data, length);
    s.transfers.push_back(t);
    return;
  }
  t.kind = Transfer::kCommand;
  t.bytes.assign(bytes, bytes + length);
  s.transfers.push_back(t);
  // A block that matches none of the cases below keeps this value, so its whole reply is 0xFF.
  uint16_t state = 0xFFFF;
  // The length is tested before the bytes are indexed, so a short write is never read past its
  // end.
  if (length == 16 && bytes[4] == 0x12 && bytes[6] == 0x02) {
    state = NextState(s.ready, &s.readyAnswered);
  } else if (length == 16 && bytes[4] == 0x12 && bytes[6] == 0x08) {
    state = NextState(s.progress, &s.progressAnswered);
  } else if (length == 16 && bytes[4] == 0x2A) {
    // The next write counts as data whatever state `writeReply` holds; a refusal in the reply does
    // not clear the flag.
    state = s.writeReply;
    s.expectingData = true;
  }
  // Everything but the state is 0xFF, so a program reading the wrong bytes shows.
  s.pendingReply.assign(32, 0xFF);
  // The state goes low byte first: 0x0102 is stored as 0x02 in byte 4 and 0x01 in byte 5.
  s.pendingReply[4] = static_cast<uint8_t>(state);
  s.pendingReply[5] = static_cast<uint8_t>(state >> 8);
}

// Copies the record as the program passed it in. It has to run before Complete, which overwrites
// two of the record's fields.
void NoteOverlapped(Machine& m, const char* fn, const OVERLAPPED* ov, const DWORD* count) {
  OverlappedUse use;
  use.fn = fn;
  use.record = ov;
  if (ov != nullptr) use.atEntry = *ov;
  use.count = count;
  m.overlappedUses.push_back(use);
}

// Leaves the count in InternalHigh, where GetOverlappedResult reads it, and signals the event that
// WaitForSingleObject tests. If hEvent is not an open event, the record is still filled in.
void Complete(Machine& m, LPOVERLAPPED ov, DWORD count) {
  if (ov == nullptr) return;
  ov->Internal = 0;
  ov->InternalHigh = count;
  Machine::HandleInfo* ev = m.Find(ov->hEvent, "event");
  if (ev != nullptr) ev->signalled = true;
}

// What WriteFile and ReadFile share before the transfer: the log of their arguments, the
// record they are handed, and the failures that move nothing. Null when the call fails.
Machine::HandleInfo* BeginTransfer(Machine::CallScope& c, HANDLE file, const void* buffer,
                                   DWORD length, LPDWORD count, LPOVERLAPPED ov) {
  c.Arg(Ptr(file));
  c.Arg(Ptr(buffer));
  c.Arg(Dec(length));
  c.Arg(count == nullptr ? "NULL" : "count");
  c.Arg(ov == nullptr ? "NULL" : "overlapped");
  // Noted before the checks, so calls that fail are recorded too.
  NoteOverlapped(c.m, c.entry.fn.c_str(), ov, count);
  Machine::HandleInfo* h = c.m.Find(file, "device");
  // On this path the caller returns at once: the count, the record and its event stay untouched,
  // and the scanner sees nothing.
  if (h == nullptr || c.fault.mode == FaultMode::kZero) {
    SetLastErrorValue(h == nullptr ? ERROR_INVALID_HANDLE : ERROR_IO_DEVICE);
    c.Result("FALSE");
    return nullptr;
  }
  return h;
}

}  // namespace
}  // namespace sim

HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                          DWORD disposition, DWORD flags, HANDLE tmpl) {
  Machine::CallScope c("CreateFileA");
  c.Arg(sim::Str(name));
  c.Arg(sim::Hex(access));
  c.Arg(sim::Dec(share));
  c.Arg(sim::Ptr(sa));
  c.Arg(sim::Dec(disposition));
  c.Arg(sim::Hex(flags));
  c.Arg(sim::Ptr(tmpl));
  int n = sim::DeviceNumber(name);
  DWORD error = 0;
  // The slot's own state comes before a planned fault, so an absent device reports file not found
  // even when a fault is planned for the call. A kDescriptorFails slot opens normally and fails
  // only in DeviceIoControl.
  if (n < 0 || c.m.devices[n].kind == sim::DeviceKind::kAbsent) {
    error = ERROR_FILE_NOT_FOUND;
  } else if (c.m.devices[n].kind == sim::DeviceKind::kUnopenable) {
    error = ERROR_ACCESS_DENIED;
  } else if (c.fault.mode == sim::FaultMode::kZero) {
    error = c.fault.error;
  }
  if (error != 0) {
    sim::SetLastErrorValue(error);
    c.Result("INVALID_HANDLE_VALUE");
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = c.m.NewHandle("device", name);
  // The handle remembers its slot number, which is how later calls get from the handle back to the
  // device.
  c.m.Find(h, nullptr)->device = n;
  c.Result(sim::Ptr(h));
  return h;
}

BOOL WINAPI DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                            DWORD outSize, LPDWORD returned, LPOVERLAPPED ov) {
  Machine::CallScope c("DeviceIoControl");
  c.Arg(sim::Ptr(device));
  c.Arg(sim::Hex(code));
  c.Arg(in == out ? "record" : sim::Ptr(in));
  c.Arg(sim::Dec(inSize));
  c.Arg(in == out ? "record" : sim::Ptr(out));
  c.Arg(sim::Dec(outSize));
  c.Arg(returned == nullptr ? "NULL" : "count");
  c.Arg(sim::Ptr(ov));
  Machine::HandleInfo* h = c.m.Find(device, "device");
  if (h == nullptr) {
    sim::SetLastErrorValue(ERROR_INVALID_HANDLE);
    c.Result("FALSE");
    return FALSE;
  }
  const sim::DeviceSlot& slot = c.m.devices[h->device];
  // An output buffer under 8 bytes is refused here, so the copy below always fits.
  if (code != 0x80002018 || slot.kind == sim::DeviceKind::kDescriptorFails ||
      c.fault.mode == sim::FaultMode::kZero || out == nullptr || outSize < 8) {
    sim::SetLastErrorValue(ERROR_GEN_FAILURE);
    c.Result("FALSE");
    return FALSE;
  }
  // Each id is stored low byte first: 0x1234 becomes 0x34, 0x12.
  uint8_t record[8] = {static_cast<uint8_t>(slot.vendorId),
                       static_cast<uint8_t>(slot.vendorId >> 8),
                       static_cast<uint8_t>(slot.productId),
                       static_cast<uint8_t>(slot.productId >> 8),
                       0x00,
                       0x01,
                       0x09,
                       0x04};
  // A smaller descriptorFill gives a short answer that still succeeds: with 4, only the two ids
  // are written, the rest of the caller's buffer is left alone and the count says 4.
  DWORD fill = slot.descriptorFill < 8 ? slot.descriptorFill : 8;
  memcpy(out, record, fill);
  if (returned != nullptr) *returned = fill;
  c.Result("TRUE");
  return TRUE;
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD length, LPDWORD written, LPOVERLAPPED ov) {
  Machine::CallScope c("WriteFile");
  Machine::HandleInfo* h = sim::BeginTransfer(c, file, buffer, length, written, ov);
  if (h == nullptr) return FALSE;
  // A planned count replaces the reported one. For 16 bytes, a count of 10 delivers and reports
  // 10, while a count of 20 delivers 16 and reports 20.
  DWORD moved = c.fault.mode == sim::FaultMode::kCount ? c.fault.count : length;
  // On any other device the write succeeds without simulated time passing or a transfer being
  // recorded.
  if (sim::IsScannerDevice(c.m, h->device)) {
    c.m.Advance(c.m.scanner.transferMs);
    // A short write delivers only what it moved; a long count still delivers what was given.
    sim::ScannerReceives(c.m.scanner, buffer, moved < length ? moved : length);
  }
  if (written != nullptr) *written = moved;
  sim::Complete(c.m, ov, moved);
  c.Result("TRUE");
  return TRUE;
}

BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD length, LPDWORD read, LPOVERLAPPED ov) {
  Machine::CallScope c("ReadFile");
  Machine::HandleInfo* h = sim::BeginTransfer(c, file, buffer, length, read, ov);
  if (h == nullptr) return FALSE;
  DWORD moved = 0;
  if (sim::IsScannerDevice(c.m, h->device)) {
    sim::Scanner& s = c.m.scanner;
    c.m.Advance(s.transferMs);
    // The reply is taken out whole, so it can be read only once: whatever does not fit this read
    // is lost, and another read before the next command succeeds with 0 bytes.
    std::vector<uint8_t> reply = s.pendingReply;
    s.pendingReply.clear();
    if (reply.size() > s.replyLength) reply.resize(s.replyLength);
    // The copy is bounded by the reply, by replyLength and by the caller's buffer, whichever is
    // smallest.
    moved = static_cast<DWORD>(reply.size()) < length ? static_cast<DWORD>(reply.size()) : length;
    if (c.fault.mode == sim::FaultMode::kCount && c.fault.count < moved) moved = c.fault.count;
    memcpy(buffer, reply.data(), moved);
    sim::Transfer t;
    t.kind = sim::Transfer::kReply;
    t.bytes.assign(reply.begin(), reply.begin() + moved);
    t.length = moved;
    s.transfers.push_back(t);
    // Set after the copy, so a planned count larger than the data changes only what is reported:
    // with 32 bytes available, 40 copies 32 and reports 40, while 10 copies and reports 10.
    if (c.fault.mode == sim::FaultMode::kCount) moved = c.fault.count;
  }
  if (read != nullptr) *read = moved;
  sim::Complete(c.m, ov, moved);
  c.Result("TRUE");
  return TRUE;
}

// Closing removes the handle from the map, so a second close of the same value fails with
// ERROR_INVALID_HANDLE. Handles of kinds other than device and event are refused the same way.
BOOL WINAPI CloseHandle(HANDLE object) {
  Machine::CallScope c("CloseHandle");
  c.Arg(sim::Ptr(object));
  auto it = c.m.handles.find(reinterpret_cast<uintptr_t>(object));
  if (it == c.m.handles.end() || (it->second.kind != "device" && it->second.kind != "event")) {
    sim::SetLastErrorValue(ERROR_INVALID_HANDLE);
    c.Result("FALSE");
    return FALSE;
  }
  c.m.handles.erase(it);
  c.Result("TRUE");
  return TRUE;
}

// `manualReset` is only logged: a successful wait clears whichever event it was given.
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState,
                           LPCSTR name) {
  Machine::CallScope c("CreateEventA");
  c.Arg(sim::Ptr(sa));
  c.Arg(sim::Dec(manualReset));
  c.Arg(sim::Dec(initialState));
  c.Arg(sim::Str(name));
  if (c.fault.mode == sim::FaultMode::kZero) {
    sim::SetLastErrorValue(c.fault.error);
    c.Result("NULL");
    return NULL;
  }
  HANDLE h = c.m.NewHandle("event", name == nullptr ? "" : name);
  c.m.Find(h, nullptr)->signalled = initialState != FALSE;
  c.Result(sim::Ptr(h));
  return h;
}

// Never blocks the calling thread; a wait that runs out moves the simulated clock by `ms` and
// returns. A planned kTimeout does this even for a signalled event and leaves it signalled, so a
// later wait can still succeed.
DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD ms) {
  Machine::CallScope c("WaitForSingleObject");
  c.Arg(sim::Ptr(object));
  c.Arg(sim::Dec(ms));
  Machine::HandleInfo* ev = c.m.Find(object, "event");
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

// The count comes from the record, where Complete stored it during WriteFile or ReadFile. The
// transfer is over by then, so `wait` is logged but changes nothing.
BOOL WINAPI GetOverlappedResult(HANDLE file, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait) {
  Machine::CallScope c("GetOverlappedResult");
  c.Arg(sim::Ptr(file));
  c.Arg(ov == nullptr ? "NULL" : "overlapped");
  c.Arg(transferred == nullptr ? "NULL" : "count");
  c.Arg(sim::Dec(wait));
  sim::NoteOverlapped(c.m, "GetOverlappedResult", ov, transferred);
  if (c.m.Find(file, "device") == nullptr || ov == nullptr || transferred == nullptr ||
      c.fault.mode == sim::FaultMode::kZero) {
    sim::SetLastErrorValue(ERROR_GEN_FAILURE);
    c.Result("FALSE");
    return FALSE;
  }
  *transferred =
      c.fault.mode == sim::FaultMode::kCount ? c.fault.count : static_cast<DWORD>(ov->InternalHigh);
  c.Result("TRUE");
  return TRUE;
}
