// The file, its packets' USB headers, the table of statuses, and the pairing of submissions with
// completions.
#include <pcap/pcap.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "capture.h"

namespace capture {
namespace {

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t* p) { return U16(p) | static_cast<uint32_t>(U16(p + 2)) << 16; }
uint64_t U64(const uint8_t* p) { return U32(p) | static_cast<uint64_t>(U32(p + 4)) << 32; }

std::string Hex(uint64_t v, int width) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%0*llX", width, static_cast<unsigned long long>(v));
  return b;
}

TransferType TypeOf(uint8_t t) {
  return t <= 3 ? static_cast<TransferType>(t) : TransferType::kOther;
}

// usbmon's header (Documentation/usb/usbmon in the kernel; libpcap writes it as the capturing
// host's byte order and swaps it to the reader's): id 0, event type 8, transfer type 9,
// endpoint 10, device 11, bus 12, setup flag 14, data flag 15, time 16-27, status 28,
// urb_len 32, data_len 36, setup 40; the mmapped form adds 16 bytes of interval, start frame,
// transfer flags and iso descriptor count. The data follows the header.
UsbPacket ReadUsbmon(const uint8_t* b, size_t caplen, size_t header, size_t number) {
  UsbPacket p;
  p.number = number;
  if (caplen < header)
    throw Refusal("packet " + std::to_string(number) + " is " + std::to_string(caplen) +
                  " bytes, shorter than its usbmon header (" + std::to_string(header) + ")");
  p.id = U64(b);
  const char event = static_cast<char>(b[8]);
  if (event != 'S' && event != 'C' && event != 'E')
    throw Refusal("packet " + std::to_string(number) + " has the usbmon event type " +
                  Hex(b[8], 2) + ", none of S, C, E");
  p.submission = event == 'S';
  p.submitError = event == 'E';
  p.type = TypeOf(b[9]);
  p.endpoint = b[10];
  p.address = b[11];
  p.bus = U16(b + 12);
  p.status = static_cast<int32_t>(U32(b + 28));
  p.length = U32(b + 32);
  p.dataLength = U32(b + 36);
  if (b[14] == 0) p.setup = std::vector<uint8_t>(b + 40, b + 48);
  size_t at = header;
  // Isochronous descriptors sit between the mmapped header and the data; nothing of the update
  // is isochronous, so such a packet's data is not read.
  if (p.type == TransferType::kIsochronous) return p;
  const size_t held = std::min<size_t>(p.dataLength, caplen - at);
  p.data.assign(b + at, b + at + held);
  return p;
}

// USBPcap's header (https://desowin.org/usbpcap/captureformat.html), packed little-endian:
// headerLen 0, irpId 2, status 10, function 14, info 16, bus 17, device 19, endpoint 21,
// transfer 22, dataLength 23; a control transfer adds its stage at 27. headerLen says where
// the data begins, so a later, longer header is read as well.
UsbPacket ReadUsbPcap(const uint8_t* b, size_t caplen, size_t number) {
  constexpr size_t kBase = 27;
  UsbPacket p;
  p.number = number;
  const std::string at = "packet " + std::to_string(number);
  if (caplen < kBase)
    throw Refusal(at + " is " + std::to_string(caplen) +
                  " bytes, shorter than the USBPcap header (27)");
  const size_t header = U16(b);
  if (header < kBase)
    throw Refusal(at + " gives a USBPcap header length of " + std::to_string(header) +
                  ", less than 27");
  if (header > caplen)
    throw Refusal(at + " gives a USBPcap header length of " + std::to_string(header) +
                  ", longer than the " + std::to_string(caplen) + " bytes captured");
  p.id = U64(b + 2);
  p.status = U32(b + 10);
  // Info bit 0: the IRP is on its way back from the device's PDO to the FDO: a completion.
  p.submission = (b[16] & 1) == 0;
  p.bus = U16(b + 17);
  p.address = U16(b + 19);
  p.endpoint = b[21];
  p.type = TypeOf(b[22]);
  p.dataLength = U32(b + 23);
  p.length = p.dataLength;
  if (p.type == TransferType::kIsochronous) return p;
  const size_t held = std::min<size_t>(p.dataLength, caplen - header);
  p.data.assign(b + header, b + header + held);
  // A control transfer's submission carries its setup packet as its data (stage 0, SETUP).
  if (p.type == TransferType::kControl && header > kBase && b[kBase] == 0 && p.submission &&
      p.data.size() >= 8) {
    p.setup = std::vector<uint8_t>(p.data.begin(), p.data.begin() + 8);
    p.data.erase(p.data.begin(), p.data.begin() + 8);
    p.dataLength -= 8;
    p.length -= 8;
  }
  return p;
}

struct PcapCloser {
  void operator()(pcap_t* p) const { pcap_close(p); }
};

Capture ReadAll(pcap_t* raw, const std::string& name) {
  std::unique_ptr<pcap_t, PcapCloser> pc(raw);
  Capture c;
  c.linkType = pcap_datalink(pc.get());
  if (c.linkType != kLinkUsbLinux && c.linkType != kLinkUsbLinuxMmapped &&
      c.linkType != kLinkUsbPcap)
    throw Refusal(name + ": link type " + std::to_string(c.linkType) +
                  " is none of 220 (usbmon mmapped), 189 (usbmon), 249 (USBPcap)");
  for (size_t n = 1;; ++n) {
    pcap_pkthdr* h = nullptr;
    const u_char* bytes = nullptr;
    const int r = pcap_next_ex(pc.get(), &h, &bytes);
    if (r == PCAP_ERROR_BREAK) break;  // the end of the file
    if (r != 1) {
      const std::string why = pcap_geterr(pc.get());
      // libpcap reads no usbmon record longer than its own maximum, which no capture by tcpdump
      // or Wireshark reaches (usbmon hands them less of each URB); its text alone does not say
      // what to do.
      if (c.linkType != kLinkUsbPcap && why.find("bigger than maximum") != std::string::npos)
        throw Refusal(name + ": packet " + std::to_string(n) + " is longer than libpcap reads (" +
                      why +
                      "): the capture was not written by tcpdump or Wireshark; record "
                      "with tcpdump -s 0, which keeps 245,760 bytes of each 1 MiB URB");
      throw Refusal(name + ": cannot read packet " + std::to_string(n) + ": " + why);
    }
    if (c.linkType == kLinkUsbPcap)
      c.packets.push_back(ReadUsbPcap(bytes, h->caplen, n));
    else
      c.packets.push_back(ReadUsbmon(bytes, h->caplen, c.linkType == kLinkUsbLinux ? 48 : 64, n));
    c.packets.back().timeUs =
        static_cast<int64_t>(h->ts.tv_sec) * 1000000 + static_cast<int64_t>(h->ts.tv_usec);
  }
  if (c.packets.empty()) throw Refusal(name + ": the capture holds no packet");
  return c;
}

}  // namespace

UsbPacket ReadPacket(int linkType, const uint8_t* bytes, size_t caplen, size_t number) {
  if (linkType == kLinkUsbPcap) return ReadUsbPcap(bytes, caplen, number);
  return ReadUsbmon(bytes, caplen, linkType == kLinkUsbLinux ? 48 : 64, number);
}

Capture ReadCapture(const std::string& path) {
  char err[PCAP_ERRBUF_SIZE] = "";
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  if (!p) throw Refusal(path + ": " + err);
  return ReadAll(p, path);
}

Capture ReadCaptureStream(FILE* f, const std::string& name) {
  char err[PCAP_ERRBUF_SIZE] = "";
  pcap_t* p = pcap_fopen_offline(f, err);
  if (!p) {
    std::fclose(f);
    throw Refusal(name + ": " + err);
  }
  return ReadAll(p, name);
}

StatusMeaning MeaningOf(bool usbmonFamily, int64_t status) {
  struct Row {
    int64_t code;
    const char* name;
    Outcome outcome;
    const char* mode = "zero";
  };
  // A completion's status as usbcore gives it (negative errno values, the kernel's
  // Documentation/driver-api/usb/error-codes). A libusb time-out kills its URBs: -ENOENT, or
  // -ECONNRESET for one unlinked asynchronously. -EREMOTEIO is a short transfer reported as an
  // error because the URB asked for no short packets (libusb asks that of all but the last URB of
  // a transfer in pieces): libusb reads it as the short transfer it is. -EPIPE is a stalled
  // endpoint; an unplugged device's URBs end with -ENODEV or -ESHUTDOWN, though often with
  // -EPROTO first, which is an I/O error like any other.
  static const Row kUsbmon[] = {
      {0, "0", Outcome::kOk},
      {-EREMOTEIO, "EREMOTEIO", Outcome::kOk},
      {-ENOENT, "ENOENT", Outcome::kCancelled},
      {-ECONNRESET, "ECONNRESET", Outcome::kCancelled},
      {-EOVERFLOW, "EOVERFLOW", Outcome::kOverflow},
      {-EPIPE, "EPIPE", Outcome::kFailed, "stall"},
      {-EPROTO, "EPROTO", Outcome::kFailed},
      {-EILSEQ, "EILSEQ", Outcome::kFailed},
      {-ETIMEDOUT, "ETIMEDOUT", Outcome::kFailed},
      {-ESHUTDOWN, "ESHUTDOWN", Outcome::kFailed, "nodev"},
      {-ENODEV, "ENODEV", Outcome::kFailed, "nodev"},
      {-ECOMM, "ECOMM", Outcome::kFailed},
      {-ENOSR, "ENOSR", Outcome::kFailed},
      {-EINPROGRESS, "EINPROGRESS", Outcome::kFailed},
      {-EINVAL, "EINVAL", Outcome::kFailed},
      {-EMSGSIZE, "EMSGSIZE", Outcome::kFailed},
      {-ENOMEM, "ENOMEM", Outcome::kFailed},
      {-EPERM, "EPERM", Outcome::kFailed},
      {-EHOSTUNREACH, "EHOSTUNREACH", Outcome::kFailed},
  };
  // USBD_STATUS values (usb.h of the Windows driver kit). A still-image driver's time-out
  // cancels the IRP; a babbling device is BABBLE_DETECTED, or DATA_OVERRUN when it sent more
  // than the buffer holds. A stall is STALL_PID, or ENDPOINT_HALTED for a transfer sent to the
  // endpoint once halted; a removed device's transfers end DEVICE_GONE.
  static const Row kUsbd[] = {
      {0x00000000, "USBD_STATUS_SUCCESS", Outcome::kOk},
      {0xC0010000, "USBD_STATUS_CANCELED", Outcome::kCancelled},
      {0xC0000012, "USBD_STATUS_BABBLE_DETECTED", Outcome::kOverflow},
      {0xC0000008, "USBD_STATUS_DATA_OVERRUN", Outcome::kOverflow},
      {0xC0000001, "USBD_STATUS_CRC", Outcome::kFailed},
      {0xC0000002, "USBD_STATUS_BTSTUFF", Outcome::kFailed},
      {0xC0000003, "USBD_STATUS_DATA_TOGGLE_MISMATCH", Outcome::kFailed},
      {0xC0000004, "USBD_STATUS_STALL_PID", Outcome::kFailed, "stall"},
      {0xC0000005, "USBD_STATUS_DEV_NOT_RESPONDING", Outcome::kFailed},
      {0xC0000006, "USBD_STATUS_PID_CHECK_FAILURE", Outcome::kFailed},
      {0xC0000007, "USBD_STATUS_UNEXPECTED_PID", Outcome::kFailed},
      {0xC0000009, "USBD_STATUS_DATA_UNDERRUN", Outcome::kFailed},
      {0xC000000C, "USBD_STATUS_BUFFER_OVERRUN", Outcome::kFailed},
      {0xC000000D, "USBD_STATUS_BUFFER_UNDERRUN", Outcome::kFailed},
      {0xC000000F, "USBD_STATUS_NOT_ACCESSED", Outcome::kFailed},
      {0xC0000010, "USBD_STATUS_FIFO", Outcome::kFailed},
      {0xC0000011, "USBD_STATUS_XACT_ERROR", Outcome::kFailed},
      {0xC0000030, "USBD_STATUS_ENDPOINT_HALTED", Outcome::kFailed, "stall"},
      {0x80000200, "USBD_STATUS_INVALID_URB_FUNCTION", Outcome::kFailed},
      {0x80000300, "USBD_STATUS_INVALID_PARAMETER", Outcome::kFailed},
      {0x80000400, "USBD_STATUS_ERROR_BUSY", Outcome::kFailed},
      {0x80000500, "USBD_STATUS_REQUEST_FAILED", Outcome::kFailed},
      {0x80000600, "USBD_STATUS_INVALID_PIPE_HANDLE", Outcome::kFailed},
      {0x80000700, "USBD_STATUS_NO_BANDWIDTH", Outcome::kFailed},
      {0x80000800, "USBD_STATUS_INTERNAL_HC_ERROR", Outcome::kFailed},
      {0x80000900, "USBD_STATUS_ERROR_SHORT_TRANSFER", Outcome::kFailed},
      {0xC0006000, "USBD_STATUS_TIMEOUT", Outcome::kFailed},
      {0xC0007000, "USBD_STATUS_DEVICE_GONE", Outcome::kFailed, "nodev"},
      {0xC0009000, "USBD_STATUS_HUB_INTERNAL_ERROR", Outcome::kFailed},
  };
  const Row* begin = usbmonFamily ? std::begin(kUsbmon) : std::begin(kUsbd);
  const Row* end = usbmonFamily ? std::end(kUsbmon) : std::end(kUsbd);
  for (const Row* r = begin; r != end; ++r)
    if (r->code == status) return {r->outcome, r->name, r->mode};
  // Every other status fails the transfer.
  return {Outcome::kFailed, usbmonFamily ? std::to_string(status) : Hex(status, 8)};
}

std::string Describe(const DeviceKey& d) {
  return "bus " + std::to_string(d.bus) + " address " + std::to_string(d.address);
}

Paired PairTransfers(const Capture& c) {
  const bool usbmon = c.linkType != kLinkUsbPcap;
  Paired out;
  struct Pending {
    size_t index;  // in out.transfers
    DeviceKey device;
    size_t packet;
    TransferType type;
  };
  out.usbmon = usbmon;
  std::map<std::pair<unsigned, uint64_t>, Pending> pending;  // (bus, id)
  // The completion of each id since its last submission, to tell a packet written twice from a
  // capture begun in the middle of a transfer.
  std::map<std::pair<unsigned, uint64_t>, size_t> completed;
  std::vector<bool> done;
  for (const UsbPacket& p : c.packets) {
    if (p.type == TransferType::kOther) continue;  // USBPcap's IRP information, not a transfer
    const DeviceKey dev{p.bus, p.address};
    const auto key = std::make_pair(p.bus, p.id);
    auto it = pending.find(key);
    if (p.submission) {
      if (it != pending.end()) {
        // USBPcap shows a control transfer's stages as packets of one IRP.
        if (!usbmon && p.type == TransferType::kControl) continue;
        out.loose.push_back({it->second.device, it->second.packet, it->second.type, true});
        pending.erase(it);
      }
      completed.erase(key);
      Transfer t;
      t.submittedAt = p.number;
      t.submittedUs = p.timeUs;
      t.bus = p.bus;
      t.address = p.address;
      t.endpoint = p.endpoint;
      t.type = p.type;
      t.setup = p.setup;
      // usbmon's urb_len is the buffer's length. USBPcap's submission of an IN transfer
      // carries no data and so, as its writers give it, no length (0: not known).
      t.asked = usbmon ? p.length : p.dataLength;
      if (!p.in()) t.data = p.data;
      out.transfers.push_back(std::move(t));
      done.push_back(false);
      pending[key] = {out.transfers.size() - 1, dev, p.number, p.type};
      continue;
    }
    if (it == pending.end()) {
      const auto before = completed.find(key);
      out.loose.push_back(
          {dev, p.number, p.type, false, before == completed.end() ? 0 : before->second});
      continue;
    }
    Transfer& t = out.transfers[it->second.index];
    done[it->second.index] = true;
    pending.erase(it);
    completed[key] = p.number;
    t.completedAt = p.number;
    t.completedUs = p.timeUs;
    t.status = MeaningOf(usbmon, p.status);
    if (p.submitError) {
      t.status.outcome = t.status.outcome == Outcome::kOk ? Outcome::kFailed : t.status.outcome;
      t.moved = 0;
    } else if (usbmon) {
      t.moved = p.length;
    } else if (p.in()) {
      t.moved = p.dataLength;
    } else {
      // USBPcap gives an OUT transfer's data on its submission; its completion carries none, and
      // says how much moved only when it gives a length: none means all of it when it succeeded,
      // and nothing known to have moved when it failed (as usbmon's failed completions say).
      t.moved = p.dataLength != 0 ? p.dataLength : t.status.outcome == Outcome::kOk ? t.asked : 0;
    }
    if (p.in()) t.data = p.data;
  }
  for (const auto& [key, pend] : pending)
    out.loose.push_back({pend.device, pend.packet, pend.type, true});
  // Transfers still waiting for their completion are not transfers of the run.
  std::vector<Transfer> kept;
  for (size_t i = 0; i < out.transfers.size(); ++i)
    if (done[i]) kept.push_back(std::move(out.transfers[i]));
  out.transfers = std::move(kept);
  return out;
}

}  // namespace capture
