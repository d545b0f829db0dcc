// Taking the still-image service out of the way for the update and giving it back.
#pragma once

#include "service/wia_control.h"

// Stops and disables the service when it accepts controls. Returns whether it was taken over:
// the first status read succeeded and the service accepted controls. Never fails the run.
bool TakeOverService(CWIAControl* control);

// The restore step of every way out: automatic start and running again, when taken over. When
// the service is not seen back afterwards, the run's last line says so in the language `row`.
void RestoreServiceStep(CWIAControl* control, bool serviceTakenOver, unsigned short row);

// The line a run prints when the service it took over is not back, by language row: English,
// then Big5. Not a catalogue message; printed with "%s\n", so an empty line follows it.
extern const char* const kServiceNotRestoredText[2];
