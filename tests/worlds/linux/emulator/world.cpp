#include "world.h"

#include <errno.h>
#include <ftw.h>
#include <linux/usbdevice_fs.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>

namespace emu {

namespace {

// The umockdev callbacks carry only a DeviceState as user data, so they find their World here.
// This allows one World at a time.
World* g_world = nullptr;
// Read inside a signal handler, hence the type. 0 means there is no program yet.
volatile sig_atomic_t g_child = 0;

// A signal to the emulator (a time-out of the test run, Ctrl+C) goes on to the program, so
// that the run ends as the program ends and the testbed is removed.
void ForwardSignal(int sig) {
  // The test matters: kill with pid 0 would signal the emulator's whole process group.
  if (g_child > 0) kill(pid_t(g_child), sig);
}

// The program starts as from a shell at a terminal, whatever the test command was started with:
// a non-interactive shell's `... &` or `nohup` ignores SIGINT and SIGQUIT (and the emulator's
// libraries ignore SIGPIPE), and the program keeps a signal that it found ignored ignored, so
// the signal cases would wait out the program's bounds. A case that wants a signal ignored says
// so in its command line (`nohup PROGRAM`). Only async-signal-safe calls: this runs between
// fork and exec.
void StartWithDefaultSignals() {
  struct sigaction byDefault = {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(sig, &byDefault, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// USB descriptors are little-endian: 512 goes out as 00 02.
void Put16(std::vector<uint8_t>& out, unsigned v) {
  out.push_back(v & 0xFF);
  out.push_back((v >> 8) & 0xFF);
}

// Seven bytes of descriptor type 5. Bit 7 of the address marks an IN endpoint; attributes are 2
// for bulk and 3 for interrupt.
void Endpoint(std::vector<uint8_t>& out, uint8_t address, uint8_t attributes, unsigned size,
              uint8_t interval) {
  out.insert(out.end(), {7, 5, address, attributes});
  Put16(out, size);
  out.push_back(interval);
}

// Nine bytes of descriptor type 4. Alternate settings of one interface repeat its number and
// differ in the alternate field.
void Interface(std::vector<uint8_t>& out, uint8_t number, uint8_t endpoints, uint8_t cls,
               uint8_t alternate = 0) {
  out.insert(out.end(), {9, 4, number, alternate, endpoints, cls, 0, 0, 0});
}

// The device descriptor, then the one configuration with its interfaces and endpoints: what
// the kernel shows in sysfs as `descriptors`, and all libusb reads of a device's descriptors.
std::vector<uint8_t> Descriptors(uint16_t vid, uint16_t pid, uint16_t bcd, bool hub,
                                 int bulkInterface, int bulkAlternate, uint8_t out, uint8_t in) {
  // USB 2.0 with 64-byte packets on endpoint 0. Only the hub has a device class; a scanner or
  // other device has 0, which leaves the class to its interfaces.
  std::vector<uint8_t> d = {18, 1, 0x00, 0x02, uint8_t(hub ? 9 : 0), 0, uint8_t(hub ? 1 : 0), 64};
  Put16(d, vid);
  Put16(d, pid);
  Put16(d, bcd);
  // The three string indexes are 0, so there are no strings to ask for, and there is one
  // configuration.
  d.insert(d.end(), {0, 0, 0, 1});
  // The body is built first because the configuration header before it states the total length.
  std::vector<uint8_t> body;
  int interfaces = 0;
  if (hub) {
    Interface(body, 0, 1, 9);
    Endpoint(body, 0x81, 3, 4, 12);
    interfaces = 1;
  } else {
    // Interfaces before the vendor one are HID, each with an interrupt IN endpoint, so a
    // program that takes the first interface finds no bulk pair there.
    for (int i = 0; i < bulkInterface; ++i) {
      Interface(body, uint8_t(i), 1, 3);
      Endpoint(body, uint8_t(0x83 + i), 3, 8, 10);
    }
    // Settings before the one with the bulk pair have no endpoints, as a scanner that keeps
    // its bandwidth until a driver selects the setting that uses it.
    for (int a = 0; a < bulkAlternate; ++a)
      Interface(body, uint8_t(bulkInterface), 0, 0xFF, uint8_t(a));
    Interface(body, uint8_t(bulkInterface), 2, 0xFF, uint8_t(bulkAlternate));
    Endpoint(body, out, 2, 512, 0);
    Endpoint(body, in, 2, 512, 0);
    // Counts interface numbers, not settings: the alternates added above belong to the one vendor
    // interface.
    interfaces = bulkInterface + 1;
  }
  std::vector<uint8_t> config = {9, 2};
  // The total includes the header itself. With the vendor interface as number 0 and no earlier
  // settings, the body is 9 + 7 + 7 = 23 bytes and the total is 32.
  Put16(config, 9 + body.size());
  // The configuration's value of 1 must agree with bConfigurationValue in SysfsRecord.
  config.insert(config.end(), {uint8_t(interfaces), 1, 0, 0xC0, 50});
  d.insert(d.end(), config.begin(), config.end());
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

std::string Hex(const uint8_t* bytes, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", bytes[i]);
    s += b;
  }
  return s;
}

// Each failure the plan names ends its URB with the status the kernel gives for it; the
// scenario's zero, a transfer that simply fails, is an I/O error on the bus.
int StatusOf(scanner_fault_mode mode) {
  // usbfs puts a negated errno in a URB's status, while the ioctl replies in HandleIoctl take the
  // positive number.
  switch (mode) {
    case SCANNER_FAULT_STALL:
      return -EPIPE;
    case SCANNER_FAULT_NODEV:
      return -ENODEV;
    case SCANNER_FAULT_OVERFLOW:
      return -EOVERFLOW;
    default:
      return -EPROTO;
  }
}

void ModelLog(void* world, const scanner_line* line) {
  // The text goes through "%s" so that a percent sign in it is not taken as a format.
  static_cast<World*>(world)->Log("%s", line->text);
}

int ModelKeep(void* world, const uint8_t* bytes, uint32_t length, int first) {
  return static_cast<World*>(world)->KeepPiece(bytes, length, first != 0);
}

// The program under test may run as another user: its preload library makes sockets of its own
// in the testbed's folders, so they are open to all, as are the sockets and files there; each
// device node gets its own mode afterwards.
int OpenUp(const char* path, const struct stat* st, int, struct FTW*) {
  // Bits are only added: a socket at 0700 becomes 0777 and a file at 0600 becomes 0644, while
  // wider modes stay as they are.
  mode_t mode = st->st_mode & 07777;
  if (S_ISDIR(st->st_mode)) {
    mode |= 0777;
  } else if (S_ISSOCK(st->st_mode)) {
    mode |= 0777;
  } else {
    mode |= 0644;
  }
  chmod(path, mode);
  // Any other value would stop nftw before it has seen the rest of the tree.
  return 0;
}

gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer dev) {
  return g_world->HandleIoctl(*static_cast<DeviceState*>(dev), client);
}

void OnConnected(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer dev) {
  g_world->Connected(*static_cast<DeviceState*>(dev));
}

void OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer dev) {
  g_world->Vanished(*static_cast<DeviceState*>(dev));
}

}  // namespace

bool ReadPlan(const std::string& text, scanner_plan* plan, uint16_t* room, uint32_t roomCount,
              std::string* why) {
  // The defaults go in before the text is read.
  scanner_plan_default(plan);
  uint32_t badAt = 0;
  // On failure the message quotes the text from the offset the reader gave up at. The plan may
  // then hold part of the text, so a caller that goes on must reset it, as the constructor does.
  if (!scanner_plan_read(plan, text.data(), uint32_t(text.size()), room, roomCount, &badAt)) {
    *why = "not a plan at \"" + text.substr(badAt) + "\"";
    return false;
  }
  // A held burn waits for a world that lets it go on; this one has nothing that would.
  if (plan->hold_from) {
    *why = "hold-from: nothing in this world releases a held burn";
    return false;
  }
  return true;
}

World::World(std::vector<DeviceSpec> devices, Behaviour behaviour, std::string logPath,
             std::string dataPath)
    : behaviour_(std::move(behaviour)),
      logPath_(std::move(logPath)),
      dataPath_(std::move(dataPath)) {
  g_world = this;
  // Time zero for each line of the log.
  startUs_ = g_get_monotonic_time();
  scanner_plan plan;
  std::string why;
  // main has read the same text already.
  if (!ReadPlan(behaviour_.plan, &plan, planRoom_, kPlanRoom, &why)) scanner_plan_default(&plan);
  devices_.reserve(devices.size());  // handlers keep pointers to the elements
  for (auto& spec : devices) {
    DeviceState s;
    s.spec = spec;
    scanner_init(&s.model);
    // Each scanner gets its own copy of the plan in its own model, so one scanner's transfers do
    // not advance another's state.
    s.model.plan = plan;
    s.model.device = uint32_t(spec.number);
    // Comes back as the first argument of ModelLog and ModelKeep, which cast it to World.
    s.model.world = this;
    s.model.log = ModelLog;
    // Set only with a data file named, since KeepPiece opens dataPath_ without looking whether
    // there is one.
    if (!dataPath_.empty()) s.model.keep = ModelKeep;
    // usbfs hands the scanner URB by URB: each a piece of the image, its end unseen on the bus.
    s.model.pieces = 1;
    devices_.push_back(s);
  }
}

World::~World() {
  // Each entry in the two lists owns a reference to its URB, whether the program ever reaped it or
  // not.
  for (auto& d : devices_) {
    for (auto& u : d.inFlight) g_object_unref(u.data);
    for (auto& u : d.cancelled) g_object_unref(u.data);
    if (d.handler) g_object_unref(d.handler);
  }
  if (testbed_) g_object_unref(testbed_);
  if (log_) fclose(log_);
  g_world = nullptr;
}

std::string World::RootDir() const {
  // The caller owns the string, so it is copied and freed.
  gchar* dir = umockdev_testbed_get_root_dir(testbed_);
  std::string s = dir;
  g_free(dir);
  return s;
}

// Writes one line stamped with the milliseconds since the World was made, and does nothing when no
// log was asked for. Handlers call it while holding mutex_, so it must not take that one itself.
// Each line is flushed, so the log is complete up to the last event even if the run is killed.
void World::Log(const char* fmt, ...) {
  std::lock_guard<std::mutex> lock(logMutex_);
  if (!log_) return;
  fprintf(log_, "%lld ", static_cast<long long>((g_get_monotonic_time() - startUs_) / 1000));
  va_list ap;
  va_start(ap, fmt);
  vfprintf(log_, fmt, ap);
  va_end(ap);
  fputc('\n', log_);
  fflush(log_);
}

// Gives a device in umockdev's text form: P is the sysfs path, N the node below /dev, E a udev
// property, A a text attribute and H a binary one in hex. The addresses and endpoints must be
// settled before, so Build calls it last.
std::string World::SysfsRecord(const DeviceState& d, const std::string& path) const {
  const DeviceSpec& s = d.spec;
  const bool hub = d.hub;
  std::vector<uint8_t> desc =
      Descriptors(s.vendorId, s.productId, s.bcdDevice, hub, s.bulkInterface, s.bulkAlternate,
                  d.outEndpoint, d.inEndpoint);
  // Room for three digits and the closing zero, which fits the ranges ParseDevice allows.
  char busnum[4], devnum[4];
  snprintf(busnum, sizeof busnum, "%03d", s.bus);
  snprintf(devnum, sizeof devnum, "%03d", s.address);
  std::string r;
  r += "P: " + path + "\n";
  r += "N: bus/usb/" + std::string(busnum) + "/" + devnum + "\n";
  r += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n";
  r += "E: BUSNUM=" + std::string(busnum) + "\nE: DEVNUM=" + devnum + "\n";
  r += "E: DEVNAME=" + d.devNode + "\n";
  char ids[64];
  snprintf(ids, sizeof ids, "E: PRODUCT=%x/%x/%x\n", s.vendorId, s.productId, s.bcdDevice);
  r += ids;
  // The doubled backslash puts a literal \n in the record, which umockdev turns into the
  // attribute's own newline; the real newline after it ends the record's line.
  r += "A: busnum=" + std::to_string(s.bus) + "\\n\n";
  r += "A: devnum=" + std::to_string(s.address) + "\\n\n";
  snprintf(ids, sizeof ids, "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\n", s.vendorId, s.productId);
  r += ids;
  // 480 is high speed, which goes with the 512-byte bulk packets in the descriptors.
  r += "A: speed=480\\n\nA: bConfigurationValue=1\\n\nA: bNumConfigurations=1\\n\n";
  r += "H: descriptors=" + Hex(desc.data(), desc.size()) + "\n";
  return r;
}

bool World::Build(std::string* error) {
  if (!logPath_.empty()) {
    log_ = fopen(logPath_.c_str(), "w");
    if (!log_) {
      *error = "cannot write the log " + logPath_;
      return false;
    }
  }
  testbed_ = umockdev_testbed_new();
  if (!testbed_) {
    *error = "umockdev_testbed_new failed";
    return false;
  }
  // Addresses: as given, else the next free on the bus after the root hub's 1; ports in the
  // order given, so a device's sysfs name and its address need not sort alike.
  std::map<int, std::vector<DeviceState*>> buses;
  for (auto& d : devices_) buses[d.spec.bus].push_back(&d);
  for (auto& [bus, list] : buses) {
    std::vector<int> used = {1};
    for (auto* d : list) {
      if (d->spec.address) used.push_back(d->spec.address);
    }
    int next = 2;
    int port = 1;
    for (auto* d : list) {
      if (!d->spec.address) {
        while (std::find(used.begin(), used.end(), next) != used.end()) ++next;
        if (next > 127) {
          *error = "bus " + std::to_string(bus) + " has no address left for device " +
                   std::to_string(d->spec.number);
          return false;
        }
        d->spec.address = next;
        used.push_back(next);
      }
      d->sysName = std::to_string(bus) + "-" + std::to_string(port++);
      char node[32];
      snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", bus, d->spec.address);
      d->devNode = node;
      d->outEndpoint = uint8_t(0x01 + d->spec.bulkInterface);
      d->inEndpoint = uint8_t(0x81 + d->spec.bulkInterface);
      d->model.out_endpoint = d->outEndpoint;
      d->model.in_endpoint = d->inEndpoint;
      d->driverBound = !d->spec.driver.empty();
    }
  }
  GError* err = nullptr;
  for (auto& [bus, list] : buses) {
    DeviceState hub;
    hub.hub = true;
    hub.spec.bus = bus;
    hub.spec.address = 1;
    hub.spec.vendorId = 0x1d6b;
    hub.spec.productId = 0x0002;
    hub.spec.bcdDevice = 0x0601;
    char node[32];
    snprintf(node, sizeof node, "/dev/bus/usb/%03d/001", bus);
    hub.devNode = node;
    std::string hubPath = "/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(bus);
    if (!umockdev_testbed_add_from_string(testbed_, SysfsRecord(hub, hubPath).c_str(), &err)) {
      *error = std::string("root hub: ") + err->message;
      return false;
    }
    Log("hub bus=%d addr=1", bus);
    for (auto* d : list) {
      d->handler = umockdev_ioctl_base_new();
      g_signal_connect(d->handler, "handle-ioctl", G_CALLBACK(OnIoctl), d);
      g_signal_connect(d->handler, "client-connected", G_CALLBACK(OnConnected), d);
      g_signal_connect(d->handler, "client-vanished", G_CALLBACK(OnVanished), d);
      if (!umockdev_testbed_attach_ioctl(testbed_, d->devNode.c_str(), d->handler, &err)) {
        *error = d->devNode + ": " + err->message;
        return false;
      }
      std::string rec = SysfsRecord(*d, hubPath + "/" + d->sysName);
      if (!umockdev_testbed_add_from_string(testbed_, rec.c_str(), &err)) {
        *error = d->sysName + ": " + err->message;
        return false;
      }
      Log("device %d bus=%d addr=%d sys=%s vid=0x%04x pid=0x%04x bcd=0x%04x iface=%d alt=%d "
          "out=0x%02x in=0x%02x driver=%s held=%d scanner=%d mode=%04o",
          d->spec.number, bus, d->spec.address, d->sysName.c_str(), d->spec.vendorId,
          d->spec.productId, d->spec.bcdDevice, d->spec.bulkInterface, d->spec.bulkAlternate,
          d->outEndpoint, d->inEndpoint, d->spec.driver.empty() ? "none" : d->spec.driver.c_str(),
          d->spec.heldElsewhere, d->spec.scanner, d->spec.nodeMode);
    }
  }
  std::string root = RootDir();
  nftw(root.c_str(), OpenUp, 16, FTW_PHYS);
  for (auto& d : devices_) chmod((root + d.devNode).c_str(), d.spec.nodeMode);
  return true;
}

void World::Connected(DeviceState& dev) { Log("open %d", dev.spec.number); }

// Runs when the program's connection to a device node ends, whether it closed the file or died. A
// driver that was detached stays detached.
void World::Vanished(DeviceState& dev) {
  Log("close %d", dev.spec.number);
  std::lock_guard<std::mutex> lock(mutex_);
  // The kernel releases what a closed file held: its claims, its URBs.
  dev.claimed = false;
  for (auto& u : dev.inFlight) g_object_unref(u.data);
  for (auto& u : dev.cancelled) g_object_unref(u.data);
  dev.inFlight.clear();
  dev.cancelled.clear();
}

// The first piece empties the file and later ones append, so a new image replaces the one before.
// The file is opened and closed for each piece, and the result of fclose counts because buffered
// bytes may fail to be written only then.
bool World::KeepPiece(const uint8_t* bytes, uint32_t length, bool first) {
  FILE* out = fopen(dataPath_.c_str(), first ? "wb" : "ab");
  if (!out) return false;
  const bool kept = fwrite(bytes, 1, length, out) == length;
  return fclose(out) == 0 && kept;
}

void World::Transfer(DeviceState& dev, bool out, uint8_t* bytes, int length, Outcome* o) {
  scanner_outcome r;
  if (out) {
    scanner_write(&dev.model, bytes, uint32_t(length), 0, &r);
  } else {
    scanner_read(&dev.model, bytes, uint32_t(length), &r);
  }
  if (r.result == SCANNER_SILENT) {
    // Only the program's cancel ends it.
    o->readyAtUs = -1;
  } else if (r.result == SCANNER_FAILED) {
    o->status = StatusOf(r.fault);
    if (r.fault == SCANNER_FAULT_OVERFLOW && !out && bytes) {
      // A babble fills the host's buffer before the controller stops it: the URB ends with
      // -EOVERFLOW and its whole length moved, as a real kernel's dummy_hcd and usbmon show.
      memset(bytes, SCANNER_REPLY_FILL, size_t(length));
      o->actual = length;
    }
  } else {
    o->actual = int(r.moved);
  }
  if (r.took == SCANNER_TOOK_REPLY) MaybeSignal();
}

void World::MaybeSignal() {
  // The count goes on past signalAfter_, and the equality holds once, so one signal is sent per
  // run. With --signal INT:3 the first two replies return here and the third goes on.
  if (!signalNumber_ || ++signalSeen_ != signalAfter_) return;
  const int sig = signalNumber_;
  const pid_t child = child_;
  const int delayMs = signalDelayMs_;
  Log("signal %d after read %d in %d ms", sig, signalAfter_, delayMs);
  // Later and from a thread of its own: the handler stays prompt, and the program is by then
  // in its pause after the reply rather than inside the transfer.
  std::thread([this, sig, child, delayMs] {
    // g_usleep takes microseconds.
    g_usleep(gulong(delayMs) * 1000);
    Log("kill %d", sig);
    kill(child, sig);
  }).detach();
}

bool World::HandleIoctl(DeviceState& dev, UMockdevIoctlClient* client) {
  const gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  GError* err = nullptr;
  const int n = dev.spec.number;
  auto done = [&](long result, int errnum) {
    umockdev_ioctl_client_complete(client, result, errnum);
    return TRUE;
  };
  auto fail = [&](int errnum) { return done(-1, errnum); };
  // The interface a claim, a release or a driver call names; only the vendor interface and
  // those before it exist.
  auto known = [&](unsigned iface) { return int(iface) <= dev.spec.bulkInterface; };
  auto claim = [&](unsigned iface, const char* how) -> int {
    if (!known(iface)) return ENOENT;
    if (int(iface) != dev.spec.bulkInterface) {
      Log("claim %d iface=%u %s", n, iface, how);
      return 0;
    }
    if (dev.claimed) return 0;
    if (dev.spec.heldElsewhere || dev.driverBound) {
      Log("claim %d iface=%u %s refused=EBUSY", n, iface, how);
      return EBUSY;
    }
    dev.claimed = true;
    Log("claim %d iface=%u %s", n, iface, how);
    return 0;
  };

  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), &err);
      if (!d) return fail(EFAULT);
      // As a current kernel on an xHCI controller: one URB carries a bulk transfer whole.
      *reinterpret_cast<guint32*>(d->data) =
          USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
          USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
          USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
      g_object_unref(d);
      return done(0, 0);
    }
    case USBDEVFS_CLAIMINTERFACE: {
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), &err);
      if (!d) return fail(EFAULT);
      unsigned iface = *reinterpret_cast<unsigned*>(d->data);
      g_object_unref(d);
      std::lock_guard<std::mutex> lock(mutex_);
      int e = claim(iface, "plain");
      return e ? fail(e) : done(0, 0);
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
      UMockdevIoctlData* d =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_disconnect_claim), &err);
      if (!d) return fail(EFAULT);
      auto* dc = reinterpret_cast<usbdevfs_disconnect_claim*>(d->data);
      unsigned iface = dc->interface;
      std::string named(dc->driver, strnlen(dc->driver, sizeof dc->driver));
      unsigned flags = dc->flags;
      g_object_unref(d);
      std::lock_guard<std::mutex> lock(mutex_);
      if (!known(iface)) return fail(ENOENT);
      if (int(iface) == dev.spec.bulkInterface && dev.driverBound) {
        const bool match = named == dev.spec.driver;
        const bool detach = (flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER)       ? match
                            : (flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) ? !match
                                                                                : true;
        if (detach) {
          dev.driverBound = false;
          Log("detach %d iface=%u driver=%s", n, iface, dev.spec.driver.c_str());
        }
      }
      int e = claim(iface, "disconnect-claim");
      return e ? fail(e) : done(0, 0);
    }
    case USBDEVFS_RELEASEINTERFACE: {
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), &err);
      if (!d) return fail(EFAULT);
      unsigned iface = *reinterpret_cast<unsigned*>(d->data);
      g_object_unref(d);
      std::lock_guard<std::mutex> lock(mutex_);
      if (!known(iface)) return fail(ENOENT);
      if (int(iface) == dev.spec.bulkInterface) {
        if (!dev.claimed) return fail(EINVAL);
        dev.claimed = false;
        // As the kernel when usbfs lets an interface go: back to its first setting.
        dev.alternate = 0;
      }
      Log("release %d iface=%u", n, iface);
      return done(0, 0);
    }
    case USBDEVFS_GETDRIVER: {
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), &err);
      if (!d) return fail(EFAULT);
      auto* gd = reinterpret_cast<usbdevfs_getdriver*>(d->data);
      std::lock_guard<std::mutex> lock(mutex_);
      std::string name;
      if (int(gd->interface) == dev.spec.bulkInterface) {
        if (dev.driverBound) {
          name = dev.spec.driver;
        } else if (dev.claimed || dev.spec.heldElsewhere) {
          name = "usbfs";
        }
      } else if (!known(gd->interface)) {
        g_object_unref(d);
        return fail(EINVAL);
      }
      Log("getdriver %d iface=%u driver=%s", n, gd->interface,
          name.empty() ? "none" : name.c_str());
      if (name.empty()) {
        g_object_unref(d);
        return fail(ENODATA);
      }
      snprintf(gd->driver, sizeof gd->driver, "%s", name.c_str());
      g_object_unref(d);
      return done(0, 0);
    }
    case USBDEVFS_IOCTL: {
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), &err);
      if (!d) return fail(EFAULT);
      auto* io = reinterpret_cast<usbdevfs_ioctl*>(d->data);
      const int iface = io->ifno;
      const int code = io->ioctl_code;
      g_object_unref(d);
      std::lock_guard<std::mutex> lock(mutex_);
      if (iface < 0 || !known(unsigned(iface))) return fail(EINVAL);
      const bool vendor = iface == dev.spec.bulkInterface;
      if (code == int(USBDEVFS_DISCONNECT)) {
        if (!vendor || !dev.driverBound) {
          Log("detach %d iface=%d driver=none", n, iface);
          return fail(ENODATA);
        }
        dev.driverBound = false;
        Log("detach %d iface=%d driver=%s", n, iface, dev.spec.driver.c_str());
        return done(0, 0);
      }
      if (code == int(USBDEVFS_CONNECT)) {
        // As the kernel: a claimed interface keeps usbfs as its driver.
        if (vendor && dev.claimed) {
          Log("attach %d iface=%d refused=EBUSY", n, iface);
          return fail(EBUSY);
        }
        if (vendor && !dev.spec.driver.empty() && !dev.driverBound) {
          dev.driverBound = true;
          Log("attach %d iface=%d driver=%s", n, iface, dev.spec.driver.c_str());
        } else {
          Log("attach %d iface=%d driver=none", n, iface);
        }
        return done(0, 0);
      }
      Log("ioctl %d iface=%d code=0x%x unknown", n, iface, unsigned(code));
      return fail(ENOTTY);
    }
    case USBDEVFS_SUBMITURB: {
      UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &err);
      if (!urbData) return fail(EFAULT);
      auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
      const uint8_t ep = urb->endpoint;
      std::lock_guard<std::mutex> lock(mutex_);
      if (urb->type != USBDEVFS_URB_TYPE_BULK || (ep != dev.outEndpoint && ep != dev.inEndpoint)) {
        Log("urb %d ep=0x%02x type=%u refused=ENOENT", n, ep, urb->type);
        g_object_unref(urbData);
        return fail(ENOENT);
      }
      if (dev.alternate != dev.spec.bulkAlternate) {
        // The endpoints exist only in the setting that has them.
        Log("urb %d ep=0x%02x alt=%d refused=ENOENT", n, ep, dev.alternate);
        g_object_unref(urbData);
        return fail(ENOENT);
      }
      if (!dev.claimed) {
        // usbfs claims the interface for a program that did not; it fails where a claim would.
        int e = claim(unsigned(dev.spec.bulkInterface), "implicit");
        if (e) {
          g_object_unref(urbData);
          return fail(e);
        }
      }
      const long long outstanding = Outstanding();
      if (behaviour_.budget >= 0 && outstanding + urb->buffer_length > behaviour_.budget) {
        // As usbfs past usbfs_memory_mb: the URB is refused whole, nothing of it sent.
        Log("urb %d ep=0x%02x len=%d refused=ENOMEM outstanding=%lld budget=%lld", n, ep,
            urb->buffer_length, outstanding, behaviour_.budget);
        g_object_unref(urbData);
        return fail(ENOMEM);
      }
      if (!dev.spec.scanner) {
        Log("urb %d ep=0x%02x len=%d not-a-scanner", n, ep, urb->buffer_length);
      }
      UMockdevIoctlData* buf = nullptr;
      if (urb->buffer_length > 0) {
        buf = umockdev_ioctl_data_resolve(urbData, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                          urb->buffer_length, &err);
        if (!buf) {
          g_object_unref(urbData);
          return fail(EFAULT);
        }
      }
      Outcome o;
      o.readyAtUs = g_get_monotonic_time() + gint64(behaviour_.delayMs) * 1000;
      uint8_t* bytes = buf ? buf->data : nullptr;
      if (!dev.spec.scanner) {
        o.status = -EPIPE;
      } else {
        Transfer(dev, ep == dev.outEndpoint, bytes, urb->buffer_length, &o);
      }
      if (buf) g_object_unref(buf);
      urb->status = o.status;
      urb->actual_length = o.actual;
      // A failed URB as usbmon shows its completion: the status and what it moved.
      if (o.status) Log("urb %d ep=0x%02x status=%d actual=%d", n, ep, o.status, o.actual);
      dev.inFlight.push_back(
          {urbData, static_cast<long long>(urbData->client_addr), o.readyAtUs, urb->buffer_length});
      return done(0, 0);
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
      std::lock_guard<std::mutex> lock(mutex_);
      DeviceState::Urb urb{nullptr, 0, 0, 0};
      if (!dev.cancelled.empty()) {
        urb = dev.cancelled.front();
        dev.cancelled.erase(dev.cancelled.begin());
        auto* u = reinterpret_cast<usbdevfs_urb*>(urb.data->data);
        u->status = -ENOENT;
        u->actual_length = 0;
      } else {
        const gint64 now = g_get_monotonic_time();
        auto it = std::find_if(dev.inFlight.begin(), dev.inFlight.end(), [&](const auto& u) {
          return u.readyAtUs >= 0 && u.readyAtUs <= now;
        });
        if (it == dev.inFlight.end()) return fail(EAGAIN);
        urb = *it;
        dev.inFlight.erase(it);
      }
      UMockdevIoctlData* ptr = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), &err);
      if (!ptr) {
        g_object_unref(urb.data);
        return fail(EFAULT);
      }
      umockdev_ioctl_data_set_ptr(ptr, 0, urb.data);
      g_object_unref(ptr);
      g_object_unref(urb.data);
      return done(0, 0);
    }
    case USBDEVFS_DISCARDURB: {
      const long long address = static_cast<long long>(*reinterpret_cast<gulong*>(arg->data));
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = std::find_if(dev.inFlight.begin(), dev.inFlight.end(),
                             [&](const auto& u) { return u.clientAddress == address; });
      if (it == dev.inFlight.end()) return fail(EINVAL);
      auto* u = reinterpret_cast<usbdevfs_urb*>(it->data->data);
      Log("cancel %d ep=0x%02x", n, u->endpoint);
      dev.cancelled.push_back(*it);
      dev.inFlight.erase(it);
      return done(0, 0);
    }
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP: {
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), &err);
      if (!d) return fail(EFAULT);
      unsigned ep = *reinterpret_cast<unsigned*>(d->data);
      g_object_unref(d);
      Log("%s %d ep=0x%02x", request == USBDEVFS_CLEAR_HALT ? "clear-halt" : "reset-ep", n, ep);
      return done(0, 0);
    }
    case USBDEVFS_RESET:
      Log("reset %d", n);
      return done(0, 0);
    case USBDEVFS_SETCONFIGURATION:
      Log("set-configuration %d", n);
      return done(0, 0);
    case USBDEVFS_SETINTERFACE: {
      UMockdevIoctlData* d =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_setinterface), &err);
      if (!d) return fail(EFAULT);
      auto* si = reinterpret_cast<usbdevfs_setinterface*>(d->data);
      const unsigned iface = si->interface;
      const unsigned alt = si->altsetting;
      g_object_unref(d);
      std::lock_guard<std::mutex> lock(mutex_);
      if (!known(iface)) return fail(EINVAL);
      const bool vendor = int(iface) == dev.spec.bulkInterface;
      // As usbfs: the setting is chosen on a claimed interface (claimed for the caller if not).
      if (vendor && !dev.claimed) {
        int e = claim(iface, "implicit");
        if (e) return fail(e);
      }
      if (alt > unsigned(vendor ? dev.spec.bulkAlternate : 0)) {
        Log("set-interface %d iface=%u alt=%u refused=EINVAL", n, iface, alt);
        return fail(EINVAL);
      }
      if (vendor && dev.spec.refusesAlternate && alt != 0) {
        // As usbfs when the device stalls the control request: the setting stays as it was.
        Log("set-interface %d iface=%u alt=%u refused=EPIPE", n, iface, alt);
        return fail(EPIPE);
      }
      if (vendor) dev.alternate = int(alt);
      Log("set-interface %d iface=%u alt=%u", n, iface, alt);
      return done(0, 0);
    }
    default:
      Log("ioctl %d request=0x%lx unknown", n, request);
      return fail(ENOTTY);
  }
}

// Adds up the URB data of all devices, as the budget is shared between them. Cancelled and silent
// URBs count until they leave the lists. The caller holds mutex_.
long long World::Outstanding() const {
  long long sum = 0;
  for (const auto& d : devices_) {
    for (const auto& u : d.inFlight) sum += u.length;
    for (const auto& u : d.cancelled) sum += u.length;
  }
  return sum;
}

// Takes no lock, so it has to be called before the program runs and its replies are counted.
void World::SignalAfterRead(int signal, int nthRead, int delayMs) {
  signalNumber_ = signal;
  signalAfter_ = nthRead;
  signalDelayMs_ = delayMs;
}

int World::RunChild(char** argv) {
  const char* preload = "libumockdev-preload.so.0";
  const char* old = getenv("LD_PRELOAD");
  std::string ld = old && *old ? std::string(preload) + ":" + old : preload;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setenv("LD_PRELOAD", ld.c_str(), 1);
    StartWithDefaultSignals();
    execvp(argv[0], argv);
    fprintf(stderr, "scanfw-umockdev: cannot run %s: %s\n", argv[0], strerror(errno));
    _exit(127);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    child_ = pid;
  }
  g_child = pid;
  struct sigaction forward = {};
  forward.sa_handler = ForwardSignal;
  sigemptyset(&forward.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &forward, nullptr);
  Log("spawn pid=%d %s", pid, argv[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    Log("exit signal=%d", WTERMSIG(status));
  } else {
    Log("exit status=%d", WEXITSTATUS(status));
  }
  return status;
}

// Writes a closing line for each device, to stderr when there is no log. It prints directly
// because Log would lock logMutex_ a second time and hang. A device whose close was seen shows
// claimed=0 and urbs=0; cancelled URBs not yet reaped are not in the count.
void World::LogFinalState() {
  std::lock_guard<std::mutex> state(mutex_);
  std::lock_guard<std::mutex> lock(logMutex_);
  for (auto& d : devices_) {
    fprintf(log_ ? log_ : stderr, "%lld final %d claimed=%d driver=%s urbs=%zu\n",
            static_cast<long long>((g_get_monotonic_time() - startUs_) / 1000), d.spec.number,
            d.claimed, d.driverBound ? d.spec.driver.c_str() : "none", d.inFlight.size());
    if (log_) fflush(log_);
  }
}

}  // namespace emu
