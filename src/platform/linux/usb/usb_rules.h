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
  uint8_t address = 0;     // bit 7 set: IN
  uint8_t attributes = 0;  // bits 0-1: the transfer type, 2 for bulk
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
};

// The first setting of class vendor-specific or still image that has a bulk OUT and a bulk IN
// endpoint, with the first of each.
InterfaceChoice ChooseInterface(const std::vector<InterfaceSetting>& settings);

// ---- Transfers --------------------------------------------------------------------------

// The steps of the update's exchanges, each one bulk transfer.
enum class TransferStep {
  kCommand,  // a 16-byte command block, OUT
  kReply,    // its 32-byte reply, IN
  kImage,    // the whole firmware image, OUT
};

// Each step's bound, far beyond what a healthy transfer takes. A command or a reply is a few
// dozen bytes that a working scanner moves in milliseconds: after 5 s it is not answering. The
// image: 8 MiB at USB full speed (12 Mbit/s) is 6 s of raw bits and nearer 9 s in practice, so
// 30 s leaves room to spare and still ends a transfer that a scanner has stopped taking.
const unsigned kCommandTransferTimeoutMs = 5000;
const unsigned kReplyTransferTimeoutMs = 5000;
const unsigned kImageTransferTimeoutMs = 30000;

unsigned TransferTimeoutMs(TransferStep step);

// Whether the step goes to the bulk OUT endpoint.
bool StepWrites(TransferStep step);

// What follows a transfer that libusb ended with `status` (0 or a negative LIBUSB_ERROR_*) after
// moving `moved` of `requested` bytes; a claim that failed is passed as its own libusb error.
// kTransferWhole when every byte moved, else the catalogue message the step prints: 21 for its
// bound reached, 25 for a short count, 23 for any other failure of a write, 24 of a read.
const int kTransferWhole = -1;
int TransferMessage(TransferStep step, int status, int moved, uint32_t requested);

}  // namespace lnx
