// Keeps an interrupted run from leaving the still-image service disabled for good.
//
// Ctrl+C, Ctrl+Break or closing the console ends the process wherever it is, and the restore at
// the way out never runs. The guard's console handler then sets the service's start type back to
// automatic, and nothing more: starting it mid-burn would let it talk to the scanner, and a
// console close allows only a few seconds. It uses a controller of its own, so it shares no
// handle with the main thread, and a lock it shares with the take-over's disabling, so the
// take-over can never disable the service after the handler has run.
#pragma once

#include "service/wia_control.h"

// Installs the console handler; called once at the start of the run.
void InstallInterruptGuard();

// The take-over has decided to take the service over: from now on an interrupt restores it.
void NoteServiceTakenOver();

// The take-over's SetStartType(SERVICE_DISABLED), under the guard's lock; skipped once an
// interrupt has been handled.
void DisableServiceForUpdate(CWIAControl* control);

// The handler itself, exposed so tests can deliver a console event the way Windows does.
BOOL WINAPI InterruptGuardHandler(DWORD ctrlType);
