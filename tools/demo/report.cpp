// What the scanner received and what became of the still-image service, after the session.
#include <cinttypes>

#include "demo.h"

namespace demo {
namespace {

// Data is named by its length alone; the other transfers are recognised from their bytes.
std::string CommandName(const sim::Transfer& t) {
  if (t.kind == sim::Transfer::kData) return "data(" + std::to_string(t.length) + ")";
  const std::vector<uint8_t>& b = t.bytes;
  switch (scanner_recognise(b.data(), static_cast<uint32_t>(b.size()))) {
    case SCANNER_READY_QUERY:
      return "ReadyQuery";
    case SCANNER_PROGRESS_QUERY:
      return "ProgressQuery";
    case SCANNER_FIRMWARE_WRITE: {
      uint32_t length = 0;
      // The length is stored low byte first, so the loop starts at the highest byte. Bytes 00 00
      // 02 00 give 0, 2, 0x200, then 0x20000, which is 131072. The index is not range-checked: a
      // recognised write must hold all four length bytes.
      for (int i = 3; i >= 0; --i) length = length << 8 | b[SCANNER_LENGTH_OFFSET + i];
      return "FirmwareWrite(" + std::to_string(length) + ")";
    }
    default:
      return "unknown command of " + std::to_string(b.size()) + " bytes";
  }
}

std::string StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "stopped";
    case SERVICE_START_PENDING:
      return "starting";
    case SERVICE_STOP_PENDING:
      return "stopping";
    case SERVICE_RUNNING:
      return "running";
    case SERVICE_PAUSED:
      return "paused";
    default:
      return "state " + std::to_string(state);
  }
}

std::string StartTypeName(DWORD type) {
  switch (type) {
    case SERVICE_AUTO_START:
      return "automatic start";
    case SERVICE_DEMAND_START:
      return "manual start";
    case SERVICE_DISABLED:
      return "disabled";
    default:
      return "start type " + std::to_string(type);
  }
}

// A state that was never taken also has exists false and would read as not installed, which is why
// PrintReport checks updateRan before describing the during state.
std::string Describe(const ServiceState& s) {
  if (!s.exists) return "not installed";
  return StateName(s.state) + ", " + StartTypeName(s.startType);
}

}  // namespace

std::string CommandSequence(const sim::Scanner& scanner) {
  std::string out;
  std::string last;
  int repeats = 0;
  auto flush = [&]() {
    // Nothing has been collected yet when the first command arrives, or when there were no
    // commands at all.
    if (repeats == 0) return;
    if (!out.empty()) out += ", ";
    out += last;
    if (repeats > 1) out += " x" + std::to_string(repeats);
  };
  for (const sim::Transfer& t : scanner.transfers) {
    // Replies would otherwise separate the queries they answer and keep repeats from folding.
    if (t.kind == sim::Transfer::kReply) continue;
    const std::string name = CommandName(t);
    // Names include the length, so two writes fold only when their lengths are equal as well.
    if (name == last) {
      ++repeats;
      continue;
    }
    flush();
    last = name;
    repeats = 1;
  }
  // The loop writes a group only when a different one begins, so the last group is still pending
  // here.
  flush();
  return out;
}

// Reads the transfers and the output from the current simulated machine, so it has to run before
// that machine is reset.
void PrintReport(FILE* out, const World& world, const SessionResult& r, bool realTime) {
  const sim::Machine& m = sim::M();
  const sim::Scanner& s = m.scanner;
  fprintf(out, "\n---- scanfw-demo: what the scanner received ----\n");
  fprintf(out, "Scenario:        %s\n", world.title.c_str());
  if (!r.updateRan) {
    fprintf(out, "Commands:        none\n");
  } else {
    fprintf(out, "Commands:        %s\n", CommandSequence(s).c_str());
  }

  const uint8_t* embedded = sim::EmbeddedImage();
  const DWORD embeddedLength = sim::EmbeddedImageLength();
  const uint32_t embeddedCrc = sim::Crc32(embedded, embeddedLength);
  int images = 0;
  const sim::Transfer* image = nullptr;
  for (const sim::Transfer& t : s.transfers) {
    if (t.kind == sim::Transfer::kData) {
      ++images;
      // Only the first data transfer is kept for the comparison; later ones are just counted.
      if (image == nullptr) image = &t;
    }
  }
  fprintf(out, "Embedded image:  %" PRIu32 " bytes, CRC-32 %08" PRIX32 "\n",
          static_cast<uint32_t>(embeddedLength), embeddedCrc);
  if (image == nullptr) {
    fprintf(out, "Image received:  none\n");
  } else {
    // Compares where the bytes were sent from, not what they hold.
    const bool ownAddress = image->address == static_cast<const void*>(embedded);
    // An image sent in two pieces reads as NO even if the pieces add up to the whole, because
    // length and CRC-32 are those of the first piece.
    const bool identical =
        images == 1 && ownAddress && image->length == embeddedLength && image->crc32 == embeddedCrc;
    fprintf(out, "Image received:  %" PRIu32 " bytes in %d transfer%s, CRC-32 %08" PRIX32 "\n",
            static_cast<uint32_t>(image->length), images, images == 1 ? "" : "s", image->crc32);
    fprintf(out, "                 sent from %s\n",
            ownAddress ? "the embedded bytes themselves (no copy)" : "a copy of the image");
    fprintf(out, "                 byte-identical to the embedded image: %s\n",
            identical ? "yes" : "NO");
  }
  // Tenths are cut off, not rounded: 6780 ms gives 6 and 780 / 100 = 7, shown as 6.7 s.
  fprintf(out, "Time taken:      %" PRIu32 ".%" PRIu32 " s on the virtual clock%s\n",
          static_cast<uint32_t>(r.virtualMs / 1000),
          static_cast<uint32_t>(r.virtualMs % 1000 / 100), realTime ? ", shown in real time" : "");
  fprintf(out, "Service STISVC:  before  %s\n", Describe(r.before).c_str());
  if (r.updateRan) {
    fprintf(out, "                 during  %s (%s)\n", Describe(r.during).c_str(),
            r.during.when.c_str());
  } else {
    fprintf(out, "                 during  (no update ran)\n");
  }
  fprintf(out, "                 after   %s\n", Describe(r.after).c_str());
  fprintf(out, "Exit code:       %d\n", r.exitCode);
  // Compares the bytes the program printed, before any conversion for the terminal, so --raw does
  // not change the verdict.
  if (world.hasExpected) {
    fprintf(out, "Scenario file:   the console output %s what the file expects\n",
            m.output == world.expected ? "is exactly" : "DIFFERS from");
  }
}

}  // namespace demo
