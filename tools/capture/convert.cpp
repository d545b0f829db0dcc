// The scanner among the capture's devices, and its conversation read as one update.
#include <algorithm>
#include <set>

#include "capture.h"
#include "device/commands.h"
#include "run/update_sequence.h"
#include "scanner/protocol.h"
#include "usb/usb_rules.h"

namespace capture {
namespace {

enum class Command { kNone, kReady, kFirmwareWrite, kProgress, kUnknown };

std::vector<uint8_t> Block(unsigned char code, unsigned char selector, unsigned argument,
                           unsigned long length) {
  std::vector<uint8_t> b(SCANNER_COMMAND_LENGTH);
  scanner_command_block(b.data(), code, selector, argument, length);
  return b;
}

// Which command 16 written bytes are; `length` gets FirmwareWrite's announcement.
Command Recognise(const std::vector<uint8_t>& d, uint32_t* length) {
  if (d.size() < SCANNER_COMMAND_LENGTH) return Command::kUnknown;
  const std::vector<uint8_t> b(d.begin(), d.begin() + SCANNER_COMMAND_LENGTH);
  if (b == Block(SCANNER_CODE_STATUS, SCANNER_SELECTOR_READY, 0, 0)) return Command::kReady;
  if (b == Block(SCANNER_CODE_STATUS, SCANNER_SELECTOR_PROGRESS, 0, 0)) return Command::kProgress;
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(b[SCANNER_LENGTH_OFFSET + i]) << (8 * i);
  if (b == Block(SCANNER_CODE_FIRMWARE_WRITE, SCANNER_SELECTOR_PROGRESS,
                 SCANNER_FIRMWARE_WRITE_ARGUMENT, n)) {
    *length = n;
    return Command::kFirmwareWrite;
  }
  return Command::kUnknown;
}

const char* Word(Command c) {
  switch (c) {
    case Command::kReady: return "ReadyQuery";
    case Command::kFirmwareWrite: return "FirmwareWrite";
    case Command::kProgress: return "ProgressQuery";
    default: return "unknown";
  }
}

std::string Hex4(uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04x", v);
  return b;
}

std::string At(const Transfer& t) { return "packet " + std::to_string(t.submittedAt); }

bool IsScannerBulk(const Transfer& t, const DeviceKey& d) {
  return t.bus == d.bus && t.address == d.address && t.type == TransferType::kBulk;
}

}  // namespace

std::string Fault::Line() const {
  std::string s = "fault " + op + " " + std::to_string(k) + " " + mode;
  if (mode == "short") s += " " + std::to_string(count);
  return s;
}

std::map<DeviceKey, std::pair<uint16_t, uint16_t>> DescriptorIds(const Paired& p) {
  std::map<DeviceKey, std::pair<uint16_t, uint16_t>> ids;
  for (const Transfer& t : p.transfers) {
    if (t.type != TransferType::kControl || t.endpoint != 0x80) continue;
    if (t.status.outcome != Outcome::kOk || t.data.size() < 12) continue;
    // A GET_DESCRIPTOR (6) of the device descriptor (type 1), when the setup was captured; its
    // answer names its own type in any case.
    if (t.setup && ((*t.setup)[1] != 6 || (*t.setup)[3] != 1)) continue;
    if (t.data[1] != 1) continue;
    ids[{t.bus, t.address}] = {static_cast<uint16_t>(t.data[8] | t.data[9] << 8),
                               static_cast<uint16_t>(t.data[10] | t.data[11] << 8)};
  }
  return ids;
}

DeviceChoice ChooseDevice(const Paired& p, const Selector& s) {
  const auto ids = DescriptorIds(p);
  auto choice = [&](const DeviceKey& d) {
    DeviceChoice c{d, std::nullopt};
    auto it = ids.find(d);
    if (it != ids.end()) c.ids = it->second;
    return c;
  };
  auto two = [](const std::vector<DeviceKey>& v) {
    return Describe(v[0]) + " and " + Describe(v[1]);
  };
  if (s.device) {
    for (const Transfer& t : p.transfers)
      if (t.bus == s.device->bus && t.address == s.device->address) return choice(*s.device);
    throw Refusal("no transfer of " + Describe(*s.device) + " in the capture");
  }
  if (s.ids) {
    std::vector<DeviceKey> found;
    for (const auto& [d, vp] : ids)
      if (vp == *s.ids) found.push_back(d);
    const std::string name = Hex4(s.ids->first) + ":" + Hex4(s.ids->second);
    if (found.empty())
      throw Refusal("no device descriptor with the ids " + name + " in the capture");
    if (found.size() > 1) throw Refusal("two devices have the ids " + name + ": " + two(found));
    return choice(found[0]);
  }
  // The devices whose bulk OUT traffic holds a command block of the scanner's protocol.
  std::set<DeviceKey> speakers;
  for (const Transfer& t : p.transfers) {
    uint32_t n = 0;
    if (t.type == TransferType::kBulk && !t.in() && t.asked == SCANNER_COMMAND_LENGTH &&
        Recognise(t.data, &n) != Command::kUnknown)
      speakers.insert({t.bus, t.address});
  }
  if (speakers.empty())
    throw Refusal("no device in the capture sends the scanner's commands "
                  "(name it with --device BUS:ADDR or --ids VVVV:PPPP)");
  if (speakers.size() > 1)
    throw Refusal("two candidate devices send the scanner's commands: " +
                  two({speakers.begin(), speakers.end()}) +
                  " (name one with --device BUS:ADDR)");
  return choice(*speakers.begin());
}

namespace {

// The steps of the update, each with the message the program ends the run with when one of its
// exchanges fails (src/core/run/update_sequence.cpp).
enum class Step { kReady, kWrite, kImage, kProgress };

std::string FailureMessage(Step s) {
  switch (s) {
    case Step::kReady:
      return "12";
    case Step::kWrite:
      return "15";
    case Step::kImage:
      return "16";
    case Step::kProgress:
      return "20";
  }
  return "";
}

Step StepOf(Command c) {
  return c == Command::kReady           ? Step::kReady
         : c == Command::kFirmwareWrite ? Step::kWrite
                                        : Step::kProgress;
}

// The packet times come from the machine's clock, the program's bounds from its tick counter,
// which moves in steps of about 16 ms on Windows: a bound is taken as reached that much early.
constexpr int64_t kTickToleranceMs = 16;

// How long the Linux program lets each transfer of a step take before libusb cancels it
// (src/platform/linux/usb/usb_rules.h). The Windows program sets no bound on a transfer of its
// own: a cancel there says nothing of the run's end by itself.
int64_t CancelBoundMs(Step s, bool in) {
  if (s == Step::kImage) return lnx::kImagePieceTimeoutMs;
  return in ? lnx::kReplyTransferTimeoutMs : lnx::kCommandTransferTimeoutMs;
}

int64_t Ms(int64_t us) { return us / 1000; }

bool IsFinished(uint16_t state) { return state == kStateReady || state == kStateReadyToo; }

// One run of the scanner's conversation, fed its transfers in turn.
class RunReader {
 public:
  explicit RunReader(bool usbmon) : usbmon_(usbmon) {}

  bool Ended() const { return u_.end.shown; }

  // The rest of an image transfer in pieces that a failed or timed-out piece cut off: its URBs
  // were submitted together and end cancelled, and belong to the run that piece ended.
  bool RestOfImage(const Transfer& t, bool command) const {
    return !t.in() && imageFaulted_ && !command && imageAsked_ + t.asked <= u_.announcedLength;
  }

  void Feed(const Transfer& t, bool command);
  Update Finish();

 private:
  void NewLine() {
    u_.transcript.emplace_back();
    line_ = &u_.transcript.back();
  }
  void Word(const std::string& w) {
    if (!line_) NewLine();
    line_->push_back(w);
  }
  void AddFault(const std::string& op, uint32_t k, const std::string& mode, uint32_t n = 0) {
    u_.faults.push_back({op, k, mode, n});
    // A wait is the program's: the scanner's log has no word for it.
    if (op != "wait") {
      std::string w = "fault:" + op + ":" + std::to_string(k) + ":" + mode;
      if (mode == "short") w += ":" + std::to_string(n);
      Word(w);
    }
  }
  // What the run's last transfer so far says of its end.
  void EndsHere(const Transfer& t, bool shown, const std::string& what,
                std::vector<std::string> messages) {
    u_.end = {shown, what, t.completedAt, std::move(messages)};
  }
  // A transfer that did not move what it was asked: the program's step fails there, unless it
  // was cancelled sooner than the program's own bound (or by a program without one).
  void FailedHere(const Transfer& t, Step s, const std::string& what) {
    const Outcome o = t.status.outcome;
    std::string said = o == Outcome::kOk
                           ? what + ", short: " + std::to_string(t.moved) + " of " +
                                 std::to_string(t.asked ? t.asked : SCANNER_REPLY_LENGTH) + " bytes"
                           : what + ", failed: " + t.status.name;
    bool shown = true;
    if (o == Outcome::kCancelled) {
      const int64_t took = Ms(t.completedUs - t.submittedUs), bound = CancelBoundMs(s, t.in());
      shown = usbmon_ && took >= bound - kTickToleranceMs;
      said = what + " cancelled after " + std::to_string(took) + " ms" +
             (shown     ? ""
              : usbmon_ ? ", short of the program's bound of " + std::to_string(bound) + " ms"
                        : ", which the Windows program sets no bound for");
    }
    EndsHere(t, shown, said, {FailureMessage(s)});
  }
  void FeedImage(const Transfer& t);
  void EndImage(const Transfer& t);
  void FeedCommand(const Transfer& t);
  void FeedReply(const Transfer& t);

  bool usbmon_;
  Update u_;
  uint32_t writes_ = 0, reads_ = 0, transfers_ = 0;
  Command last_ = Command::kNone;  // the command whose reply is due
  bool anyCommand_ = false, firmwareWrite_ = false;
  // The image: expected after a whole FirmwareWrite; begun; ended (by its last byte or a fault).
  bool imageExpected_ = false, inImage_ = false, imageEnded_ = false, imageFaulted_ = false;
  uint32_t imageAsked_ = 0;
  uint32_t imageWrite_ = 0, imageTransfer_ = 0;
  // When the first ReadyQuery and the first ProgressQuery were submitted: the program reads its
  // clock for each bound just before them.
  std::optional<int64_t> readyStartUs_, pollStartUs_;
  std::vector<std::string>* line_ = nullptr;
};

void RunReader::EndImage(const Transfer& t) {
  imageEnded_ = true;
  const Outcome o = t.status.outcome;
  if (o == Outcome::kOk && t.moved >= t.asked && imageAsked_ == u_.announcedLength) {
    Word("data:image");
    // The settle pause and the burn poll follow, unless the program failed the transfer itself.
    EndsHere(t, false, "the image's last byte", {"16", "20"});
    return;
  }
  imageFaulted_ = true;
  if (o == Outcome::kOk) {
    AddFault("write", imageWrite_, "short", u_.received);
    if (u_.received) Word("data:" + std::to_string(u_.received));
  } else if (o == Outcome::kCancelled) {
    AddFault("wait", imageTransfer_, "timeout");
    // A world replaying the time-out lets the scanner take the whole image.
    Word("data:image");
  } else {
    AddFault("write", imageWrite_, t.status.mode);
  }
  FailedHere(t, Step::kImage, "a piece of the image");
}

void RunReader::FeedImage(const Transfer& t) {
  if (!inImage_) {
    inImage_ = true;
    imageWrite_ = ++writes_;
    imageTransfer_ = ++transfers_;
  }
  imageAsked_ += t.asked;
  if (imageAsked_ > u_.announcedLength)
    throw Refusal(At(t) + ": the image's transfers ask for " + std::to_string(imageAsked_) +
                  " bytes, more than the " + std::to_string(u_.announcedLength) +
                  " FirmwareWrite announced");
  const uint32_t offset = u_.received;
  u_.received += std::min(t.moved, t.asked);
  u_.held += static_cast<uint32_t>(std::min<size_t>(t.data.size(), t.asked));
  u_.pieces.push_back({offset, t.data});
  if (t.status.outcome != Outcome::kOk || t.moved < t.asked || imageAsked_ == u_.announcedLength)
    EndImage(t);
  else
    EndsHere(t, false, "a piece of the image", {"16"});
}

void RunReader::FeedCommand(const Transfer& t) {
  const uint32_t transfer = ++transfers_;
  const uint32_t k = ++writes_;
  uint32_t length = 0;
  const Command c =
      t.asked == SCANNER_COMMAND_LENGTH ? Recognise(t.data, &length) : Command::kUnknown;
  if (c == Command::kUnknown) {
    if (!firmwareWrite_ && t.asked != SCANNER_COMMAND_LENGTH)
      throw Refusal(At(t) + ": a bulk OUT transfer of " + std::to_string(t.asked) +
                    " bytes with no FirmwareWrite before it: the capture starts after the "
                    "image was announced");
    if (t.asked == SCANNER_COMMAND_LENGTH && t.data.size() < SCANNER_COMMAND_LENGTH)
      throw Refusal(At(t) + ": only " + std::to_string(t.data.size()) +
                    " of the command's 16 bytes are in the capture");
    throw Refusal(At(t) + ": a bulk OUT transfer of " + std::to_string(t.asked) +
                  " bytes that is none of the scanner's commands");
  }
  if (!anyCommand_ && c != Command::kReady)
    throw Refusal(At(t) + ": the first command is " + capture::Word(c) +
                  ", not a ReadyQuery: the capture starts after the update began" +
                  (c == Command::kFirmwareWrite ? "" : " (after the image was announced)"));
  if (c == Command::kReady && firmwareWrite_)
    throw Refusal(At(t) + ": a ReadyQuery after the FirmwareWrite: a second update");
  if (c == Command::kFirmwareWrite && firmwareWrite_)
    throw Refusal(At(t) + ": a second FirmwareWrite");
  if (c == Command::kProgress && !firmwareWrite_)
    throw Refusal(At(t) + ": a ProgressQuery before any FirmwareWrite");
  anyCommand_ = true;
  if (c == Command::kReady && !readyStartUs_) readyStartUs_ = t.submittedUs;
  if (c == Command::kProgress && !pollStartUs_) pollStartUs_ = t.submittedUs;
  last_ = Command::kNone;
  const Outcome o = t.status.outcome;
  const std::string what = std::string("the ") + capture::Word(c) + " command";
  NewLine();
  if (o == Outcome::kOk && t.moved >= t.asked) {
    Word(capture::Word(c));
    last_ = c;
    // Its reply is read next, unless the program failed the write itself.
    EndsHere(t, false, what, {FailureMessage(StepOf(c))});
  } else {
    if (o == Outcome::kOk) {
      AddFault("write", k, "short", t.moved);
      Word("partial");
    } else if (o == Outcome::kCancelled) {
      AddFault("wait", transfer, "timeout");
      // A world replaying the time-out lets the scanner take the command.
      Word(capture::Word(c));
    } else {
      AddFault("write", k, t.status.mode);
    }
    FailedHere(t, StepOf(c), what);
  }
  if (c == Command::kFirmwareWrite) {
    firmwareWrite_ = true;
    u_.announced = true;
    u_.announcedLength = length;
    if (length == 0) throw Refusal(At(t) + ": FirmwareWrite announces an empty image");
    imageExpected_ = last_ == Command::kFirmwareWrite;
  }
}

void RunReader::FeedReply(const Transfer& t) {
  const uint32_t transfer = ++transfers_;
  const uint32_t k = ++reads_;
  if (last_ == Command::kNone) {
    if (!anyCommand_)
      throw Refusal(At(t) +
                    ": a reply with no command before it: the capture starts after "
                    "the update began");
    throw Refusal(At(t) + ": a reply with no command before it");
  }
  const Command of = last_;
  last_ = Command::kNone;
  const std::string to = std::string(" to a ") + capture::Word(of);
  // USBPcap gives no length for an IN transfer's buffer; the program asks for a whole reply.
  const uint32_t asked = t.asked ? t.asked : SCANNER_REPLY_LENGTH;
  const Outcome o = t.status.outcome;
  if (o == Outcome::kOverflow || o == Outcome::kFailed) {
    AddFault("read", k, o == Outcome::kOverflow ? "overflow" : t.status.mode);
    FailedHere(t, StepOf(of), "the reply" + to);
    return;
  }
  if (o == Outcome::kCancelled) AddFault("wait", transfer, "timeout");
  if (o == Outcome::kOk && t.moved < asked) AddFault("read", k, "short", t.moved);
  std::vector<uint16_t>* list = of == Command::kReady      ? &u_.ready
                                : of == Command::kProgress ? &u_.progress
                                                           : nullptr;
  uint16_t state = 0;
  const bool stateHeld = o == Outcome::kOk && t.moved >= SCANNER_STATE_OFFSET + 2 &&
                         t.data.size() >= SCANNER_STATE_OFFSET + 2;
  if (stateHeld) {
    state =
        static_cast<uint16_t>(t.data[SCANNER_STATE_OFFSET] | t.data[SCANNER_STATE_OFFSET + 1] << 8);
  } else if (o == Outcome::kOk && t.moved >= asked) {
    throw Refusal(At(t) + ": the reply's state is not in the capture (" +
                  std::to_string(t.data.size()) + " bytes held)");
  } else {
    // The program never reads the state of a reply cut short or timed out; the scenario still
    // needs one for the scanner to give. Take what its list would give next.
    if (list)
      state = !list->empty()
                  ? list->back()
                  : (of == Command::kReady ? SCANNER_STATE_READY_TOO : SCANNER_STATE_READY);
    else
      state = SCANNER_STATE_READY;
    u_.notes.push_back("reply " + std::to_string(k) + " (" + At(t) + ") holds no state; taken as " +
                       std::to_string(state));
  }
  if (list)
    list->push_back(state);
  else
    u_.writeReply = state;
  Word("reply:" + std::to_string(state));
  if (o != Outcome::kOk || t.moved < asked) {
    FailedHere(t, StepOf(of), "the reply" + to);
    return;
  }
  const std::string what = "the reply " + std::to_string(state) + to;
  if (of == Command::kFirmwareWrite) {
    // The image follows: a failure to hand it over may leave nothing on the bus.
    EndsHere(t, false, what, {"15", "16"});
  } else if (of == Command::kReady && IsFinished(state)) {
    EndsHere(t, false, what, {"12", "15"});
  } else if (of == Command::kReady) {
    // The program checks its bound after the pause that follows each busy reply.
    const int64_t since = Ms(t.completedUs - *readyStartUs_);
    const bool bound = since + static_cast<int64_t>(kBusyPauseMs) >=
                       static_cast<int64_t>(kReadyWaitMs) - kTickToleranceMs;
    EndsHere(t, bound, what + ", " + std::to_string(since) + " ms after the first ReadyQuery",
             {"13", "12"});
  } else if (IsFinished(state)) {
    EndsHere(t, true, what, {"19", "20"});
  } else if (state == kStateBusyOrBurning) {
    const int64_t since = Ms(t.completedUs - *pollStartUs_);
    const bool bound = since >= static_cast<int64_t>(kProgressPollMs) - kTickToleranceMs;
    EndsHere(t, bound, what + ", " + std::to_string(since) + " ms after the first ProgressQuery",
             {"20"});
  } else {
    EndsHere(t, true, what, {"20"});
  }
}

void RunReader::Feed(const Transfer& t, bool command) {
  if (!t.in() && imageExpected_ && !imageEnded_ && !command) {
    FeedImage(t);
    return;
  }
  if (RestOfImage(t, command)) {
    imageAsked_ += t.asked;
    return;
  }
  if (imageExpected_ && !imageEnded_ && (command || inImage_))
    throw Refusal(At(t) + ": the image ended after " + std::to_string(imageAsked_) + " of the " +
                  std::to_string(u_.announcedLength) + " bytes FirmwareWrite announced");
  if (t.in())
    FeedReply(t);
  else
    FeedCommand(t);
}

Update RunReader::Finish() {
  if (inImage_ && !imageEnded_)
    throw Refusal("the image ended after " + std::to_string(imageAsked_) + " of the " +
                  std::to_string(u_.announcedLength) + " bytes FirmwareWrite announced");
  if (!anyCommand_) throw Refusal("no command of the scanner in the capture");
  return u_;
}

std::string WhatTransfer(const Transfer& t) {
  uint32_t ignored = 0;
  const Command c = !t.in() && t.asked == SCANNER_COMMAND_LENGTH ? Recognise(t.data, &ignored)
                                                                 : Command::kUnknown;
  if (c != Command::kUnknown) return std::string("a ") + capture::Word(c);
  return std::string("a bulk ") + (t.in() ? "IN" : "OUT") + " transfer";
}

}  // namespace

Update ReadUpdate(const Paired& p, const DeviceKey& scanner, std::optional<unsigned> run) {
  size_t lastCompletion = 0;
  for (const Transfer& t : p.transfers)
    if (IsScannerBulk(t, scanner)) lastCompletion = std::max(lastCompletion, t.completedAt);
  for (const Loose& l : p.loose) {
    if (!(l.device == scanner) || l.type != TransferType::kBulk) continue;
    const std::string at = "packet " + std::to_string(l.packet) + ": ";
    // After the scanner's last completion, a transfer still under way: the recording stopped.
    if (l.submission && l.packet > lastCompletion)
      throw Refusal("the capture stops during the transfer submitted at packet " +
                    std::to_string(l.packet) +
                    ", before its completion: the recording must go on until the program has "
                    "printed its last message");
    if (l.submission)
      throw Refusal(at + "a submission of " + Describe(scanner) +
                    " without its completion (a packet lost?)");
    if (l.completedBefore)
      throw Refusal(at + "a second completion of the transfer packet " +
                    std::to_string(l.completedBefore) + " completed: a duplicated packet");
    throw Refusal(at + "a completion of " + Describe(scanner) +
                  " without its submission: the capture starts in the middle of a transfer");
  }
  const unsigned wanted = run.value_or(1);
  unsigned index = 1;
  RunReader reader(p.usbmon);
  for (const Transfer& t : p.transfers) {
    if (!IsScannerBulk(t, scanner)) continue;
    uint32_t ignored = 0;
    const bool command = !t.in() && t.asked == SCANNER_COMMAND_LENGTH &&
                         Recognise(t.data, &ignored) != Command::kUnknown;
    if (reader.Ended() && !reader.RestOfImage(t, command)) {
      if (index == wanted) {
        if (run) break;
        const Update done = reader.Finish();
        throw Refusal(At(t) + ": " + WhatTransfer(t) + " after the run ended at packet " +
                      std::to_string(done.end.packet) + " (" + done.end.what +
                      "): the capture holds another run (convert one with --run 1, --run 2, "
                      "...)");
      }
      ++index;
      reader = RunReader(p.usbmon);
    }
    reader.Feed(t, command);
  }
  if (index < wanted)
    throw Refusal("no run " + std::to_string(wanted) + ": the capture holds " +
                  std::to_string(index) + (index == 1 ? " run" : " runs"));
  return reader.Finish();
}

void CheckEnd(const Update& u, const std::optional<Console>& console) {
  const RunEnd& e = u.end;
  const std::string stops =
      "the capture stops at packet " + std::to_string(e.packet) + ", after " + e.what;
  const std::string goOn =
      ": the recording must go on until the program has printed its last message";
  auto named = [](const std::string& key) {
    return "message " + key + " (\"" + MessageText(key) + "\")";
  };
  if (!console) {
    if (e.shown) return;
    throw Refusal(stops +
                  ", where the program goes on or failed inside (a --console whose "
                  "last message ends the run there would tell)" +
                  goOn);
  }
  const std::string& last = console->lastMessage;
  if (last.empty())
    throw Refusal(stops + ", and the console text holds none of the messages that end a run" +
                  goOn);
  if (std::find(e.messages.begin(), e.messages.end(), last) != e.messages.end()) return;
  std::string could;
  for (const std::string& m : e.messages) could += (could.empty() ? "" : " or ") + named(m);
  if (e.shown)
    throw Refusal("the run ends at packet " + std::to_string(e.packet) + " with " + e.what +
                  ", after which the program prints " + could +
                  " last, but the console's last "
                  "message is " +
                  named(last) + ": the console text is not of this run");
  throw Refusal(stops + ", where the program could end only with " + could +
                ", but the console's last message is " + named(last) + goOn);
}

std::string CompareImage(const Update& u, const std::vector<uint8_t>& file) {
  const uint32_t n = u.announcedLength;
  const std::string fileSize =
      file.size() == n ? "" : "; the file has " + std::to_string(file.size()) + " bytes";
  for (const ImagePiece& piece : u.pieces) {
    for (size_t i = 0; i < piece.held.size(); ++i) {
      const size_t at = piece.offset + i;
      if (at >= file.size() || file[at] != piece.held[i])
        return "image check: differs from the file first at byte " + std::to_string(at) +
               fileSize;
    }
  }
  if (u.held == n && u.received == n && file.size() == n)
    return "image check: whole: all " + std::to_string(n) + " bytes held and equal to the file";
  return "image check: only " + std::to_string(u.held) + " of the " + std::to_string(n) +
         " bytes could be compared, and they equal the file" + fileSize;
}

}  // namespace capture
