#include "service/wia_control.h"

#include <cstdio>
#include <cstring>

const char kStillImageServiceName[] = "STISVC";

CWIAControl::CWIAControl() : m_hSCManager(NULL), m_hService(NULL), m_configFailuresShown(0) {
  memset(&m_status, 0, sizeof m_status);
}

// The manager is closed before the service here; the failure path of GetServiceStatus closes
// them the other way round.
CWIAControl::~CWIAControl() {
  if (m_hSCManager != NULL) {
    CloseServiceHandle(m_hSCManager);
    m_hSCManager = NULL;
  }
  if (m_hService != NULL) {
    CloseServiceHandle(m_hService);
    m_hService = NULL;
  }
}

BOOL CWIAControl::GetServiceStatus(SERVICE_STATUS* status) {
  if (status == NULL) return FALSE;
  if (m_hSCManager == NULL) {
    m_hSCManager = OpenSCManagerA(NULL, NULL, GENERIC_EXECUTE);
    if (m_hSCManager == NULL) return FALSE;
  }
  if (m_hService == NULL) {
    m_hService = OpenServiceA(m_hSCManager, kStillImageServiceName, kServiceAccess);
    if (m_hService == NULL) {
      CloseServiceHandle(m_hSCManager);
      m_hSCManager = NULL;
      return FALSE;
    }
  }
  memset(&m_status, 0, sizeof m_status);
  if (!QueryServiceStatus(m_hService, &m_status)) {
    // Both closed, so the next operation starts again from the manager.
    CloseServiceHandle(m_hService);
    m_hService = NULL;
    CloseServiceHandle(m_hSCManager);
    m_hSCManager = NULL;
    return FALSE;
  }
  if (status != &m_status) memcpy(status, &m_status, sizeof m_status);
  return TRUE;
}

BOOL CWIAControl::SetStartType(BYTE startType, BOOL reportFailure) {
  const DWORD wanted = startType;
  if (m_hSCManager == NULL || m_hService == NULL) {
    GetServiceStatus(&m_status);
    if (m_hSCManager == NULL || m_hService == NULL) return FALSE;
  }
  DWORD needed = 0;
  DWORD size = 0;
  LPQUERY_SERVICE_CONFIGA config = NULL;
  const BOOL sized = QueryServiceConfigA(m_hService, NULL, 0, &needed);
  if (!sized) {
    DWORD error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER) {
      if (reportFailure) ReportConfigFailure(error);
      return FALSE;
    }
    size = needed;
    config = static_cast<LPQUERY_SERVICE_CONFIGA>(LocalAlloc(LMEM_FIXED, size));
    if (config != NULL) memset(config, 0, size);
  }
  // A failed allocation skips the query. A size query that succeeded leaves no buffer; the query
  // is still asked, so the message carries the manager's own error, and fails for want of one.
  BOOL queried = FALSE;
  if (config != NULL || sized) queried = QueryServiceConfigA(m_hService, config, size, &needed);
  if (!queried || config == NULL) {
    if (reportFailure) ReportConfigFailure(GetLastError());
    if (config != NULL) LocalFree(config);
    return FALSE;
  }
  if (config->dwStartType == wanted) {
    LocalFree(config);
    return TRUE;
  }
  BOOL changed = ChangeServiceConfigA(m_hService, SERVICE_NO_CHANGE, wanted, SERVICE_NO_CHANGE,
                                      NULL, NULL, NULL, NULL, NULL, NULL, NULL);
  if (!changed) GetLastError();  // fetched and dropped: nothing about it is shown
  LocalFree(config);
  return changed ? TRUE : FALSE;
}

// The controller's one text of its own: no line feed, and the code printed signed.
void CWIAControl::ReportConfigFailure(DWORD error) {
  printf("QueryServiceConfig failed (%d)", static_cast<int>(error));
  ++m_configFailuresShown;
}

BOOL CWIAControl::RestoreService() {
  if (!SetStartType(SERVICE_AUTO_START)) return FALSE;
  if (!GetServiceStatus(&m_status)) return TRUE;
  if (m_status.dwCurrentState != SERVICE_STOPPED) return TRUE;
  if (!StartServiceA(m_hService, 0, NULL)) return FALSE;
  WaitForServiceState(m_hService, &m_status, SERVICE_RUNNING, kServiceStartWaitMs);
  return TRUE;
}

ServiceWaitEnd WaitForServiceState(SC_HANDLE service, SERVICE_STATUS* status, DWORD awaited,
                                   DWORD boundMs) {
  const DWORD start = GetTickCount();
  if (!QueryServiceStatus(service, status)) return kServiceWaitQueryFailed;
  for (;;) {
    // Unsigned differences stay right across the wrap of the tick counter.
    const DWORD elapsed = GetTickCount() - start;
    if (elapsed >= boundMs) return kServiceWaitBound;
    const DWORD remaining = boundMs - elapsed;
    // A wait hint of 0xFFFFFFFF would otherwise be a sleep without end.
    Sleep(status->dwWaitHint < remaining ? status->dwWaitHint : remaining);
    if (status->dwCurrentState == awaited) return kServiceWaitReached;
    if (!QueryServiceStatus(service, status)) return kServiceWaitQueryFailed;
  }
}
