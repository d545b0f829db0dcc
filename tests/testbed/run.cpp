#include "testbed/run.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "run/entry.h"
#include "worlds/sim/machine/machine.h"

namespace testbed {

namespace {

// The devices as the other worlds' logs list them: where each sits on USB and its ids, so that
// a capture written from the log can name them.
void LogDevices(FILE* log, const sim::Machine& m) {
  for (int n = 0; n < 256; ++n) {
    const sim::DeviceSlot& d = m.devices[n];
    if (d.kind == sim::DeviceKind::kAbsent) continue;
    scanner_line l;
    scanner_line_begin(&l, "device ");
    scanner_line_dec(&l, static_cast<uint32_t>(n));
    scanner_line_field_hex(&l, "vid", d.vendorId, 4);
    scanner_line_field_hex(&l, "pid", d.productId, 4);
    // The bcdDevice of the descriptor record the machine's driver fills.
    scanner_line_field_hex(&l, "bcd", 0x0100, 4);
    scanner_line_usb_place(&l, static_cast<uint32_t>(n));
    if (d.kind == sim::DeviceKind::kUnopenable) scanner_line_str(&l, " unopenable");
    if (d.kind == sim::DeviceKind::kDescriptorFails) scanner_line_str(&l, " descriptor-fails");
    if (d.kind == sim::DeviceKind::kPresent && d.vendorId == SCANFW_TARGET_VENDOR_ID &&
        d.productId == SCANFW_TARGET_PRODUCT_ID) {
      scanner_line_str(&l, " target");
    }
    fprintf(log, "0 %s\n", l.text);
  }
}

}  // namespace

int RunProgram(const std::vector<std::string>& args, const std::string& deviceLog) {
  std::vector<std::string> storage;
  storage.push_back("scanfw.exe");
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(&s[0]);
  argv.push_back(nullptr);

  std::string path = deviceLog;
  if (path.empty() && getenv(kDeviceLogVariable) != nullptr) path = getenv(kDeviceLogVariable);
  sim::Machine& m = sim::M();
  FILE* log = path.empty() ? nullptr : fopen(path.c_str(), "w");
  if (!path.empty() && log == nullptr) {
    fprintf(stderr, "scanfw test bed: cannot write the device log %s\n", path.c_str());
  }
  // The clock wraps as the real counter does; the time since the start does not.
  const DWORD start = m.ticks;
  auto since = [start, &m] {
    return static_cast<unsigned long>(static_cast<DWORD>(m.ticks - start));
  };
  if (log != nullptr) {
    LogDevices(log, m);
    m.scanner.onLine = [log, since](const std::string& line) {
      fprintf(log, "%lu %s\n", since(), line.c_str());
    };
  }
  sim::SetCapture(true);
  int code = ScanfwMain(static_cast<int>(storage.size()), argv.data());
  sim::SetCapture(false);
  // A run past the machine's bound ends all the same (the clock moves on its own), with a record
  // cut short: said where each reader of it looks.
  const bool full = m.RecordFull();
  if (full) fprintf(stderr, "scanfw test bed: %s\n", sim::Machine::RecordBoundLine().c_str());
  if (log != nullptr) {
    m.scanner.onLine = nullptr;
    if (full) fprintf(log, "%s\n", sim::Machine::RecordBoundLine().c_str());
    fprintf(log, "%lu exit status=%d\n", since(), code);
    fclose(log);
  }
  return code;
}

}  // namespace testbed
