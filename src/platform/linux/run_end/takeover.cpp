// Nothing stands between the program and the scanner but what the interface claim settles, so
// nothing is taken over and nothing is given back at the way out.
#include "service/takeover.h"

bool TakeOverService(CWIAControl*) { return false; }

void RestoreServiceStep(CWIAControl*, bool, unsigned short) {}
