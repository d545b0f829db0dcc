// scanfw-capture: a USB capture of a real update (usbmon or USBPcap, pcap or pcapng) read back
// as one scenario file. The pieces, in the order a capture passes through them:
//   ReadCapture   the file's packets, each USB header read into a UsbPacket
//   PairTransfers submissions joined with their completions into Transfers
//   ChooseDevice  the scanner among the devices of the capture
//   ReadUpdate    the scanner's conversation read as one update (replies, faults, image)
//   ReadConsole   the console text of the same run
//   WriteScenario the scenario file
// Anything that cannot be read as one whole update throws Refusal with its one-line reason.
#ifndef SCANFW_TOOLS_CAPTURE_CAPTURE_H
#define SCANFW_TOOLS_CAPTURE_CAPTURE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace capture {

struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The link types real tools write for USB (https://www.tcpdump.org/linktypes.html).
constexpr int kLinkUsbLinux = 189;          // usbmon, 48-byte header
constexpr int kLinkUsbLinuxMmapped = 220;   // usbmon, 64-byte header
constexpr int kLinkUsbPcap = 249;           // USBPcap, headerLen bytes (27 at least)

enum class TransferType { kIsochronous = 0, kInterrupt = 1, kControl = 2, kBulk = 3, kOther };

// One packet's USB header, as either family writes it.
struct UsbPacket {
  size_t number = 0;           // 1-based, as Wireshark numbers packets
  int64_t timeUs = 0;          // the record's time stamp, in microseconds
  bool submission = false;     // usbmon 'S'; USBPcap FDO -> PDO
  bool submitError = false;    // usbmon 'E': the submission itself failed
  uint64_t id = 0;             // usbmon URB id; USBPcap IRP id
  unsigned bus = 0;
  unsigned address = 0;
  uint8_t endpoint = 0;        // with 0x80 for IN
  TransferType type = TransferType::kOther;
  int64_t status = 0;          // usbmon: -errno; USBPcap: the USBD_STATUS (as unsigned 32 bits)
  uint32_t length = 0;         // usbmon urb_len: asked on a submission, moved on a completion;
                               // USBPcap dataLength
  uint32_t dataLength = 0;     // the bytes of data the record says it carries
  std::vector<uint8_t> data;   // those of them the file holds (a snapshot length cuts it)
  std::optional<std::vector<uint8_t>> setup;  // a control transfer's 8 setup bytes, if given
  bool in() const { return (endpoint & 0x80) != 0; }
};

// What a completion's status means for the update.
enum class Outcome { kOk, kCancelled, kOverflow, kFailed };
struct StatusMeaning {
  Outcome outcome;
  std::string name;  // EOVERFLOW, USBD_STATUS_CANCELED, ...
  // A failed transfer's kind as a scenario's fault mode: zero (an I/O error), stall or nodev.
  std::string mode = "zero";
};
// The one table of statuses: usbmon's -errno values (usbmonFamily) or USBPcap's USBD_STATUS.
StatusMeaning MeaningOf(bool usbmonFamily, int64_t status);

struct Transfer {
  size_t submittedAt = 0, completedAt = 0;  // packet numbers
  int64_t submittedUs = 0, completedUs = 0;  // their time stamps
  unsigned bus = 0, address = 0;
  uint8_t endpoint = 0;
  TransferType type = TransferType::kOther;
  uint32_t asked = 0;   // bytes the program asked to move
  uint32_t moved = 0;   // bytes the completion says moved
  StatusMeaning status{Outcome::kOk, "0"};
  std::vector<uint8_t> data;  // OUT: the submission's data; IN: the completion's; as held
  std::optional<std::vector<uint8_t>> setup;
  bool in() const { return (endpoint & 0x80) != 0; }
};

struct DeviceKey {
  unsigned bus = 0, address = 0;
  bool operator<(const DeviceKey& o) const {
    return bus != o.bus ? bus < o.bus : address < o.address;
  }
  bool operator==(const DeviceKey& o) const { return bus == o.bus && address == o.address; }
};
std::string Describe(const DeviceKey& d);  // "bus 1 address 5"

// Packets without a partner, kept per device: only the scanner's make a capture unreadable.
struct Loose {
  DeviceKey device;
  size_t packet;
  TransferType type;
  bool submission;  // a submission without its completion, or else a completion without its
                    // submission
  size_t completedBefore = 0;  // for a completion: the packet that already completed its transfer
};

struct Capture {
  int linkType = 0;
  std::vector<UsbPacket> packets;
};
struct Paired {
  std::vector<Transfer> transfers;  // in the order of their submissions
  std::vector<Loose> loose;
  bool usbmon = true;  // the family of the link type: usbmon (Linux) or USBPcap (Windows)
};

// Reads a pcap or pcapng file; `name` names it in refusals.
Capture ReadCapture(const std::string& path);
// The same from an open stream (tests read captures from memory).
Capture ReadCaptureStream(FILE* f, const std::string& name);
// One packet's USB header; throws Refusal when the record is shorter than its header says.
UsbPacket ReadPacket(int linkType, const uint8_t* bytes, size_t caplen, size_t number);
Paired PairTransfers(const Capture& c);

struct DeviceChoice {
  DeviceKey device;
  std::optional<std::pair<uint16_t, uint16_t>> ids;  // from its device descriptor, if captured
};
struct Selector {
  std::optional<DeviceKey> device;                    // --device BUS:ADDR
  std::optional<std::pair<uint16_t, uint16_t>> ids;   // --ids VVVV:PPPP
};
// Ids of every device whose device descriptor the capture holds.
std::map<DeviceKey, std::pair<uint16_t, uint16_t>> DescriptorIds(const Paired& p);
DeviceChoice ChooseDevice(const Paired& p, const Selector& s);

// The scanner's conversation read as one update.
struct Fault {
  std::string op;     // write, read, wait
  uint32_t k = 0;     // the write's, the read's or (wait) the transfer's number in the run
  std::string mode;   // zero, short, overflow, timeout
  uint32_t count = 0; // short N
  std::string Line() const;  // "fault read 4 overflow"
};
struct ImagePiece {
  uint32_t offset = 0;
  std::vector<uint8_t> held;  // the bytes of the piece the capture holds, from its start
};
// How the run ends. The program's last exchange shows its end when the program sends nothing
// after it (a failed transfer, a burn state that ends the poll, a bound reached); any other last
// exchange is one the program goes on from, unless it failed inside the program, which only the
// console text can tell.
struct RunEnd {
  bool shown = false;
  std::string what;                   // what came last: "the reply 7 to a ProgressQuery"
  size_t packet = 0;                  // the run's last packet
  std::vector<std::string> messages;  // the catalogue keys the program can end the run with there
};

struct Update {
  std::vector<uint16_t> ready, progress;
  std::optional<uint16_t> writeReply;
  std::vector<Fault> faults;
  std::vector<std::vector<std::string>> transcript;  // words, one line per command
  std::vector<std::string> notes;  // what the converter had to assume, for standard error
  bool announced = false;
  uint32_t announcedLength = 0;
  uint32_t received = 0;  // bytes of the image the transfers moved
  uint32_t held = 0;      // bytes of the image the capture holds
  std::vector<ImagePiece> pieces;
  RunEnd end;
};
// The run-th run of the scanner's conversation (from 1); without `run`, a capture that holds
// more than one run is refused.
Update ReadUpdate(const Paired& p, const DeviceKey& scanner,
                  std::optional<unsigned> run = std::nullopt);

// Compares the held bytes of the image with a file: one line for standard error.
std::string CompareImage(const Update& u, const std::vector<uint8_t>& file);

// The console text of the run as saved (CR LF or LF, Big5 or UTF-8), as UTF-8 with LF.
struct Console {
  std::string text;
  std::string encoding;  // "UTF-8" or "Big5"
  uint16_t language = 0x0409;
  std::string lastMessage;  // the catalogue key of the last message that ends a run, if any
};
Console ReadConsole(const std::string& bytes);
// A catalogue message's English text, its line end left off: "Burning firmware done!!".
std::string MessageText(const std::string& key);

// Throws Refusal unless the run ends where the capture stops: shown there by the capture, or,
// where the capture cannot show it, by the console's last message; a console given must agree
// with the capture in every case.
void CheckEnd(const Update& u, const std::optional<Console>& console);

struct ScenarioOptions {
  std::string name;
  std::vector<std::string> worlds;  // empty: every world the directives allow
  std::optional<Console> console;
};
std::string WriteScenario(const Update& u, const ScenarioOptions& o);
// The worlds a file of these fault lines (and the rest of what the converter writes) may name:
// sim, wine and linux less those that refuse one of its directives (tests/scenarios/worlds.tsv).
std::vector<std::string> DefaultWorlds(const Update& u);
// Every world the worlds table has a column for.
std::vector<std::string> KnownWorlds();
// Throws Refusal when the scenario reader would refuse the text, with its reason: what the
// converter writes must be a file every world it names can run.
void CheckScenario(const std::string& text);

}  // namespace capture

#endif
