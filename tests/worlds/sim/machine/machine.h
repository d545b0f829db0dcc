// The simulated Windows machine: what the program's Windows calls meet in the native build.
//
// Tests and the demo script it (devices, the scanner behind the matching one, the still-image
// service, the program file's resources, the user's language, a virtual clock), run the real
// entry against it, and read back one ordered log of every platform call and every byte of
// console output, and which handles are still open.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/windows_api.h"
#include "worlds/sim/machine/scanner.h"

namespace sim {

// ---- Faults -------------------------------------------------------------------------------

enum class FaultMode {
  kNone,
  kZero,     // the call returns 0 / NULL / FALSE (with `error` as its last error)
  kCount,    // a transfer moves and reports `count` bytes instead of the requested number;
             // QueryServiceConfigA succeeds without writing the record and reports `count`
  kTimeout,  // a wait returns WAIT_TIMEOUT after its full time-out
};

struct Fault {
  FaultMode mode = FaultMode::kNone;
  DWORD count = 0;
  DWORD error = ERROR_GEN_FAILURE;
};

// ---- Devices -------------------------------------------------------------------------

enum class DeviceKind {
  kAbsent,           // CreateFileA fails with ERROR_FILE_NOT_FOUND
  kUnopenable,       // exists, but CreateFileA fails with ERROR_ACCESS_DENIED
  kDescriptorFails,  // opens; the descriptor query fails
  kPresent,          // opens; the descriptor query gives `vendorId`/`productId`
};

struct DeviceSlot {
  DeviceKind kind = DeviceKind::kAbsent;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  // How many of the 8 descriptor bytes the driver fills (a lying driver fills fewer).
  DWORD descriptorFill = 8;
};

// ---- The still-image service ------------------------------------------------------------

enum class StopBehaviour { kAtOnce, kAfterQueries, kRefuse, kNever };

struct Service {
  bool exists = false;
  bool rights = true;  // OpenServiceA with the program's access succeeds
  DWORD state = SERVICE_STOPPED;
  DWORD controlsAccepted = 0;  // while running; 0 while stopped
  DWORD waitHint = 0;
  DWORD startType = SERVICE_DEMAND_START;
  StopBehaviour stop = StopBehaviour::kAtOnce;
  int stopAfterQueries = 0;
  // A start request leaves it START_PENDING for this many status queries, then RUNNING.
  int startAfterQueries = 1;
  bool startNeverCompletes = false;
  // The start fails after its pending queries: the service falls back to STOPPED.
  bool startFallsBack = false;
  // Every service-manager call takes this long on the virtual clock (lets a spinning wait end).
  DWORD callMs = 0;

  // Counters, for the test to read.
  int stopRequests = 0;
  int startRequests = 0;
  int configChanges = 0;
};

// ---- The program file's resources -------------------------------------------------------

enum class ResourceMode { kPresent, kMissing, kLoadFails, kLockFails };

struct Resources {
  ResourceMode mode = ResourceMode::kPresent;
  // The data SizeofResource reports; -1 for the embedded image's own length.
  int64_t sizeOverride = -1;
};

// ---- The log ----------------------------------------------------------------------------

struct LogEntry {
  uint64_t seq = 0;  // the call's number in the run, from 1 (0 for output)
  std::string fn;    // the platform call, or "stdout" for console output
  std::vector<std::string> args;
  std::string result;
  std::string text;      // console output as it went out (CR LF)
  bool faulted = false;  // a fault was injected into this call
};

// What the program handed one WriteFile, ReadFile or GetOverlappedResult: its OVERLAPPED
// record, as it stood when the call began, and the address of its count, so a test can follow
// one record and one event through the steps of a transfer.
struct OverlappedUse {
  std::string fn;
  const OVERLAPPED* record = nullptr;
  OVERLAPPED atEntry{};  // all zero when `record` is null
  const DWORD* count = nullptr;
};

// What a handle of the machine stands for.
enum class HandleKind { kDevice, kEvent, kScManager, kService, kLocal };
const char* HandleKindName(HandleKind kind);  // "device", "event", "scmanager", ...

struct OpenHandle {
  uintptr_t value;
  HandleKind kind;
  std::string name;
};

// ---- The clock that moves on its own, and the record's bound ------------------------------

// A real clock moves whether or not a call takes time; the virtual one moves only on Sleep and
// on the durations a test gives. A run that waits on the clock with calls of no duration (a
// scanner answering 7 for ever, a service stop pending for ever with a wait hint of 0) would
// never end. So after kStillClockCalls platform calls with the clock unmoved, the next call
// finds it kStillClockStepMs further on.
//
// No run of today's comes near: the longest stretch of any scenario file or unit test is 262
// calls (a discovery that tries all 256 names), and a discovery with every name present is three
// calls a name, 768 and a few; 1000 stays above it, so their call logs are what they were.
constexpr uint64_t kStillClockCalls = 1000;
// The greatest common divisor of the bounds the program waits out on the clock (the service
// waits' 60 s, the ready wait's 600 s, the burn poll's 900 s): each such wait ends at exactly
// its bound, in a stretch of calls a test can afford (the burn poll's 900 s in 15 stretches).
constexpr DWORD kStillClockStepMs = 60000;
// Past this many calls in one run, nothing more is recorded (the log of calls and console
// output, the overlapped records, the scanner's transfers and device log), and the run has
// failed: RecordBoundLine() says why. Today's longest run makes 36064 calls
// (service_never_stops.scn, a stop wait spinning on calls of 5 ms); the burn poll ended by the
// still clock makes 15 stretches of kStillClockCalls and the run around them; a record this
// long is some tens of megabytes.
constexpr uint64_t kRecordedCalls = 100000;

class Machine {
 public:
  Machine() = default;
  // Memory the program allocated and never freed does not outlive the machine.
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // ---- The world, as the test or the demo sets it up --------------------------------------

  // Devices \\.\usbscan0 .. \\.\usbscan255.
  DeviceSlot devices[256];
  Scanner scanner;
  Service service;
  Resources resources;
  LANGID language = 0x0409;
  DWORD ticks = 0;

  // Marks device n as the target model with the scanner behind it.
  void AttachScanner(int n);

  // Faults by call: the k-th call (from 1) of the named platform function, or the n-th call of
  // the run as the log numbers it.
  void FailCall(const std::string& fn, int nth, Fault fault);
  void FailCallAt(uint64_t seq, Fault fault);
  // Runs `action` just before the k-th call of `fn`, outside the machine's lock (a test can
  // deliver a console event from another thread there).
  void OnCall(const std::string& fn, int nth, std::function<void()> action);
  // Drops the actions that have not run yet.
  void ForgetActions() { actions_.clear(); }

  // Time passes on the virtual clock; the counter wraps modulo 2^32, as the real one does.
  void Advance(DWORD ms);

  // Console events, delivered the way Windows does: the handlers from the last installed to
  // the first until one returns TRUE. Returns true when none did, so the process would end.
  bool DeliverConsoleEvent(DWORD ctrlType);

  // ---- What happened, for the test to read ----------------------------------------------

  std::vector<LogEntry> log;
  std::string output;  // every byte written to standard output, CR LF as on Windows
  std::vector<OverlappedUse> overlappedUses;
  uint64_t totalSleptMs = 0;
  // How often the clock moved on its own (kStillClockCalls).
  uint64_t stillClockSteps = 0;
  // The run has made more than kRecordedCalls calls: its record stopped there.
  bool RecordFull() const { return seq_ > kRecordedCalls; }
  // The line a run past the bound fails with.
  static std::string RecordBoundLine();
  std::vector<OpenHandle> OpenHandles() const;
  std::vector<const LogEntry*> Calls(const std::string& fn) const;
  std::vector<std::string> CallNames() const;
  // How many calls of `fn` the program has made so far.
  int CallCount(const std::string& fn) const;
  // The faults planned by call, by function and number.
  const std::map<std::pair<std::string, int>, Fault>& PlannedFaults() const {
    return faultsByCall_;
  }
  size_t ConsoleHandlerCount() const { return ctrlHandlers_.size(); }

  // What every platform call opens first (call_scope.h): the only way in to what follows.
  struct CallScope;

 private:
  struct HandleInfo {
    HandleKind kind;
    std::string name;
    int device = -1;
    bool signalled = false;  // events
    void* memory = nullptr;  // local memory
  };

  std::map<std::string, int> callCounts_;
  uint64_t seq_ = 0;
  std::map<std::pair<std::string, int>, Fault> faultsByCall_;
  std::map<uint64_t, Fault> faultsBySeq_;
  std::map<std::pair<std::string, int>, std::function<void()>> actions_;
  std::map<uintptr_t, HandleInfo> handles_;
  uintptr_t nextHandle_ = 0x100;
  std::vector<PHANDLER_ROUTINE> ctrlHandlers_;
  // Status queries the service has seen in its current pending state.
  int servicePendingQueries_ = 0;
  // The clock as the last call found it, and the calls since it last moved.
  DWORD stillTicks_ = 0;
  uint64_t stillCalls_ = 0;
};

// The machine of the current test. Reset() gives a fresh one.
Machine& M();
void Reset();

// The embedded image, as the build put it into this binary.
const uint8_t* EmbeddedImage();
DWORD EmbeddedImageLength();

uint32_t Crc32(const void* data, size_t length);

// Console output goes to M().output (and the log) while capture is on, else straight through.
void SetCapture(bool on);

}  // namespace sim
