// scanfw-umockdev: runs one program against emulated USB devices, the scanner among them, and
// logs what the devices saw. See tests/worlds/linux/README.md.
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "world.h"

namespace {

// Succeeds only if strtoll consumes the whole word, but *value is written even on failure: "12x"
// leaves 12 and returns false. Base 0 takes the base from the prefix, so "0x10" is 16 and "010" is
// 8. A number too large for long long is clamped rather than reported, so ranges are the caller's
// to check.
bool Number(const std::string& word, long long* value, int base = 0) {
  if (word.empty()) return false;
  char* end = nullptr;
  *value = strtoll(word.c_str(), &end, base);
  return end && *end == '\0';
}

// KIND[,key=value|flag]...: KIND is `target` or `ids=VID:PID`.
bool ParseDevice(const std::string& text, int index, uint16_t targetVid, uint16_t targetPid,
                 emu::DeviceSpec* d) {
  // An empty text splits into an empty vector, so p[0] is null and the spec is rejected before the
  // loop looks at a word.
  gchar** p = g_strsplit(text.c_str(), ",", -1);
  bool ok = p[0] != nullptr;
  d->number = index;
  for (gchar** w = p; ok && *w; ++w) {
    std::string word = *w;
    // A word without '=' gives npos, so the key is the whole word and the value is empty; that is
    // how the flags `held` and `refuse-alt` are told from keys with a value.
    const size_t eq = word.find('=');
    const std::string key = word.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
    long long v = 0, v2 = 0;
    if (key == "target" && w == p) {
      d->vendorId = targetVid;
      d->productId = targetPid;
    } else if (key == "ids" && w == p) {
      const size_t colon = value.find(':');
      // Both halves are hexadecimal without needing 0x: "ids=1d6b:2" gives 0x1d6b and 0x0002. The
      // 16-bit bounds are tested on the wide values, because the casts below would cut off higher
      // bits silently.
      ok = colon != std::string::npos && Number(value.substr(0, colon), &v, 16) &&
           Number(value.substr(colon + 1), &v2, 16) && v >= 0 && v <= 0xFFFF && v2 >= 0 &&
           v2 <= 0xFFFF;
      d->vendorId = uint16_t(v);
      d->productId = uint16_t(v2);
    } else if (w == p) {
      // The first word has to name the kind, and a kind in a later place matches no branch and
      // fails too.
      ok = false;
    } else if (key == "num" && Number(value, &v) && v >= 0) {
      d->number = int(v);
    } else if (key == "bus" && Number(value, &v) && v >= 1 && v <= 255) {
      d->bus = int(v);
    } else if (key == "addr" && Number(value, &v) && v >= 2 && v <= 127) {
      // Address 1 belongs to the root hub that World::Build puts on each bus, and 127 is the
      // highest a USB device can have.
      d->address = int(v);
    } else if (key == "iface" && Number(value, &v) && v >= 0 && v <= 7) {
      // Build derives the bulk endpoints from this number: iface=1 gives OUT 0x02 and IN 0x82.
      d->bulkInterface = int(v);
    } else if (key == "alt" && Number(value, &v) && v >= 0 && v <= 7) {
      d->bulkAlternate = int(v);
    } else if (key == "bcd" && Number(value, &v, 16) && v >= 0 && v <= 0xFFFF) {
      d->bcdDevice = uint16_t(v);
    } else if (key == "driver" && !value.empty() && value.size() < 200) {
      // The length limit keeps the name within the fixed driver field that USBDEVFS_GETDRIVER
      // fills.
      d->driver = value;
    } else if (key == "held" && value.empty()) {
      d->heldElsewhere = true;
    } else if (key == "refuse-alt" && value.empty()) {
      d->refusesAlternate = true;
    } else if (key == "mode" && Number(value, &v, 8) && v >= 0 && v <= 0777) {
      d->nodeMode = unsigned(v);
    } else {
      // Unknown keys end here, and so do known keys whose value fails its test: "bus=300" falls
      // through its own branch and matches no later one.
      ok = false;
    }
  }
  g_strfreev(p);
  // Decided by the ids, not by the word `target`, so an `ids=` device with the target's ids
  // answers as a scanner as well. Other devices have their bulk URBs ended with -EPIPE.
  d->scanner = d->vendorId == targetVid && d->productId == targetPid;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  gchar** devices = nullptr;
  gchar* target = nullptr;
  gchar* plan = nullptr;
  gint delay = 0;
  gint64 budget = -1;
  gchar* logPath = nullptr;
  gchar* dataPath = nullptr;
  gchar* signalAt = nullptr;
  gboolean keepTestbed = FALSE;
  GOptionEntry entries[] = {
      {"device", 'd', 0, G_OPTION_ARG_STRING_ARRAY, &devices,
       "a USB device, in the order of their ports: target or ids=VID:PID, then ,num=N "
       ",bus=B ,addr=A ,iface=I (the vendor interface's number) ,alt=A (its alternate setting "
       "with the bulk pair) ,driver=NAME (a kernel driver bound to it) ,held (claimed by another "
       "program) ,refuse-alt (stalls the selection of an alternate setting) ,mode=0600 (its node) "
       ",bcd=HEX",
       "SPEC"},
      {"target", 't', 0, G_OPTION_ARG_STRING, &target,
       "the scanner's ids (default: the build's target)", "VID:PID"},
      {"scanner", 's', 0, G_OPTION_ARG_STRING, &plan,
       "what every scanner answers and how it fails, in the scanner model's plan text: clauses "
       "split by ';', each one of ready S..., write-reply S, progress S..., fault write|read K "
       "zero|short N|silent|stall|error|nodev|overflow (default: ready 6; write-reply 0; "
       "progress 0)",
       "PLAN"},
      {"delay", 0, 0, G_OPTION_ARG_INT, &delay, "each transfer completes MS after it was submitted",
       "MS"},
      {"budget", 0, 0, G_OPTION_ARG_INT64, &budget,
       "bytes of URB data usbfs takes outstanding at once, over every device (the kernel's "
       "usbfs_memory_mb); a URB past what is left is refused with ENOMEM (no limit)",
       "BYTES"},
      {"log", 'l', 0, G_OPTION_ARG_FILENAME, &logPath, "the devices' log", "FILE"},
      {"keep-data", 0, 0, G_OPTION_ARG_FILENAME, &dataPath,
       "the bytes of the image write go to FILE", "FILE"},
      {"signal", 0, 0, G_OPTION_ARG_STRING, &signalAt,
       "send SIGINT, SIGQUIT, SIGTERM or SIGHUP to the program MS (200) after the K-th reply",
       "NAME:K[:MS]"},
      {"keep-testbed", 0, 0, G_OPTION_ARG_NONE, &keepTestbed,
       "print the testbed's folder and wait for Enter before running (to look around)", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  GOptionContext* context = g_option_context_new("-- PROGRAM [ARG...]");
  g_option_context_set_summary(context,
                               "Runs PROGRAM against emulated USB devices (umockdev) and logs what "
                               "they saw; exits with PROGRAM's status (128+N for signal N).");
  g_option_context_add_main_entries(context, entries, nullptr);
  GError* error = nullptr;
  if (!g_option_context_parse(context, &argc, &argv, &error)) {
    fprintf(stderr, "scanfw-umockdev: %s\n", error->message);
    return 2;
  }
  g_option_context_free(context);
  int first = 1;
  // GLib drops the "--" in some cases and leaves it in argv in others, such as when a later
  // argument starts with a dash, so both forms are accepted.
  if (first < argc && std::string(argv[first]) == "--") ++first;
  if (first >= argc) {
    fprintf(stderr, "scanfw-umockdev: no program to run (see --help)\n");
    return 2;
  }

  // Settled before the devices are parsed, since ParseDevice fills in `target` and recognises
  // scanners from these ids.
  long long vid = SCANFW_TARGET_VENDOR_ID, pid = SCANFW_TARGET_PRODUCT_ID;
  if (target) {
    std::string t = target;
    const size_t colon = t.find(':');
    if (colon == std::string::npos || !Number(t.substr(0, colon), &vid, 16) ||
        !Number(t.substr(colon + 1), &pid, 16)) {
      fprintf(stderr, "scanfw-umockdev: bad --target %s\n", target);
      return 2;
    }
  }
  std::vector<emu::DeviceSpec> specs;
  for (int i = 0; devices && devices[i]; ++i) {
    emu::DeviceSpec d;
    if (!ParseDevice(devices[i], i, uint16_t(vid), uint16_t(pid), &d)) {
      fprintf(stderr, "scanfw-umockdev: bad --device %s\n", devices[i]);
      return 2;
    }
    specs.push_back(d);
  }
  emu::Behaviour behaviour;
  behaviour.plan = plan ? plan : "";
  {
    // A trial reading, so that a bad plan ends the run before any testbed exists. The result is
    // dropped with this block; World reads the text again into room of its own.
    scanner_plan read;
    uint16_t room[emu::kPlanRoom];
    std::string why;
    if (!emu::ReadPlan(behaviour.plan, &read, room, emu::kPlanRoom, &why)) {
      fprintf(stderr, "scanfw-umockdev: bad --scanner: %s\n", why.c_str());
      return 2;
    }
  }
  // -1 means no limit, while 0 is a real budget that refuses each URB carrying data.
  if (delay < 0 || budget < -1) {
    fprintf(stderr, "scanfw-umockdev: bad --delay or --budget\n");
    return 2;
  }
  behaviour.delayMs = delay;
  behaviour.budget = budget;

  // NAME:K[:MS]
  int signalNumber = 0, signalRead = 0, signalDelay = 200;
  if (signalAt) {
    gchar** p = g_strsplit(signalAt, ":", -1);
    const guint n = g_strv_length(p);
    long long k = 0, ms = signalDelay;
    const std::string name = n ? p[0] : "";
    const struct {
      const char* name;
      int number;
    } names[] = {{"INT", SIGINT}, {"QUIT", SIGQUIT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}};
    for (const auto& s : names) {
      if (name == s.name) signalNumber = s.number;
    }
    // "INT:3" means the third reply and the default 200 ms; "INT:3:500" waits 500 ms. The count n
    // is tested before p[1] and p[2] are read. K starts at 1 because World::MaybeSignal increments
    // its counter before comparing, so 0 would never match.
    const bool ok = signalNumber && (n == 2 || n == 3) && Number(p[1], &k) && k >= 1 &&
                    (n == 2 || (Number(p[2], &ms) && ms >= 0 && ms < 60000));
    g_strfreev(p);
    if (!ok) {
      fprintf(stderr, "scanfw-umockdev: bad --signal %s\n", signalAt);
      return 2;
    }
    signalRead = int(k);
    signalDelay = int(ms);
  }

  int status = 0;
  {
    // The inner block ends the World's life before main returns, so its destructor releases the
    // testbed and closes the log; status is declared outside to outlast it.
    emu::World world(specs, behaviour, logPath ? logPath : "", dataPath ? dataPath : "");
    std::string why;
    // Build creates the testbed and its device nodes, so it must succeed before RootDir or
    // RunChild is called.
    if (!world.Build(&why)) {
      fprintf(stderr, "scanfw-umockdev: %s\n", why.c_str());
      return 2;
    }
    if (keepTestbed) {
      fprintf(stderr, "testbed: %s (Enter runs the program)\n", world.RootDir().c_str());
      getchar();
    }
    // Set before the program starts, because replies are counted only once a signal number is in
    // place.
    if (signalAt) world.SignalAfterRead(signalNumber, signalRead, signalDelay);
    status = world.RunChild(argv + first);
    // Negative only when fork fails. A program that cannot be executed shows up as an ordinary
    // exit with status 127.
    if (status < 0) {
      fprintf(stderr, "scanfw-umockdev: cannot start the program\n");
      return 2;
    }
    // Runs after the program has been waited for, so it records what was left behind: claims, a
    // detached driver, URBs in flight.
    world.LogFinalState();
  }
  // The shell's convention: a program ended by SIGINT (2) gives 130.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
