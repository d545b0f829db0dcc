// scanfw-gadget: the scanner as a USB device of a real Linux kernel (a FunctionFS function of a
// configfs gadget on dummy_hcd's device side), the program under test run against it through the
// same kernel's host side, and one log of both. Runs inside the kernel world's guest only; see
// tests/worlds/kernel/README.md.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <linux/usbdevice_fs.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scanner_model.h"

namespace {

constexpr const char* kGadgetDir = "/sys/kernel/config/usb_gadget/scanner";
constexpr const char* kFfsDir = "/dev/ffs-scanner";
constexpr const char* kTraceDir = "/sys/kernel/tracing";
// The program sends the image in pieces of 1 MiB: one gadget request takes a whole piece, and a
// command's short packet ends a request early.
constexpr size_t kRequestBytes = 1 << 20;
constexpr uint32_t kPlanRoom = 256;

long long NowUs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

void SleepMs(long ms) {
  timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) < 0 && errno == EINTR) {
  }
}

bool WriteFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  return close(fd) == 0 && ok;
}

std::string ReadFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "";
  std::string s;
  char b[65536];
  ssize_t n;
  while ((n = read(fd, b, sizeof b)) > 0) s.append(b, size_t(n));
  close(fd);
  return s;
}

std::string Hex4(unsigned v) {
  char b[8];
  snprintf(b, sizeof b, "0x%04x", v);
  return b;
}

// The log's lines, each with the microsecond it happened; written sorted at the end, so that the
// kernel's trace (read after the run) falls into place among the gadget's own lines.
class Log {
 public:
  explicit Log(long long startUs) : startUs_(startUs) {}
  void At(long long us, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({us, seq_++, text});
  }
  void Line(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char b[SCANNER_LINE_ROOM + 256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    At(NowUs(), b);
  }
  bool Write(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::stable_sort(lines_.begin(), lines_.end(), [](const Entry& a, const Entry& b) {
      return a.us != b.us ? a.us < b.us : a.seq < b.seq;
    });
    FILE* f = path.empty() ? stdout : fopen(path.c_str(), "w");
    if (!f) return false;
    for (const auto& e : lines_)
      fprintf(f, "%lld %s\n", std::max(0LL, (e.us - startUs_) / 1000), e.text.c_str());
    return path.empty() ? fflush(f) == 0 : fclose(f) == 0;
  }
  long long StartUs() const { return startUs_; }

 private:
  struct Entry {
    long long us;
    long long seq;
    std::string text;
  };
  long long startUs_;
  std::mutex mutex_;
  long long seq_ = 0;
  std::vector<Entry> lines_;
};

struct Options {
  std::string plan;
  std::string logPath;
  std::string dataPath;
  std::string stdoutPath, stderrPath;  // the program's own; the gadget's stay its own
  unsigned vendorId = 0, productId = 0;
  bool scanner = true;
  bool present = true;  // false: no device at all
  int delayMs = 0;
  unsigned nodeMode = 0666;
  int signalNumber = 0, signalAfter = 0, signalDelayMs = 200;
  bool trace = false;
  bool held = false;  // the interface claimed through usbfs by another program (this one)
  int uid = -1;       // the program runs as this user (and group), without other groups
  char** program = nullptr;
};

struct Scanner {
  Options opt;
  Log* log = nullptr;
  scanner_model model;
  uint16_t room[kPlanRoom];
  std::mutex mutex;  // the model, and what the two endpoint threads share
  std::condition_variable changed;
  uint32_t commandsTaken = 0;
  uint32_t repliesServed = 0;
  std::atomic<bool> ending{false};
  std::atomic<bool> unplugged{false};
  int outFd = -1, inFd = -1, ep0Fd = -1;
  uint8_t hostOut = 0, hostIn = 0;
  pid_t child = -1;
  int signalSeen = 0;
  FILE* kept = nullptr;
};

void ModelLog(void* world, const scanner_line* line) {
  static_cast<Scanner*>(world)->log->Line("%s", line->text);
}

int ModelKeep(void* world, const uint8_t* bytes, uint32_t length, int first) {
  auto* s = static_cast<Scanner*>(world);
  if (first) {
    if (s->kept) fclose(s->kept);
    s->kept = fopen(s->opt.dataPath.c_str(), "wb");
  }
  return s->kept && fwrite(bytes, 1, length, s->kept) == length;
}

const scanner_fault* PlannedFault(const scanner_model& m, scanner_kind kind, uint32_t nth) {
  for (uint32_t i = 0; i < m.plan.fault_count; ++i)
    if (m.plan.faults[i].kind == kind && m.plan.faults[i].nth == nth) return &m.plan.faults[i];
  return nullptr;
}

// The device leaves the bus: the gadget unbound from its controller, as a cable pulled.
void Unplug(Scanner& s, const char* when) {
  if (s.unplugged.exchange(true)) return;
  s.log->Line("unplug 0 at=%s", when);
  WriteFile(std::string(kGadgetDir) + "/UDC", "\n");
}

// A halt as a device makes it: FunctionFS halts an endpoint on I/O against its direction.
void Halt(int fd, bool in) {
  char b[1] = {0};
  if (in) {
    (void)!read(fd, b, sizeof b);
  } else {
    (void)!write(fd, b, sizeof b);
  }
}

void Park(Scanner& s) {
  std::unique_lock<std::mutex> lock(s.mutex);
  s.changed.wait(lock, [&] { return s.ending.load(); });
}

void MaybeSignal(Scanner& s) {
  if (!s.opt.signalNumber || ++s.signalSeen != s.opt.signalAfter) return;
  const int sig = s.opt.signalNumber, delay = s.opt.signalDelayMs;
  s.log->Line("signal %d after read %d in %d ms", sig, s.opt.signalAfter, delay);
  std::thread([&s, sig, delay] {
    SleepMs(delay);
    s.log->Line("kill %d", sig);
    if (s.child > 0) kill(s.child, sig);
  }).detach();
}

// The bulk OUT endpoint: commands and the image's pieces, one gadget request each.
void ServeOut(Scanner& s) {
  std::vector<uint8_t> buffer(kRequestBytes);
  while (!s.ending) {
    const scanner_fault* f;
    {
      // The host writes again only once it has the last command's reply: the model's next write
      // is decided after that reply, as on a device's bus.
      std::unique_lock<std::mutex> lock(s.mutex);
      s.changed.wait(lock, [&] { return s.ending || s.repliesServed >= s.commandsTaken; });
      if (s.ending) break;
      f = PlannedFault(s.model, SCANNER_WRITE, s.model.writes + 1);
    }
    if (f && (f->mode == SCANNER_FAULT_STALL || f->mode == SCANNER_FAULT_NODEV ||
              f->mode == SCANNER_FAULT_SILENT)) {
      // Decided before the host's transfer completes: the model logs the fault, the device
      // then halts, leaves the bus, or never takes the bytes.
      scanner_outcome r;
      {
        std::lock_guard<std::mutex> lock(s.mutex);
        scanner_write(&s.model, nullptr, 0, 0, &r);
      }
      if (f->mode == SCANNER_FAULT_STALL) Halt(s.outFd, false);
      if (f->mode == SCANNER_FAULT_NODEV) Unplug(s, "write");
      Park(s);
      return;
    }
    if (s.opt.delayMs) SleepMs(s.opt.delayMs);
    const ssize_t n = read(s.outFd, buffer.data(), buffer.size());
    if (n < 0) {
      // Disabled (a SET_INTERFACE re-enables every endpoint, an unbind ends them): nothing of
      // the host's transfer was taken, so the same request goes again once enabled.
      if (s.ending || s.unplugged) break;
      SleepMs(5);
      continue;
    }
    scanner_outcome r;
    std::lock_guard<std::mutex> lock(s.mutex);
    scanner_write(&s.model, buffer.data(), uint32_t(n), 0, &r);
    if (r.took == SCANNER_TOOK_COMMAND) {
      ++s.commandsTaken;
      s.changed.notify_all();
    }
  }
  Park(s);
}

// The bulk IN endpoint: a reply for each command taken, queued once the command is in.
void ServeIn(Scanner& s) {
  uint8_t reply[2 * SCANNER_REPLY_LENGTH];
  while (!s.ending) {
    scanner_outcome r;
    const scanner_fault* f;
    {
      std::unique_lock<std::mutex> lock(s.mutex);
      s.changed.wait(lock, [&] { return s.ending || s.commandsTaken > s.repliesServed; });
      if (s.ending) break;
      ++s.repliesServed;
      f = PlannedFault(s.model, SCANNER_READ, s.model.reads + 1);
      // The program asks for a whole reply; the model's outcome says what the device sends.
      scanner_read(&s.model, reply, SCANNER_REPLY_LENGTH, &r);
      s.changed.notify_all();
    }
    if (f && f->mode == SCANNER_FAULT_STALL) {
      Halt(s.inFd, true);
      break;
    }
    if (f && f->mode == SCANNER_FAULT_NODEV) {
      Unplug(s, "read");
      break;
    }
    if (r.result == SCANNER_SILENT) break;
    size_t length = r.moved;
    if (f && f->mode == SCANNER_FAULT_OVERFLOW) {
      // A babble: one packet longer than the host asked for.
      memset(reply, SCANNER_REPLY_FILL, sizeof reply);
      length = sizeof reply;
    }
    if (s.opt.delayMs) SleepMs(s.opt.delayMs);
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      MaybeSignal(s);
    }
    while (!s.ending && !s.unplugged && write(s.inFd, reply, length) < 0) SleepMs(5);
  }
  Park(s);
}

// ep0: FunctionFS's events; a control request of the function's own is refused (a stall).
void ServeControl(Scanner& s) {
  usb_functionfs_event events[4];
  while (!s.ending) {
    const ssize_t n = read(s.ep0Fd, events, sizeof events);
    if (n <= 0) {
      if (s.ending || errno != EINTR) return;
      continue;
    }
    for (size_t i = 0; i < size_t(n) / sizeof events[0]; ++i) {
      const auto& e = events[i];
      switch (e.type) {
        case FUNCTIONFS_ENABLE:
          s.log->Line("gadget 0 enable");
          break;
        case FUNCTIONFS_DISABLE:
          s.log->Line("gadget 0 disable");
          break;
        case FUNCTIONFS_SETUP: {
          s.log->Line("gadget 0 setup type=0x%02x request=0x%02x", e.u.setup.bRequestType,
                      e.u.setup.bRequest);
          char b[1];
          if (e.u.setup.bRequestType & USB_DIR_IN) {
            (void)!write(s.ep0Fd, b, 0);
          } else {
            (void)!read(s.ep0Fd, b, 0);
          }
          break;
        }
        default:
          break;
      }
    }
  }
}

void Put16(std::vector<uint8_t>& v, unsigned x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
void Put32(std::vector<uint8_t>& v, unsigned x) {
  Put16(v, x & 0xFFFF);
  Put16(v, x >> 16);
}

// The vendor interface with its bulk pair, at full and at high speed (dummy_hcd runs at high
// speed: 512-byte packets). The addresses are asked for; FunctionFS gives what the controller has
// free.
std::vector<uint8_t> Descriptors() {
  std::vector<uint8_t> speed;
  auto block = [&](unsigned packet) {
    speed.insert(speed.end(), {9, USB_DT_INTERFACE, 0, 0, 2, 0xFF, 0, 0, 1});
    speed.insert(speed.end(), {7, USB_DT_ENDPOINT, 0x01, USB_ENDPOINT_XFER_BULK});
    Put16(speed, packet);
    speed.push_back(0);
    speed.insert(speed.end(), {7, USB_DT_ENDPOINT, 0x81, USB_ENDPOINT_XFER_BULK});
    Put16(speed, packet);
    speed.push_back(0);
  };
  block(64);
  block(512);
  std::vector<uint8_t> d;
  Put32(d, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
  Put32(d, unsigned(12 + 8 + speed.size()));
  Put32(d, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
  Put32(d, 3);
  Put32(d, 3);
  d.insert(d.end(), speed.begin(), speed.end());
  return d;
}

std::vector<uint8_t> Strings() {
  std::vector<uint8_t> d;
  const char* text = "scanner";
  Put32(d, FUNCTIONFS_STRINGS_MAGIC);
  Put32(d, unsigned(16 + 2 + strlen(text) + 1));
  Put32(d, 1);  // one string
  Put32(d, 1);  // in one language
  Put16(d, 0x0409);
  d.insert(d.end(), text, text + strlen(text) + 1);
  return d;
}

bool Fail(const char* step) {
  fprintf(stderr, "scanfw-gadget: %s: %s\n", step, strerror(errno));
  return false;
}

bool MakeGadget(Scanner& s) {
  const std::string g = kGadgetDir;
  if (mkdir(g.c_str(), 0755) < 0 && errno != EEXIST) return Fail("configfs gadget");
  mkdir((g + "/configs/c.1").c_str(), 0755);
  mkdir((g + "/functions/ffs.scanner").c_str(), 0755);
  if (!WriteFile(g + "/idVendor", Hex4(s.opt.vendorId)) ||
      !WriteFile(g + "/idProduct", Hex4(s.opt.productId)) ||
      !WriteFile(g + "/bcdDevice", "0x0100") || !WriteFile(g + "/bcdUSB", "0x0200") ||
      !WriteFile(g + "/configs/c.1/bmAttributes", "0xc0") ||
      !WriteFile(g + "/configs/c.1/MaxPower", "100"))
    return Fail("gadget ids");
  if (symlink((g + "/functions/ffs.scanner").c_str(), (g + "/configs/c.1/ffs.scanner").c_str()) <
          0 &&
      errno != EEXIST)
    return Fail("gadget function");
  mkdir(kFfsDir, 0755);
  if (mount("scanner", kFfsDir, "functionfs", 0, nullptr) < 0 && errno != EBUSY)
    return Fail("functionfs mount");
  s.ep0Fd = open((std::string(kFfsDir) + "/ep0").c_str(), O_RDWR);
  if (s.ep0Fd < 0) return Fail("ep0");
  const auto d = Descriptors();
  const auto t = Strings();
  if (write(s.ep0Fd, d.data(), d.size()) != ssize_t(d.size())) return Fail("descriptors");
  if (write(s.ep0Fd, t.data(), t.size()) != ssize_t(t.size())) return Fail("strings");
  s.outFd = open((std::string(kFfsDir) + "/ep1").c_str(), O_RDWR);
  s.inFd = open((std::string(kFfsDir) + "/ep2").c_str(), O_RDWR);
  if (s.outFd < 0 || s.inFd < 0) return Fail("endpoint files");
  return true;
}

// The host's view of the device, once the kernel has enumerated and configured it.
struct HostDevice {
  std::string sys;  // 1-1
  int bus = 0, addr = 0;
  std::string node;
};

std::string DriverOf(const std::string& iface) {
  char b[256];
  const ssize_t n =
      readlink(("/sys/bus/usb/devices/" + iface + "/driver").c_str(), b, sizeof b - 1);
  if (n <= 0) return "none";
  b[n] = 0;
  const char* slash = strrchr(b, '/');
  return slash ? slash + 1 : b;
}

bool WaitForHost(Scanner& s, HostDevice* h, int boundMs) {
  const long long until = NowUs() + boundMs * 1000LL;
  while (NowUs() < until) {
    const std::string base = "/sys/bus/usb/devices/1-1";
    const std::string iface = base + "/1-1:1.0";
    if (access(iface.c_str(), F_OK) == 0) {
      h->sys = "1-1";
      h->bus = atoi(ReadFile(base + "/busnum").c_str());
      h->addr = atoi(ReadFile(base + "/devnum").c_str());
      char node[40];
      snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", h->bus, h->addr);
      h->node = node;
      for (unsigned ep = 1; ep < 16; ++ep) {
        char name[16];
        snprintf(name, sizeof name, "/ep_%02x", ep);
        if (!s.hostOut && access((iface + name).c_str(), F_OK) == 0) s.hostOut = uint8_t(ep);
        snprintf(name, sizeof name, "/ep_%02x", 0x80 | ep);
        if (!s.hostIn && access((iface + name).c_str(), F_OK) == 0) s.hostIn = uint8_t(0x80 | ep);
      }
      if (s.hostOut && s.hostIn && access(h->node.c_str(), F_OK) == 0) return true;
    }
    SleepMs(20);
  }
  return false;
}

// The kernel's function tracer on the calls an update's usbfs ioctls make, with their callers.
const char* const kTraced[] = {"usbdev_open",
                               "usbdev_release",
                               "usb_driver_claim_interface",
                               "usb_driver_release_interface",
                               "device_attach",
                               "usb_kill_urb",
                               "usb_submit_urb"};

bool StartTrace() {
  const std::string t = kTraceDir;
  const std::pair<const char*, std::string> steps[] = {
      {"tracing_on", "0"}, {"current_tracer", "nop"}, {"trace_clock", "mono"}, {"trace", ""}};
  for (const auto& [file, value] : steps) {
    if (!WriteFile(t + "/" + file, value)) return Fail((std::string("tracefs ") + file).c_str());
  }
  // One name a write: a name the kernel does not know fails its own write alone.
  const int fd = open((t + "/set_ftrace_filter").c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) return Fail("tracefs set_ftrace_filter");
  for (const char* f : kTraced) {
    const std::string name = std::string(f) + "\n";  // a name ends at white space, not a write
    if (write(fd, name.data(), name.size()) < 0)
      fprintf(stderr, "scanfw-gadget: cannot trace %s\n", f);
  }
  close(fd);
  // The claim's result, which the function tracer does not show: a return probe on it.
  if (!WriteFile(t + "/kprobe_events",
                 "r:scanfw/claim_ret usb_driver_claim_interface ret=$retval:s32\n") ||
      !WriteFile(t + "/events/scanfw/claim_ret/enable", "1"))
    return Fail("tracefs kprobe_events (the claim's result)");
  return WriteFile(t + "/current_tracer", "function") && WriteFile(t + "/tracing_on", "1");
}

// Each traced call of the program's, as the log's event: what usbfs did for it.
void ReadTrace(Scanner& s, const std::string& driver) {
  const std::string t = kTraceDir;
  WriteFile(t + "/tracing_on", "0");
  const std::string text = ReadFile(t + "/trace");
  if (!s.opt.logPath.empty()) {
    // The tracer's own lines beside the log, for a reader who wants the callers.
    const int fd = open((s.opt.logPath + ".trace").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      (void)!write(fd, text.data(), text.size());
      close(fd);
    }
  }
  std::vector<std::pair<long long, std::string>> events;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    size_t stamp = line.rfind(' ', colon);
    const double seconds = atof(line.c_str() + (stamp == std::string::npos ? 0 : stamp + 1));
    const std::string call = line.substr(colon + 2);
    const long long us = (long long)(seconds * 1e6);
    auto is = [&](const char* fn, const char* caller) {
      return call.rfind(std::string(fn) + " <-" + caller, 0) == 0;
    };
    if (call.rfind("claim_ret: ", 0) == 0) {
      // The result of the claim just traced: a refused one says why, as usbfs refused it.
      const size_t ret = call.find(" ret=");
      const int result = ret == std::string::npos ? 0 : atoi(call.c_str() + ret + 5);
      for (auto e = events.rbegin(); result != 0 && e != events.rend(); ++e) {
        if (e->second.rfind("claim ", 0) == 0) {
          const char* name = strerrorname_np(-result);
          e->second += std::string(" refused=") + (name ? name : std::to_string(result).c_str());
          break;
        }
      }
      continue;
    }
    std::string event;
    if (is("usbdev_open", "")) {
      event = "open 0";
    } else if (is("usbdev_release", "")) {
      event = "close 0";
    } else if (is("usb_driver_release_interface", "proc_ioctl")) {
      event = "detach 0 iface=0 driver=" + driver;
    } else if (is("usb_driver_claim_interface", "claimintf")) {
      event = "claim 0 iface=0 plain";
    } else if (is("usb_driver_release_interface", "releaseintf")) {
      event = "release 0 iface=0";
    } else if (is("device_attach", "proc_ioctl")) {
      event = "attach 0 iface=0 driver=" + driver;
    } else if (is("usb_kill_urb", "proc_unlinkurb") || is("usb_kill_urb", "usbdev_ioctl") ||
               is("usb_kill_urb", "usbdev_do_ioctl")) {
      // USBDEVFS_DISCARDURB (its handler inlined into the ioctl's): the program cancels a URB
      // and the kernel waits for its end.
      event = "cancel 0";
    } else if (is("usb_submit_urb", "proc_do_submiturb")) {
      event = "submit 0";
    } else {
      continue;
    }
    events.emplace_back(us, event);
  }
  for (const auto& [us, event] : events) s.log->At(us, event);
}

// usbmon's text interface for bus 1: each URB that ended with an error, as the bus recorded it
// (`urb DEV ep=0xEE status=S actual=N`), in the log beside the model's lines.
void WatchUsbmon(Scanner& s, int fd) {
  std::string pending;
  char b[8192];
  while (!s.ending) {
    const ssize_t n = read(fd, b, sizeof b);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    pending.append(b, size_t(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      // TAG TIME C Bi:1:002:1 STATUS LENGTH ...
      char tag[32], type[4], where[32];
      unsigned long long when = 0;
      int status = 0, length = 0;
      if (sscanf(line.c_str(), "%31s %llu %3s %31s %d %d", tag, &when, type, where, &status,
                 &length) != 6 ||
          strcmp(type, "C") != 0 || where[0] != 'B' || status == 0)
        continue;
      unsigned bus = 0, dev = 0, ep = 0;
      if (sscanf(where + 3, "%u:%u:%u", &bus, &dev, &ep) != 3) continue;
      const unsigned address = ep | (where[1] == 'i' ? 0x80u : 0u);
      s.log->Line("urb 0 ep=0x%02x status=%d actual=%d", address, status, length);
    }
  }
}

int RunProgram(Scanner& s) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The program starts as from a shell's foreground: every signal at its default, none
    // blocked, whatever this process was given.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    for (const auto& [fd, path] : {std::pair<int, std::string>{1, s.opt.stdoutPath},
                                   std::pair<int, std::string>{2, s.opt.stderrPath}}) {
      if (path.empty()) continue;
      const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || dup2(out, fd) < 0) _exit(126);
    }
    if (s.opt.uid >= 0 &&
        (setgroups(0, nullptr) < 0 || setgid(gid_t(s.opt.uid)) < 0 || setuid(uid_t(s.opt.uid)) < 0))
      _exit(125);
    execvp(s.opt.program[0], s.opt.program);
    fprintf(stderr, "scanfw-gadget: cannot run %s: %s\n", s.opt.program[0], strerror(errno));
    _exit(127);
  }
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.child = pid;
  }
  s.log->Line("spawn pid=%d %s", pid, s.opt.program[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    s.log->Line("exit signal=%d", WTERMSIG(status));
  } else {
    s.log->Line("exit status=%d", WEXITSTATUS(status));
  }
  return status;
}

bool Number(const char* text, long* value, int base = 0) {
  char* end = nullptr;
  errno = 0;
  *value = strtol(text, &end, base);
  return *text && end && *end == '\0' && errno == 0;
}

bool ParseSignal(const std::string& text, Options* o) {
  const struct {
    const char* name;
    int number;
  } names[] = {{"INT", SIGINT}, {"QUIT", SIGQUIT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}};
  const size_t c1 = text.find(':');
  if (c1 == std::string::npos) return false;
  for (const auto& n : names)
    if (text.substr(0, c1) == n.name) o->signalNumber = n.number;
  const size_t c2 = text.find(':', c1 + 1);
  long k = 0, ms = 200;
  if (!Number(
          text.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1).c_str(),
          &k) ||
      k < 1)
    return false;
  if (c2 != std::string::npos && (!Number(text.c_str() + c2 + 1, &ms) || ms < 0 || ms > 60000))
    return false;
  o->signalAfter = int(k);
  o->signalDelayMs = int(ms);
  return o->signalNumber != 0;
}

int Usage(const char* why) {
  fprintf(stderr,
          "scanfw-gadget: %s\n"
          "usage: scanfw-gadget [--device target|ids=VID:PID|none] [--scanner PLAN] [--delay MS]\n"
          "  [--mode OCTAL] [--user UID] [--signal NAME:K[:MS]] [--held] [--trace]\n"
          "  [--log FILE] [--keep-data FILE] [--stdout FILE] [--stderr FILE] -- PROGRAM [ARG...]\n",
          why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Scanner s;
  Options& o = s.opt;
  o.vendorId = SCANFW_TARGET_VENDOR_ID;
  o.productId = SCANFW_TARGET_PRODUCT_ID;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    long n = 0;
    if (a == "--trace") {
      o.trace = true;
      continue;
    }
    if (a == "--held") {
      o.held = true;
      continue;
    }
    if (!v) return Usage(("no value for " + a).c_str());
    ++i;
    const std::string value = v;
    if (a == "--scanner") {
      o.plan = value;
    } else if (a == "--log") {
      o.logPath = value;
    } else if (a == "--stdout") {
      o.stdoutPath = value;
    } else if (a == "--stderr") {
      o.stderrPath = value;
    } else if (a == "--keep-data") {
      o.dataPath = value;
    } else if (a == "--delay" && Number(v, &n) && n >= 0 && n < 60000) {
      o.delayMs = int(n);
    } else if (a == "--mode" && Number(v, &n, 8) && n >= 0 && n <= 0777) {
      o.nodeMode = unsigned(n);
    } else if (a == "--user" && Number(v, &n) && n >= 0 && n < 65536) {
      o.uid = int(n);
    } else if (a == "--signal" && ParseSignal(value, &o)) {
    } else if (a == "--device" && value == "target") {
    } else if (a == "--device" && value == "none") {
      o.present = false;
    } else if (a == "--device" && value.rfind("ids=", 0) == 0 && value.size() == 13 &&
               value[8] == ':' && Number(("0x" + value.substr(4, 4)).c_str(), &n)) {
      o.vendorId = unsigned(n);
      if (!Number(("0x" + value.substr(9, 4)).c_str(), &n)) return Usage("bad --device");
      o.productId = unsigned(n);
      o.scanner = o.vendorId == SCANFW_TARGET_VENDOR_ID && o.productId == SCANFW_TARGET_PRODUCT_ID;
    } else {
      return Usage(("bad " + a + " " + value).c_str());
    }
  }
  if (i >= argc) return Usage("no program to run");
  o.program = argv + i;

  Log log(NowUs());
  s.log = &log;
  scanner_init(&s.model);
  uint32_t badAt = 0;
  if (!scanner_plan_read(&s.model.plan, o.plan.data(), uint32_t(o.plan.size()), s.room, kPlanRoom,
                         &badAt))
    return Usage(("bad --scanner at \"" + o.plan.substr(badAt) + "\"").c_str());
  if (s.model.plan.hold_from) return Usage("hold-from: nothing in this world releases a held burn");
  s.model.world = &s;
  s.model.log = ModelLog;
  if (!o.dataPath.empty()) s.model.keep = ModelKeep;
  // usbfs hands the scanner URB by URB: each a piece of the image, its end unseen on the bus.
  s.model.pieces = 1;

  std::vector<std::thread> threads;
  HostDevice host;
  std::string driver = "none";
  if (o.present) {
    if (!MakeGadget(s)) return 3;
    threads.emplace_back(ServeControl, std::ref(s));
    if (!WriteFile(std::string(kGadgetDir) + "/UDC", "dummy_udc.0")) {
      Fail("binding the gadget to dummy_udc.0");
      _exit(3);
    }
    log.Line("hub bus=1 addr=1");
    if (!WaitForHost(s, &host, 20000)) {
      fprintf(stderr, "scanfw-gadget: the host never configured the gadget\n");
      _exit(3);
    }
    s.model.out_endpoint = s.hostOut;
    s.model.in_endpoint = s.hostIn;
    chmod(host.node.c_str(), o.nodeMode);
    driver = DriverOf(host.sys + ":1.0");
    log.Line(
        "device 0 bus=%d addr=%d sys=%s vid=0x%04x pid=0x%04x bcd=0x0100 iface=0 alt=0 "
        "out=0x%02x in=0x%02x driver=%s held=%d scanner=%d mode=%04o",
        host.bus, host.addr, host.sys.c_str(), o.vendorId, o.productId, s.hostOut, s.hostIn,
        driver.c_str(), o.held, o.scanner, o.nodeMode);
    if (o.scanner) {
      threads.emplace_back(ServeOut, std::ref(s));
      threads.emplace_back(ServeIn, std::ref(s));
    } else {
      // Any other device refuses transfers with a stall.
      Halt(s.outFd, false);
      Halt(s.inFd, true);
    }
  }
  if (o.present) {
    const int mon = open("/sys/kernel/debug/usb/usbmon/1u", O_RDONLY);
    if (mon < 0) {
      Fail("usbmon (debugfs usb/usbmon/1u)");
      _exit(3);
    }
    threads.emplace_back(WatchUsbmon, std::ref(s), mon);
  }
  // Another program holds the interface: a claim of its own through the kernel's usbfs, kept
  // open until the program under test has ended.
  int holder = -1;
  if (o.present && o.held) {
    unsigned iface = 0;
    holder = open(host.node.c_str(), O_RDWR);
    if (holder < 0 || ioctl(holder, USBDEVFS_CLAIMINTERFACE, &iface) < 0) {
      Fail("claiming the interface for another program");
      _exit(3);
    }
    log.Line("held 0 iface=0");
  }
  if (o.trace && !StartTrace()) {
    fprintf(stderr, "scanfw-gadget: cannot start the function tracer\n");
    _exit(3);
  }
  const int status = RunProgram(s);
  if (status < 0) {
    fprintf(stderr, "scanfw-gadget: cannot start the program\n");
    _exit(3);
  }
  if (o.trace) ReadTrace(s, driver);
  if (holder >= 0) close(holder);
  if (o.present) {
    // The kernel has released what the program's closed file held; sysfs tells what is bound.
    // An unplugged device has no interface left: the driver it had went with it.
    const std::string now = s.unplugged ? driver : DriverOf(host.sys + ":1.0");
    log.Line("final 0 claimed=%d driver=%s urbs=0 gone=%d", now == "usbfs",
             now == "usbfs" ? "none" : now.c_str(), s.unplugged.load());
  }
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.ending = true;
    s.changed.notify_all();
  }
  if (o.present && !s.unplugged) WriteFile(std::string(kGadgetDir) + "/UDC", "\n");
  if (s.kept) fclose(s.kept);
  if (!log.Write(o.logPath)) fprintf(stderr, "scanfw-gadget: cannot write the log\n");
  // Threads blocked in endpoint I/O end with the function; the process need not wait for them.
  for (auto& t : threads) t.detach();
  fflush(stdout);
  _exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
}
