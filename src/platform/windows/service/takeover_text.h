// The line a run prints when the service it took over is not back.
#pragma once

// By language row: English, then Big5. Not a catalogue message; printed with "%s\n", so an empty
// line follows it.
extern const char* const kServiceNotRestoredText[2];
