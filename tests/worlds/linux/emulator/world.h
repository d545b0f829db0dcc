// The umockdev world: USB devices in a umockdev testbed, the scanner played over usbfs, and a
// log of everything the devices saw. Test equipment only.
#pragma once

#include <glib.h>
#include <sys/types.h>
#include <umockdev.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "scanner_model.h"

namespace emu {

// What the scanner answers and how it fails: the scanner model's plan text
// (tests/scanner/scanner_model.h), the same for every scanner of the run; and this world's own
// timing and memory.
struct Behaviour {
  std::string plan;
  int delayMs = 0;  // each transfer of a scanner completes this long after its submission
  // The bytes of URB data that usbfs takes outstanding at once, over every device (what the
  // kernel's usbfs_memory_mb leaves the program); -1: no limit.
  long long budget = -1;
};

// The plan's list values, room for them; false (and where) when the text is not a plan this
// world can play.
bool ReadPlan(const std::string& text, scanner_plan* plan, uint16_t* room, uint32_t roomCount,
              std::string* why);
constexpr uint32_t kPlanRoom = 256;

struct DeviceSpec {
  int number = 0;  // the device's number in the log
  int bus = 1;
  int address = 0;  // 0: the next free one on its bus
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t bcdDevice = 0x0100;
  bool scanner = false;        // answers the update's commands
  int bulkInterface = 0;       // the vendor interface's number; the ones before it are HID
  int bulkAlternate = 0;       // the alternate setting of it that has the bulk pair
  std::string driver;          // a kernel driver bound to the vendor interface
  bool heldElsewhere = false;  // another program has claimed the vendor interface
  // The scanner stalls the request that selects an alternate setting of the vendor interface
  // (usbfs gives the program EPIPE); the interface stays claimed on its setting 0.
  bool refusesAlternate = false;
  unsigned nodeMode = 0666;
};

// Everything a device holds while the run goes on; touched by umockdev's worker thread.
struct DeviceState {
  DeviceSpec spec;
  std::string sysName;  // 1-2
  std::string devNode;  // /dev/bus/usb/001/003
  bool hub = false;
  uint8_t outEndpoint = 0;
  uint8_t inEndpoint = 0;
  bool claimed = false;
  int alternate = 0;         // the vendor interface's alternate setting now
  bool driverBound = false;  // spec.driver bound now
  // The scanner itself, for a device that is one; its plan's lists are the world's.
  scanner_model model;
  struct Urb {
    UMockdevIoctlData* data;
    long long clientAddress;
    gint64 readyAtUs;  // -1: never
    long long length;  // its buffer's, counted against the budget until it is reaped
  };
  std::vector<Urb> inFlight;
  std::vector<Urb> cancelled;
  UMockdevIoctlBase* handler = nullptr;
};

class World {
 public:
  World(std::vector<DeviceSpec> devices, Behaviour behaviour, std::string logPath,
        std::string dataPath);
  ~World();

  // Makes the testbed (root hubs, the devices, their nodes and handlers); false on failure.
  bool Build(std::string* error);
  std::string RootDir() const;

  // Sends `signal` to the program delayMs after the device has given its nthRead-th reply.
  void SignalAfterRead(int signal, int nthRead, int delayMs);
  // Runs the program under test with the preload library; its wait status.
  int RunChild(char** argv);

  void Log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // The image's bytes as a scanner takes them, to the data file (--keep-data); false when not.
  bool KeepPiece(const uint8_t* bytes, uint32_t length, bool first);
  void LogFinalState();

  // usbfs, called on umockdev's worker thread.
  bool HandleIoctl(DeviceState& dev, UMockdevIoctlClient* client);
  void Connected(DeviceState& dev);
  void Vanished(DeviceState& dev);

 private:
  std::string SysfsRecord(const DeviceState& dev, const std::string& parentPath) const;
  // How one URB ends: its status, the bytes it moved, and when it may be reaped (-1: never).
  struct Outcome {
    int status = 0;
    int actual = 0;
    gint64 readyAtUs = 0;
  };
  // One URB's bytes to or from the scanner, through the model.
  void Transfer(DeviceState& dev, bool out, uint8_t* bytes, int length, Outcome* o);
  void MaybeSignal();
  long long Outstanding() const;  // URB data not yet reaped, over every device

  std::vector<DeviceState> devices_;
  Behaviour behaviour_;
  uint16_t planRoom_[kPlanRoom];
  std::string logPath_;
  std::string dataPath_;
  FILE* log_ = nullptr;
  gint64 startUs_ = 0;
  std::mutex mutex_;     // the devices' state
  std::mutex logMutex_;  // the log's lines, whole and in order
  UMockdevTestbed* testbed_ = nullptr;
  pid_t child_ = -1;
  // SignalAfterRead's
  int signalNumber_ = 0;
  int signalAfter_ = 0;
  int signalSeen_ = 0;
  int signalDelayMs_ = 200;
};

}  // namespace emu
