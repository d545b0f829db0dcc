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

namespace emu {

// One transfer of the scanner's that goes wrong, counted per device over the run.
struct Fault {
  enum class Op { kWrite, kRead };
  enum class Mode {
    kStall,     // the URB ends with -EPIPE
    kError,     // -EPROTO, an I/O error on the bus
    kNoDevice,  // -ENODEV, the device gone
    kOverflow,  // -EOVERFLOW, the device babbled
    kShort,     // completes with `count` bytes
    kSilent,    // never completes: only a cancel by the program ends it
  };
  Op op = Op::kWrite;
  int nth = 0;  // from 1: the nth write (commands and the image alike) or the nth read
  Mode mode = Mode::kStall;
  int count = 0;
  std::string words;  // as the log shows it: "write 2 stall"
};

// What the scanner answers; the same for every scanner of the run.
struct Behaviour {
  std::vector<uint16_t> ready{6};
  uint16_t writeReply = 0;
  std::vector<uint16_t> progress{0};
  std::vector<Fault> faults;
  int delayMs = 0;  // each transfer of a scanner completes this long after its submission
  // The bytes of URB data that usbfs takes outstanding at once, over every device (what the
  // kernel's usbfs_memory_mb leaves the program); -1: no limit.
  long long budget = -1;
};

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
  int writes = 0;
  int reads = 0;
  size_t readyIndex = 0;
  size_t progressIndex = 0;
  bool replyPending = false;
  uint16_t replyState = 0;
  // After a FirmwareWrite: the writes that follow are its data, in one piece or several,
  // until `dataReceived` reaches it or a piece comes short.
  long long dataAnnounced = -1;
  long long dataReceived = 0;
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
  void Write(DeviceState& dev, const uint8_t* bytes, int length, Outcome* o);
  void Read(DeviceState& dev, uint8_t* bytes, int length, Outcome* o);
  // Applies the fault of the nth transfer of its kind, if any: true when it ends the transfer,
  // else *moved is what the transfer may still move.
  bool Faulted(Fault::Op op, int nth, int* moved, Outcome* o);
  const Fault* FaultFor(Fault::Op op, int nth) const;
  void MaybeSignal(const char* event);
  long long Outstanding() const;  // URB data not yet reaped, over every device

  std::vector<DeviceState> devices_;
  Behaviour behaviour_;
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
  std::string signalEvent_;
  int signalAfter_ = 0;
  int signalSeen_ = 0;
  int signalDelayMs_ = 200;
};

}  // namespace emu
