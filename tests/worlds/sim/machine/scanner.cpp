/*
 * Passes the program's transfers to the scanner model and records what moved. Receive and Answer
 * both call Plan first, which copies the public settings and the call's own cut into the model,
 * and then run one write or read on it. A transfer joins the record only when the model reports
 * that bytes moved and recording is on; the caller gets the outcome either way. The model's log
 * lines come back through Log.
 */
#include "worlds/sim/machine/scanner.h"

#include <cstring>

namespace sim {
namespace {

void Log(void* world, const scanner_line* line) {
  auto* scanner = static_cast<Scanner*>(world);
  if (!scanner->recording) return;
  scanner->log.emplace_back(line->text, line->length);
  if (scanner->onLine) scanner->onLine(scanner->log.back());
}

}  // namespace

Scanner::Scanner() {
  scanner_init(&model_);
  model_.log = Log;
}

// The hooks and the lists point at this scanner, wherever it was copied to.
void Scanner::Plan(scanner_kind kind, const CallCut& cut) {
  scanner_plan& p = model_.plan;
  // Borrowed pointers: growing a vector can move its storage, so they are set afresh before each
  // transfer.
  p.ready = {ready.data(), static_cast<uint32_t>(ready.size())};
  p.write_reply = writeReply;
  p.progress = {progress.data(), static_cast<uint32_t>(progress.size())};
  p.reply_length = replyLength;
  p.fault_count = 0;
  for (const scanner_fault& f : faults) {
    if (p.fault_count < SCANNER_MAX_FAULTS) p.faults[p.fault_count++] = f;
  }
  // After the scanner's own, which win on the same transfer.
  if ((cut.fails || cut.shortens) && p.fault_count < SCANNER_MAX_FAULTS) {
    scanner_fault f{};
    f.kind = kind;
    // The counters hold the transfers already made: after two writes nth is 3, the write about to
    // happen.
    f.nth = (kind == SCANNER_WRITE ? model_.writes : model_.reads) + 1;
    f.mode = cut.fails ? SCANNER_FAULT_ZERO : SCANNER_FAULT_SHORT;
    f.count = cut.count;
    p.faults[p.fault_count++] = f;
  }
  model_.world = this;
  model_.device = static_cast<uint32_t>(device);
}

scanner_outcome Scanner::Receive(const void* data, DWORD length, CallCut cut) {
  Plan(SCANNER_WRITE, cut);
  scanner_outcome o;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  scanner_write(&model_, bytes, length, 1, &o);
  if (o.result != SCANNER_MOVED || !recording) return o;
  Transfer t;
  t.length = o.moved;
  t.address = data;
  if (o.took == SCANNER_TOOK_IMAGE) {
    // The image is kept as length, source address and checksum; bytes stays empty.
    t.kind = Transfer::kData;
    t.crc32 = model_.data_crc;
  } else {
    t.kind = Transfer::kCommand;
    t.bytes.assign(bytes, bytes + o.moved);
  }
  transfers.push_back(t);
  return o;
}

scanner_outcome Scanner::Answer(void* buffer, DWORD room, CallCut cut) {
  Plan(SCANNER_READ, cut);
  scanner_outcome o;
  scanner_read(&model_, static_cast<uint8_t*>(buffer), room, &o);
  if (o.result != SCANNER_MOVED || !recording) return o;
  Transfer t;
  t.kind = Transfer::kReply;
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  t.bytes.assign(bytes, bytes + o.moved);
  t.length = o.moved;
  transfers.push_back(t);
  return o;
}

}  // namespace sim
