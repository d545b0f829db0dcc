// Nothing stands between the program and the scanner but what the interface claim settles, so
// nothing is taken over and nothing is given back at the way out.
#pragma once

#include "service/wia_control.h"

inline bool TakeOverService(CWIAControl*) { return false; }

inline void RestoreServiceStep(CWIAControl*, bool, unsigned short) {}
