// Keeps an interrupted run from leaving the scanner claimed and its kernel driver detached.
#pragma once

// From here on SIGINT, SIGQUIT, SIGTERM and SIGHUP (each unless the program was started with it
// ignored) end the run as themselves, after the scanner is given back, and nothing more is
// printed; a return from main or exit() gives it back too. Called once, at the start of the run.
void InstallInterruptGuard();
