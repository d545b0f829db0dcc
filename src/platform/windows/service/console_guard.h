// What the Windows take-over and the tests share with the interrupt guard's console handler.
#pragma once

#include "service/wia_control.h"

// The take-over has decided to take the service over: from now on an interrupt restores it.
void NoteServiceTakenOver();

// The take-over's SetStartType(SERVICE_DISABLED), under the guard's lock; skipped once an
// interrupt has been handled.
void DisableServiceForUpdate(CWIAControl* control);

// The handler itself, exposed so tests can deliver a console event the way Windows does.
BOOL WINAPI InterruptGuardHandler(DWORD ctrlType);
