#include "service/takeover.h"

#include <cstdio>
#include <cstring>

#include "service/console_guard.h"
#include "service/takeover_text.h"

// The user is told what the README's repair for a service left disabled says.
const char* const kServiceNotRestoredText[2] = {
    "The still-image service (STISVC) was not restored to automatic start and running. Repair "
    "it in an administrator console: sc config stisvc start= auto, then sc start stisvc\n",
    // 靜態影像服務 (STISVC) 未能恢復為自動啟動並執行。請在以系統管理員身分開啟的命令提示字元中
    // 修復：sc config stisvc start= auto，然後 sc start stisvc
    "\xC0\x52\xBA\x41\xBC\x76\xB9\xB3\xAA\x41\xB0\xC8 (STISVC) \xA5\xBC\xAF\xE0\xAB\xEC\xB4\x5F"
    "\xAC\xB0\xA6\xDB\xB0\xCA\xB1\xD2\xB0\xCA\xA8\xC3\xB0\xF5\xA6\xE6\xA1\x43\xBD\xD0\xA6\x62"
    "\xA5\x48\xA8\x74\xB2\xCE\xBA\xDE\xB2\x7A\xAD\xFB\xA8\xAD\xA4\xC0\xB6\x7D\xB1\xD2\xAA\xBA"
    "\xA9\x52\xA5\x4F\xB4\xA3\xA5\xDC\xA6\x72\xA4\xB8\xA4\xA4\xAD\xD7\xB4\x5F\xA1\x47"
    "sc config stisvc start= auto\xA1\x41\xB5\x4D\xAB\xE1 sc start stisvc\n",
};

namespace {

// The service manager never hands out a configuration larger than 8 KiB, so one query with a
// buffer of that size reads it whole.
const DWORD kWholeConfigBytes = 8192;

// Back means what the restore is for: automatic start, and running. One status query and one
// configuration query; a query that fails cannot show it back. Pending states are not running:
// a service still stopping, or still starting when the start wait's bound ran out, may never
// get there. A paused service is back: the run neither stopped nor started it, and a start
// request cannot change it.
bool ServiceIsBack(CWIAControl* control) {
  if (!control->GetServiceStatus(&control->m_status)) return false;
  const DWORD state = control->m_status.dwCurrentState;
  if (state != SERVICE_RUNNING && state != SERVICE_PAUSED) return false;
  QUERY_SERVICE_CONFIGA config[kWholeConfigBytes / sizeof(QUERY_SERVICE_CONFIGA) + 1];
  DWORD needed = 0;
  if (!QueryServiceConfigA(control->m_hService, config, sizeof config, &needed)) return false;
  return config[0].dwStartType == SERVICE_AUTO_START;
}

}  // namespace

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

void RestoreServiceStep(CWIAControl* control, bool serviceTakenOver, unsigned short row) {
  if (!serviceTakenOver) return;
  const int failuresShown = control->ConfigFailuresShown();
  // Its result is not acted on: nothing is retried, and the check below sees what it achieved.
  control->RestoreService();
  if (ServiceIsBack(control)) return;
  // "QueryServiceConfig failed (N)" left its line open: the notice starts a line of its own.
  if (control->ConfigFailuresShown() != failuresShown) printf("\n");
  printf("%s\n", kServiceNotRestoredText[row == 1 ? 1 : 0]);
}
