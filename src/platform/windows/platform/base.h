// What the product core needs of its platform beside the functions declared in its own headers
// (src/core): the types it is written in, the clock, the pause and the user's language. In the
// exe they are <windows.h>'s own, natively the simulated machine's (both through windows_api.h);
// the Linux build has its own header of this name (src/platform/linux/platform/base.h). The three
// functions stay inline here, unlike the rest of the platform's: out of line, the exe changes.
#pragma once

#include "platform/windows_api.h"

// Milliseconds on the tick counter, which wraps after 49.7 days.
inline DWORD ReadTickCount() { return GetTickCount(); }

inline void PauseFor(DWORD milliseconds) { Sleep(milliseconds); }

inline LANGID ReadUserLanguage() { return GetUserDefaultLangID(); }
