// A small writer of USB captures for the converter's tests: submissions and completions as the
// three link types lay them out, in a pcap or pcapng file. Only what the tests need: the full
// capture writer is the equipment's (scanfw_kit.capture).
#ifndef SCANFW_TOOLS_CAPTURE_TEST_BUILDER_H
#define SCANFW_TOOLS_CAPTURE_TEST_BUILDER_H

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "capture.h"
#include "scanner/protocol.h"

namespace capture_test {

using Bytes = std::vector<uint8_t>;

inline void Put(Bytes& b, uint64_t v, int n) {
  // Beyond 8 bytes, zeros.
  for (int i = 0; i < n; ++i) b.push_back(i < 8 ? static_cast<uint8_t>(v >> (8 * i)) : 0);
}

enum class Status { kOk, kCancelled, kFailed, kOverflow, kStall, kGone };

struct Builder {
  int link = capture::kLinkUsbLinuxMmapped;
  bool pcapng = false;
  uint32_t snaplen = 262144;
  uint32_t usbmonKeep = 0xFFFFFFFF;  // usbmon's cap on a packet's data (len_cap)
  size_t usbpcapExtra = 0;           // bytes a later USBPcap header adds to its 27
  unsigned bus = 1, address = 5;
  uint64_t nextId = 0xffff8880'12340000ull;
  std::vector<Bytes> records;
  std::vector<uint64_t> times;  // each record's time stamp, in microseconds
  uint64_t clockUs = 1;         // the next record's; each record moves it 1 us on

  // Time passing on the bus before the next record.
  void Advance(uint64_t ms) { clockUs += ms * 1000; }

  bool usbmon() const { return link != capture::kLinkUsbPcap; }

  int64_t Code(Status s) const {
    if (usbmon()) {
      switch (s) {
        case Status::kOk: return 0;
        case Status::kCancelled: return -ENOENT;
        case Status::kFailed: return -EPROTO;
        case Status::kOverflow: return -EOVERFLOW;
        case Status::kStall: return -EPIPE;
        case Status::kGone: return -ENODEV;
      }
    }
    switch (s) {
      case Status::kOk: return 0;
      case Status::kCancelled: return 0xC0010000;
      case Status::kFailed: return 0xC0000011;
      case Status::kOverflow: return 0xC0000012;
      case Status::kStall: return 0xC0000004;
      case Status::kGone: return 0xC0007000;
    }
    return 0;
  }

  // One packet. `length` is usbmon's urb_len (asked on a submission, moved on a completion);
  // USBPcap's dataLength is the data's own.
  void Packet(bool submission, uint64_t id, uint8_t endpoint, uint8_t type, int64_t status,
              uint32_t length, const Bytes& data, const std::optional<Bytes>& setup = {},
              unsigned busNo = 0, unsigned addr = 0) {
    busNo = busNo ? busNo : bus;
    addr = addr ? addr : address;
    Bytes r;
    if (usbmon()) {
      const uint32_t kept = std::min<uint32_t>(static_cast<uint32_t>(data.size()), usbmonKeep);
      Put(r, id, 8);
      r.push_back(submission ? 'S' : 'C');
      r.push_back(type);
      r.push_back(endpoint);
      r.push_back(static_cast<uint8_t>(addr));
      Put(r, busNo, 2);
      r.push_back(setup ? 0 : '-');
      r.push_back(kept ? 0 : (endpoint & 0x80 ? '<' : '>'));
      Put(r, 1700000000, 8);
      Put(r, 0, 4);
      Put(r, static_cast<uint32_t>(submission ? -EINPROGRESS : status), 4);
      Put(r, length, 4);
      Put(r, kept, 4);
      Bytes s = setup ? *setup : Bytes(8, 0);
      r.insert(r.end(), s.begin(), s.end());
      if (link == capture::kLinkUsbLinuxMmapped) Put(r, 0, 16);
      r.insert(r.end(), data.begin(), data.begin() + kept);
    } else {
      const bool control = type == 2;
      Bytes payload = data;
      if (control && setup) payload.insert(payload.begin(), setup->begin(), setup->end());
      Put(r, 27 + (control ? 1 : 0) + usbpcapExtra, 2);
      Put(r, id, 8);
      Put(r, static_cast<uint32_t>(status), 4);
      Put(r, control ? 0x0008 : 0x0009, 2);
      r.push_back(submission ? 0 : 1);
      Put(r, busNo, 2);
      Put(r, addr, 2);
      r.push_back(endpoint);
      r.push_back(type);
      Put(r, payload.size(), 4);
      if (control) r.push_back(submission ? 0 : 3);
      Put(r, 0, static_cast<int>(usbpcapExtra));
      r.insert(r.end(), payload.begin(), payload.end());
    }
    records.push_back(r);
    times.push_back(clockUs++);
  }

  uint64_t Submit(uint8_t endpoint, uint32_t asked, const Bytes& data, uint8_t type = 3) {
    const uint64_t id = nextId += 0x100;
    if (usbmon())
      Packet(true, id, endpoint, type, 0, asked, data);
    else
      Packet(true, id, endpoint, type, 0, asked, endpoint & 0x80 ? Bytes() : data);
    return id;
  }
  void Complete(uint64_t id, uint8_t endpoint, uint32_t moved, const Bytes& data, Status s,
                uint8_t type = 3) {
    if (usbmon())
      Packet(false, id, endpoint, type, Code(s), moved, data);
    else
      Packet(false, id, endpoint, type, Code(s), 0, endpoint & 0x80 ? data : Bytes());
  }

  // A whole bulk OUT transfer; `moved` defaults to all of it; it completes `tookMs` after its
  // submission.
  void Out(const Bytes& data, Status s = Status::kOk, std::optional<uint32_t> moved = {},
           uint64_t tookMs = 0) {
    const uint64_t id = Submit(0x01, static_cast<uint32_t>(data.size()), data);
    Advance(tookMs);
    Complete(id, 0x01, s == Status::kOk ? moved.value_or(static_cast<uint32_t>(data.size())) : 0,
             {}, s);
  }
  // A whole bulk IN transfer of 32 asked bytes, `reply` what came back.
  void In(const Bytes& reply, Status s = Status::kOk, uint64_t tookMs = 0) {
    const uint64_t id = Submit(0x81, SCANNER_REPLY_LENGTH, {});
    Advance(tookMs);
    Complete(id, 0x81, static_cast<uint32_t>(reply.size()), reply, s);
  }
  void Reply(uint16_t state) { In(ReplyBytes(state)); }

  // The device descriptor fetched on endpoint 0.
  void Descriptor(uint16_t vid, uint16_t pid, unsigned busNo = 0, unsigned addr = 0) {
    const Bytes setup = {0x80, 6, 0, 1, 0, 0, 18, 0};
    Bytes d = {18, 1, 0x00, 0x02, 0xFF, 0, 0, 64};
    Put(d, vid, 2);
    Put(d, pid, 2);
    Put(d, 0x0100, 2);
    d.insert(d.end(), {1, 2, 0, 1});
    const uint64_t id = nextId += 0x100;
    Packet(true, id, 0x80, 2, 0, 18, {}, setup, busNo, addr);
    Packet(false, id, 0x80, 2, 0, 18, d, {}, busNo, addr);
  }

  static Bytes Command(unsigned char code, unsigned char selector, unsigned arg = 0,
                       unsigned long length = 0) {
    Bytes b(SCANNER_COMMAND_LENGTH);
    scanner_command_block(b.data(), code, selector, arg, length);
    return b;
  }
  static Bytes Ready() { return Command(SCANNER_CODE_STATUS, SCANNER_SELECTOR_READY); }
  static Bytes Progress() { return Command(SCANNER_CODE_STATUS, SCANNER_SELECTOR_PROGRESS); }
  static Bytes FirmwareWrite(uint32_t n) {
    return Command(SCANNER_CODE_FIRMWARE_WRITE, SCANNER_SELECTOR_PROGRESS,
                   SCANNER_FIRMWARE_WRITE_ARGUMENT, n);
  }
  static Bytes ReplyBytes(uint16_t state) {
    Bytes r(SCANNER_REPLY_LENGTH, SCANNER_REPLY_FILL);
    r[SCANNER_STATE_OFFSET] = static_cast<uint8_t>(state);
    r[SCANNER_STATE_OFFSET + 1] = static_cast<uint8_t>(state >> 8);
    return r;
  }
  static Bytes Image(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    return b;
  }
  // The image in pieces of `piece` bytes, each its own transfer.
  void ImageOut(const Bytes& image, size_t piece) {
    for (size_t at = 0; at < image.size(); at += piece)
      Out(Bytes(image.begin() + at, image.begin() + std::min(image.size(), at + piece)));
  }
  // The image as libusb sends a transfer in URBs: every submission first, then completions.
  void ImageUrbs(const Bytes& image, size_t urb) {
    std::vector<std::pair<uint64_t, uint32_t>> ids;
    for (size_t at = 0; at < image.size(); at += urb) {
      const Bytes part(image.begin() + at, image.begin() + std::min(image.size(), at + urb));
      ids.push_back({Submit(0x01, static_cast<uint32_t>(part.size()), part),
                     static_cast<uint32_t>(part.size())});
    }
    for (const auto& [id, n] : ids) Complete(id, 0x01, n, {}, Status::kOk);
  }

  // The update up to its image: ready at once, FirmwareWrite announcing `n` bytes, its reply.
  void UpToImage(uint32_t n) {
    Out(Ready());
    Reply(6);
    Out(FirmwareWrite(n));
    Reply(0);
  }

  // A clean update: ReadyQuery busy once, then ready; FirmwareWrite; the image; two progress
  // queries, the last done.
  void CleanUpdate(const Bytes& image, size_t piece) {
    Out(Ready());
    Reply(7);
    Out(Ready());
    Reply(6);
    Out(FirmwareWrite(static_cast<uint32_t>(image.size())));
    Reply(0);
    ImageOut(image, piece);
    Out(Progress());
    Reply(7);
    Out(Progress());
    Reply(0);
  }

  Bytes File() const {
    Bytes f;
    if (!pcapng) {
      Put(f, 0xa1b2c3d4, 4);
      Put(f, 2, 2);
      Put(f, 4, 2);
      Put(f, 0, 8);
      Put(f, snaplen, 4);
      Put(f, static_cast<uint32_t>(link), 4);
      for (size_t i = 0; i < records.size(); ++i) {
        const Bytes& r = records[i];
        const uint32_t cap = std::min<uint32_t>(static_cast<uint32_t>(r.size()), snaplen);
        Put(f, 1700000000 + times[i] / 1000000, 4);
        Put(f, times[i] % 1000000, 4);
        Put(f, cap, 4);
        Put(f, r.size(), 4);
        f.insert(f.end(), r.begin(), r.begin() + cap);
      }
      return f;
    }
    Put(f, 0x0A0D0D0A, 4);
    Put(f, 28, 4);
    Put(f, 0x1A2B3C4D, 4);
    Put(f, 1, 2);
    Put(f, 0, 2);
    Put(f, 0xFFFFFFFFFFFFFFFFull, 8);
    Put(f, 28, 4);
    Put(f, 1, 4);
    Put(f, 20, 4);
    Put(f, static_cast<uint32_t>(link), 2);
    Put(f, 0, 2);
    Put(f, snaplen, 4);
    Put(f, 20, 4);
    for (size_t i = 0; i < records.size(); ++i) {
      const Bytes& r = records[i];
      const uint32_t cap = std::min<uint32_t>(static_cast<uint32_t>(r.size()), snaplen);
      const uint32_t padded = (cap + 3) & ~3u;
      Put(f, 6, 4);
      Put(f, 32 + padded, 4);
      Put(f, 0, 4);
      Put(f, static_cast<uint32_t>(times[i] >> 32), 4);
      Put(f, static_cast<uint32_t>(times[i]), 4);
      Put(f, cap, 4);
      Put(f, r.size(), 4);
      f.insert(f.end(), r.begin(), r.begin() + cap);
      Put(f, 0, static_cast<int>(padded - cap));
      Put(f, 32 + padded, 4);
    }
    return f;
  }

  bool WriteTo(const std::string& path) const {
    const Bytes f = File();
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    const bool ok = std::fwrite(f.data(), 1, f.size(), out) == f.size();
    return std::fclose(out) == 0 && ok;
  }
};

// Reads a capture from memory, as the program reads a file.
inline capture::Capture Read(const Bytes& file) {
  FILE* f = fmemopen(const_cast<uint8_t*>(file.data()), file.size(), "rb");
  return capture::ReadCaptureStream(f, "capture");
}
inline capture::Paired ReadPaired(const Builder& b) { return capture::PairTransfers(Read(b.File())); }

}  // namespace capture_test

#endif
