#include "platform/simulated/scanner.h"

#include <cstring>

#include "platform/simulated/machine.h"

namespace sim {
namespace {

uint16_t NextState(const std::vector<uint16_t>& list, size_t* answered) {
  size_t i = *answered < list.size() ? *answered : list.size() - 1;
  ++*answered;
  return list.empty() ? 0 : list[i];
}

}  // namespace

void Scanner::Receive(const void* data, DWORD length) {
  Transfer t;
  t.length = length;
  t.address = data;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  if (expectingImage_) {
    expectingImage_ = false;
    t.kind = Transfer::kData;
    t.crc32 = Crc32(data, length);
    transfers.push_back(t);
    return;
  }
  t.kind = Transfer::kCommand;
  t.bytes.assign(bytes, bytes + length);
  transfers.push_back(t);
  uint16_t state = 0xFFFF;
  if (length == 16 && bytes[4] == 0x12 && bytes[6] == 0x02) {
    state = NextState(ready, &readyAnswered);
  } else if (length == 16 && bytes[4] == 0x12 && bytes[6] == 0x08) {
    state = NextState(progress, &progressAnswered);
  } else if (length == 16 && bytes[4] == 0x2A) {
    state = writeReply;
    expectingImage_ = true;
  }
  // Everything but the state is 0xFF, so a program reading the wrong bytes shows.
  pendingReply_.assign(32, 0xFF);
  pendingReply_[4] = static_cast<uint8_t>(state);
  pendingReply_[5] = static_cast<uint8_t>(state >> 8);
}

DWORD Scanner::Answer(void* buffer, DWORD room) {
  std::vector<uint8_t> reply;
  reply.swap(pendingReply_);
  if (reply.size() > replyLength) reply.resize(replyLength);
  const DWORD given =
      static_cast<DWORD>(reply.size()) < room ? static_cast<DWORD>(reply.size()) : room;
  if (given > 0) memcpy(buffer, reply.data(), given);
  Transfer t;
  t.kind = Transfer::kReply;
  t.bytes.assign(reply.begin(), reply.begin() + given);
  t.length = given;
  transfers.push_back(t);
  return given;
}

}  // namespace sim
