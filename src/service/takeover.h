// Taking the still-image service out of the way for the update and giving it back.
#pragma once

#include "service/wia_control.h"

// Stops and disables the service when it accepts controls. Returns whether it was taken over:
// the first status read succeeded and the service accepted controls. Never fails the run.
bool TakeOverService(CWIAControl* control);

// The restore step of every way out: automatic start and running again, when taken over.
void RestoreServiceStep(CWIAControl* control, bool serviceTakenOver);
