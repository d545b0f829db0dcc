// The USB side's decisions, as small pure functions: which devices discovery tries and in what
// order, which interface carries the transfers, how long each step of an exchange may take, and
// which message a transfer's libusb result gives. scanner.cpp only feeds them what libusb says,
// so they are tested without a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lnx {

// ---- Devices ----------------------------------------------------------------------------

const size_t kDevicesTried = 256;  // as many as the still-image driver has names
const uint8_t kClassHub = 0x09;

// What libusb says about one listed device, before anything is opened.
struct ListedDevice {
  uint8_t bus = 0;
  uint8_t address = 0;
  uint8_t deviceClass = 0;
};

// The positions in `listed` that discovery tries, in its order: hubs left out, sorted by bus
// number and then device address, at most kDevicesTried of them.
std::vector<size_t> OrderDevices(const std::vector<ListedDevice>& listed);

// ---- The interface that carries the transfers ------------------------------------------

const uint8_t kClassVendorSpecific = 0xFF;
const uint8_t kClassStillImage = 0x06;

struct Endpoint {
  uint8_t address = 0;         // bit 7 set: IN
  uint8_t attributes = 0;      // bits 0-1: the transfer type, 2 for bulk
  uint16_t maxPacketSize = 0;  // wMaxPacketSize as the descriptor gives it
};

// One alternate setting of one interface, in the order of the configuration descriptor.
struct InterfaceSetting {
  uint8_t number = 0;
  uint8_t alternate = 0;
  uint8_t interfaceClass = 0;
  std::vector<Endpoint> endpoints;
};

struct InterfaceChoice {
  bool found = false;
  uint8_t number = 0;
  uint8_t alternate = 0;
  uint8_t bulkOut = 0;
  uint8_t bulkIn = 0;
  uint16_t bulkOutPacket = 0;  // the OUT endpoint's packet size (bits 0-10 of wMaxPacketSize)
};

// The first setting of class vendor-specific or still image that has a bulk OUT and a bulk IN
// endpoint, with the first of each.
InterfaceChoice ChooseInterface(const std::vector<InterfaceSetting>& settings);

// ---- Transfers --------------------------------------------------------------------------

// The steps of the update's exchanges, each one bulk transfer but the image.
enum class TransferStep {
  kCommand,  // a 16-byte command block, OUT
  kReply,    // its 32-byte reply, IN
  kImage,    // one piece of the firmware image, OUT
};

// The kernel caps the memory of every usbfs transfer outstanding on the machine together
// (usbcore's usbfs_memory_mb, 16 MiB unless changed), shared by every program that uses usbfs:
// one transfer of the whole image would fail with LIBUSB_ERROR_NO_MEM for a larger image, or
// for 8 MiB while a webcam or a phone tool holds part of the budget. So the image goes as
// consecutive transfers of one piece each, well under the budget; every piece but the last is a
// whole number of the endpoint's packets, so the scanner sees the packets one transfer would
// have made.
const uint32_t kImagePieceBytes = 1024 * 1024;

// The bytes of each piece but the last for an endpoint whose packets are `packetSize` bytes:
// the most whole packets that fit in kImagePieceBytes (kImagePieceBytes itself for a size of 0,
// which no bulk endpoint reports).
uint32_t ImagePieceLength(uint16_t packetSize);

// How many pieces an image of `length` bytes takes (none for an empty one).
uint32_t ImagePieces(uint32_t length, uint32_t pieceLength);

// One piece of the image: `length` bytes from `offset`.
struct ImagePiece {
  uint32_t offset = 0;
  uint32_t length = 0;
};

// The pieces of an image of `length` bytes, in order: each `pieceLength` bytes, but the last,
// which ends where the image ends and never past it (none for an empty image).
std::vector<ImagePiece> ImagePieceList(uint32_t length, uint32_t pieceLength);

// Each step's bound, far beyond what a healthy transfer takes. A command or a reply is a few
// dozen bytes that a working scanner moves in milliseconds: after 5 s it is not answering. A
// piece of the image: 1 MiB at USB full speed (12 Mbit/s) is 0.7 s of raw bits and about 1.1 s
// in practice, so 5 s leaves room to spare and still ends a transfer that a scanner has
// stopped taking. The image's bound is then its pieces' (ImageTimeoutMs): 40 s for 8 MiB.
const unsigned kCommandTransferTimeoutMs = 5000;
const unsigned kReplyTransferTimeoutMs = 5000;
const unsigned kImagePieceTimeoutMs = 5000;

// The bound of the image as a whole: the sum of its pieces' bounds.
uint64_t ImageTimeoutMs(uint32_t length, uint32_t pieceLength);

// How long the give-back waits for a transfer it cancelled to end before it releases the
// interface: the kernel ends a cancelled transfer at once, so this is reached only when libusb
// itself is stuck, and the run's end must not wait on that.
const unsigned kCancelWaitMs = 1000;

unsigned TransferTimeoutMs(TransferStep step);

// Whether the step goes to the bulk OUT endpoint.
bool StepWrites(TransferStep step);

// The libusb error (LIBUSB_SUCCESS or a negative LIBUSB_ERROR_*) that stands for the status an
// asynchronous transfer ended with, as libusb's own synchronous calls give it.
int StatusError(int transferStatus);

// What follows a transfer that libusb ended with `status` (0 or a negative LIBUSB_ERROR_*) after
// moving `moved` of `requested` bytes; a claim that failed is passed as its own libusb error.
// kTransferWhole when every byte moved, else the catalogue message the step prints: 21 for its
// bound reached, 25 for a short count, 23 for any other failure of a write, 24 of a read.
const int kTransferWhole = -1;
int TransferMessage(TransferStep step, int status, int moved, uint32_t requested);

}  // namespace lnx
