// Keeps an interrupted run from leaving the machine as the update had to change it.
#pragma once

// Installs the guard; called once, at the start of the run, before the scanner is looked for.
// From then on an interrupt (and, where the platform allows, every way the process can end)
// gives back what the run holds, and prints nothing of its own.
//
// Windows: Ctrl+C, Ctrl+Break or closing the console ends the process wherever it is, and the
// restore at the way out never runs. The guard's console handler then sets the still-image
// service's start type back to automatic, and nothing more: starting it mid-burn would let it
// talk to the scanner, and a console close allows only a few seconds. It uses a controller of
// its own, so it shares no handle with the main thread, and a lock it shares with the
// take-over's disabling (platform/windows/service/console_guard.h), so the take-over can never
// disable the service after the handler has run.
// Linux: from here on SIGINT, SIGQUIT, SIGTERM and SIGHUP (each unless the program was started
// with it ignored) end the run as themselves, after the scanner is given back, and nothing more
// is printed; a return from main or exit() gives it back too.
void InstallInterruptGuard();
