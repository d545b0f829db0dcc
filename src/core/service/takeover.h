// Whatever stands between the program and the scanner, taken out of the way for the update and
// given back at every way out of it.
#pragma once

#include "service/wia_control.h"

// Takes over what would otherwise talk to the scanner during the update, through `control`,
// which the run holds from its start. Returns whether anything was taken over, which the
// restore step is given. Never fails the run and prints nothing of the catalogue.
//
// Windows: stops and disables the still-image service when it accepts controls; true when the
// first status read succeeded and the service accepted controls.
// Linux: the interface claim settles it, so nothing is taken over: always false.
bool TakeOverService(CWIAControl* control);

// The restore step of every way out of the update: gives back what TakeOverService took.
//
// Windows: automatic start and running again, when taken over; when the service is not seen
// back afterwards, the run's last line says so in the language `row`
// (platform/windows/service/takeover_text.h).
// Linux: nothing to give back; the scanner itself is given back by the interrupt guard's exit
// handler.
void RestoreServiceStep(CWIAControl* control, bool serviceTakenOver, unsigned short row);
