// One clean update of the real entry against a simulated scanner, and nothing else, so that the
// bench can read the peak resident memory of the run from outside (/usr/bin/time -v).
//
// It exits 0 only when the update ended with "Burning firmware done!!" and the scanner received
// the whole embedded image unchanged: a figure must never come from a run that went wrong. Where
// the program sent the image from is reported on standard error but does not fail the run, so
// the memory figure can be checked against a build that does copy the image.
#include <cstdio>
#include <string>

#include "testbed/run.h"
#include "worlds/sim/machine/machine.h"

int main() {
  sim::Reset();
  sim::Machine& m = sim::M();
  m.AttachScanner(0);
  // The replies of the clean update scenario: two busy answers, then a burn of three steps.
  m.scanner.ready = {7, 1, 6};
  m.scanner.progress = {7, 7, 7, 0};
  // A running still-image service, so the take-over and the restore are part of the run.
  m.service.exists = true;
  m.service.state = SERVICE_RUNNING;
  m.service.controlsAccepted = 0x7;
  m.service.startType = SERVICE_AUTO_START;

  const int code = testbed::RunProgram({});

  const sim::Transfer* data = nullptr;
  for (const sim::Transfer& t : m.scanner.transfers) {
    if (t.kind == sim::Transfer::kData) data = &t;
  }
  const bool done = m.output.find("Burning firmware done!!") != std::string::npos;
  const bool whole = data != nullptr && data->length == sim::EmbeddedImageLength() &&
                     data->crc32 == sim::Crc32(sim::EmbeddedImage(), sim::EmbeddedImageLength());
  fprintf(stderr, "clean update: exit %d, %s, image %s (%lu bytes), sent from %s\n", code,
          done ? "done" : "NOT done", whole ? "whole" : "NOT whole",
          static_cast<unsigned long>(sim::EmbeddedImageLength()),
          data != nullptr && data->address == sim::EmbeddedImage() ? "the embedded image"
                                                                   : "elsewhere");
  return code == 0 && done && whole ? 0 : 1;
}
