#include "service/takeover.h"

#include <cstring>

#include "service/interrupt_guard.h"

bool TakeOverService(CWIAControl* control) {
  SERVICE_STATUS initialStatus;
  memset(&initialStatus, 0, sizeof initialStatus);
  if (!control->GetServiceStatus(&initialStatus)) return false;
  // A stopped service accepts no controls: it is left exactly as it is.
  if (initialStatus.dwControlsAccepted == 0) return false;
  NoteServiceTakenOver();

  if (!control->GetServiceStatus(&control->m_status) ||
      control->m_status.dwCurrentState != SERVICE_RUNNING) {
    DisableServiceForUpdate(control);
    return true;
  }
  // Refused: the service keeps running with the start type it had.
  if (!ControlService(control->m_hService, SERVICE_CONTROL_STOP, &control->m_status)) return true;
  // Every end of the wait, the bound included, leads to the disabled start type.
  WaitForServiceState(control->m_hService, &control->m_status, SERVICE_STOPPED, kServiceStopWaitMs);
  DisableServiceForUpdate(control);
  return true;
}

void RestoreServiceStep(CWIAControl* control, bool serviceTakenOver) {
  if (!serviceTakenOver) return;
  control->RestoreService();
}
