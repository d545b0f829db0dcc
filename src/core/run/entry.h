// The program's entry, as a function so that tests can run whole programs in-process.
#pragma once

// Always returns 0: success and failure show only in the messages.
int ScanfwMain(int argc, char** argv);
