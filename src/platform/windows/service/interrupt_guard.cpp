#include "service/interrupt_guard.h"

#include "service/console_guard.h"

namespace {

CRITICAL_SECTION g_lock;
bool g_installed = false;
// Both read and written only under g_lock.
bool g_takenOver = false;
bool g_interrupted = false;

}  // namespace

void InstallInterruptGuard() {
  if (!g_installed) {
    InitializeCriticalSection(&g_lock);
    g_installed = true;
  }
  EnterCriticalSection(&g_lock);
  g_takenOver = false;
  g_interrupted = false;
  LeaveCriticalSection(&g_lock);
  SetConsoleCtrlHandler(InterruptGuardHandler, TRUE);
}

void NoteServiceTakenOver() {
  if (!g_installed) return;
  EnterCriticalSection(&g_lock);
  g_takenOver = true;
  LeaveCriticalSection(&g_lock);
}

void DisableServiceForUpdate(CWIAControl* control) {
  if (!g_installed) {
    control->SetStartType(SERVICE_DISABLED);
    return;
  }
  EnterCriticalSection(&g_lock);
  if (!g_interrupted) control->SetStartType(SERVICE_DISABLED);
  LeaveCriticalSection(&g_lock);
}

BOOL WINAPI InterruptGuardHandler(DWORD ctrlType) {
  if (ctrlType == CTRL_C_EVENT || ctrlType == CTRL_BREAK_EVENT || ctrlType == CTRL_CLOSE_EVENT) {
    if (g_installed) {
      EnterCriticalSection(&g_lock);
      g_interrupted = true;
      if (g_takenOver) {
        // Silent: the program prints nothing new, and a failure here has no one to tell.
        CWIAControl own;
        own.SetStartType(SERVICE_AUTO_START, FALSE);
      }
      LeaveCriticalSection(&g_lock);
    }
  }
  // Not handled: the process ends as it would have without the handler.
  return FALSE;
}
