// The scanner among the capture's devices, and its conversation read as one update.
#include <algorithm>
#include <set>

#include "capture.h"
#include "scanner/protocol.h"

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

Update ReadUpdate(const Paired& p, const DeviceKey& scanner) {
  for (const Loose& l : p.loose) {
    if (!(l.device == scanner) || l.type != TransferType::kBulk) continue;
    if (l.submission)
      throw Refusal("packet " + std::to_string(l.packet) + ": a submission of " +
                    Describe(scanner) + " without its completion (a packet lost?)");
    throw Refusal("packet " + std::to_string(l.packet) + ": a completion of " +
                  Describe(scanner) +
                  " without its submission: the capture starts in the middle of a transfer");
  }

  Update u;
  uint32_t writes = 0, reads = 0, transfers = 0;
  Command last = Command::kNone;  // the command whose reply is due
  bool anyCommand = false, firmwareWrite = false;
  // The image: expected after a whole FirmwareWrite; begun; ended (by its last byte or a fault).
  bool imageExpected = false, inImage = false, imageEnded = false, imageFaulted = false;
  uint32_t imageAsked = 0;
  uint32_t imageWrite = 0, imageTransfer = 0;
  std::vector<std::string>* line = nullptr;
  auto newLine = [&]() {
    u.transcript.emplace_back();
    line = &u.transcript.back();
  };
  auto word = [&](const std::string& w) {
    if (!line) newLine();
    line->push_back(w);
  };
  auto fault = [&](const std::string& op, uint32_t k, const std::string& mode, uint32_t n = 0) {
    u.faults.push_back({op, k, mode, n});
    // A wait is the program's: the scanner's log has no word for it.
    if (op != "wait") {
      std::string w = "fault:" + op + ":" + std::to_string(k) + ":" + mode;
      if (mode == "short") w += ":" + std::to_string(n);
      word(w);
    }
  };

  auto endImage = [&](const Transfer& t) {
    imageEnded = true;
    const Outcome o = t.status.outcome;
    if (o == Outcome::kOk && t.moved >= t.asked && imageAsked == u.announcedLength) {
      word("data:image");
      return;
    }
    imageFaulted = true;
    if (o == Outcome::kOk) {
      fault("write", imageWrite, "short", u.received);
      if (u.received) word("data:" + std::to_string(u.received));
    } else if (o == Outcome::kCancelled) {
      fault("wait", imageTransfer, "timeout");
      // A world replaying the time-out lets the scanner take the whole image.
      word("data:image");
    } else {
      fault("write", imageWrite, t.status.mode);
    }
  };

  for (const Transfer& t : p.transfers) {
    if (!IsScannerBulk(t, scanner)) continue;
    uint32_t ignored = 0;
    const bool command =
        !t.in() && t.asked == SCANNER_COMMAND_LENGTH && Recognise(t.data, &ignored) != Command::kUnknown;
    if (!t.in() && imageExpected && !imageEnded && !command) {
      if (!inImage) {
        inImage = true;
        imageWrite = ++writes;
        imageTransfer = ++transfers;
      }
      imageAsked += t.asked;
      if (imageAsked > u.announcedLength)
        throw Refusal(At(t) + ": the image's transfers ask for " + std::to_string(imageAsked) +
                      " bytes, more than the " + std::to_string(u.announcedLength) +
                      " FirmwareWrite announced");
      const uint32_t offset = u.received;
      u.received += std::min(t.moved, t.asked);
      u.held += static_cast<uint32_t>(std::min<size_t>(t.data.size(), t.asked));
      u.pieces.push_back({offset, t.data});
      if (t.status.outcome != Outcome::kOk || t.moved < t.asked ||
          imageAsked == u.announcedLength)
        endImage(t);
      continue;
    }
    if (!t.in() && imageFaulted && imageAsked + t.asked <= u.announcedLength) {
      // The rest of a transfer in pieces that a failed or timed-out piece cut off: its URBs were
      // submitted together and end cancelled.
      imageAsked += t.asked;
      continue;
    }
    if (imageExpected && !imageEnded && (command || inImage))
      throw Refusal(At(t) + ": the image ended after " + std::to_string(imageAsked) +
                    " of the " + std::to_string(u.announcedLength) +
                    " bytes FirmwareWrite announced");
    const uint32_t transfer = ++transfers;
    if (!t.in()) {
      const uint32_t k = ++writes;
      uint32_t length = 0;
      const Command c = t.asked == SCANNER_COMMAND_LENGTH ? Recognise(t.data, &length)
                                                          : Command::kUnknown;
      if (c == Command::kUnknown) {
        if (!firmwareWrite && t.asked != SCANNER_COMMAND_LENGTH)
          throw Refusal(At(t) + ": a bulk OUT transfer of " + std::to_string(t.asked) +
                        " bytes with no FirmwareWrite before it: the capture starts after the "
                        "image was announced");
        if (t.asked == SCANNER_COMMAND_LENGTH && t.data.size() < SCANNER_COMMAND_LENGTH)
          throw Refusal(At(t) + ": only " + std::to_string(t.data.size()) +
                        " of the command's 16 bytes are in the capture");
        throw Refusal(At(t) + ": a bulk OUT transfer of " + std::to_string(t.asked) +
                      " bytes that is none of the scanner's commands");
      }
      if (!anyCommand && c != Command::kReady)
        throw Refusal(At(t) + ": the first command is " + Word(c) +
                      ", not a ReadyQuery: the capture starts after the update began" +
                      (c == Command::kFirmwareWrite ? "" : " (after the image was announced)"));
      if (c == Command::kReady && firmwareWrite)
        throw Refusal(At(t) + ": a ReadyQuery after the FirmwareWrite: a second update");
      if (c == Command::kFirmwareWrite && firmwareWrite)
        throw Refusal(At(t) + ": a second FirmwareWrite");
      if (c == Command::kProgress && !firmwareWrite)
        throw Refusal(At(t) + ": a ProgressQuery before any FirmwareWrite");
      anyCommand = true;
      last = Command::kNone;
      const Outcome o = t.status.outcome;
      newLine();
      if (o == Outcome::kOk && t.moved >= t.asked) {
        word(Word(c));
        last = c;
      } else if (o == Outcome::kOk) {
        fault("write", k, "short", t.moved);
        word("partial");
      } else if (o == Outcome::kCancelled) {
        fault("wait", transfer, "timeout");
        // A world replaying the time-out lets the scanner take the command.
        word(Word(c));
      } else {
        fault("write", k, t.status.mode);
      }
      if (c == Command::kFirmwareWrite) {
        firmwareWrite = true;
        u.announced = true;
        u.announcedLength = length;
        if (length == 0) throw Refusal(At(t) + ": FirmwareWrite announces an empty image");
        imageExpected = last == Command::kFirmwareWrite;
      }
      continue;
    }
    const uint32_t k = ++reads;
    if (last == Command::kNone) {
      if (!anyCommand)
        throw Refusal(At(t) + ": a reply with no command before it: the capture starts after "
                      "the update began");
      throw Refusal(At(t) + ": a reply with no command before it");
    }
    const Command of = last;
    last = Command::kNone;
    // USBPcap gives no length for an IN transfer's buffer; the program asks for a whole reply.
    const uint32_t asked = t.asked ? t.asked : SCANNER_REPLY_LENGTH;
    const Outcome o = t.status.outcome;
    if (o == Outcome::kOverflow) {
      fault("read", k, "overflow");
      continue;
    }
    if (o == Outcome::kFailed) {
      fault("read", k, t.status.mode);
      continue;
    }
    if (o == Outcome::kCancelled) fault("wait", transfer, "timeout");
    if (o == Outcome::kOk && t.moved < asked) fault("read", k, "short", t.moved);
    std::vector<uint16_t>* list =
        of == Command::kReady ? &u.ready : of == Command::kProgress ? &u.progress : nullptr;
    uint16_t state = 0;
    const bool stateHeld = o == Outcome::kOk && t.moved >= SCANNER_STATE_OFFSET + 2 &&
                           t.data.size() >= SCANNER_STATE_OFFSET + 2;
    if (stateHeld) {
      state = static_cast<uint16_t>(t.data[SCANNER_STATE_OFFSET] |
                                    t.data[SCANNER_STATE_OFFSET + 1] << 8);
    } else if (o == Outcome::kOk && t.moved >= asked) {
      throw Refusal(At(t) + ": the reply's state is not in the capture (" +
                    std::to_string(t.data.size()) + " bytes held)");
    } else {
      // The program never reads the state of a reply cut short or timed out; the scenario still
      // needs one for the scanner to give. Take what its list would give next.
      if (list)
        state = !list->empty() ? list->back()
                               : (of == Command::kReady ? SCANNER_STATE_READY_TOO
                                                        : SCANNER_STATE_READY);
      else
        state = SCANNER_STATE_READY;
      u.notes.push_back("reply " + std::to_string(k) + " (" + At(t) +
                        ") holds no state; taken as " + std::to_string(state));
    }
    if (list)
      list->push_back(state);
    else
      u.writeReply = state;
    word("reply:" + std::to_string(state));
  }
  if (inImage && !imageEnded)
    throw Refusal("the image ended after " + std::to_string(imageAsked) + " of the " +
                  std::to_string(u.announcedLength) + " bytes FirmwareWrite announced");
  if (!anyCommand) throw Refusal("no command of the scanner in the capture");
  return u;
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
