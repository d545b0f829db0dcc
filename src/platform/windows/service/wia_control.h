// The program's one link to the service control manager, about the still-image service.
#pragma once

#include "platform/windows_api.h"

extern const char kStillImageServiceName[];  // "STISVC"

// Access asked of the service: query and change its configuration, query its status, start and
// stop it; nothing more.
const DWORD kServiceAccess = SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS |
                             SERVICE_START | SERVICE_STOP;

// Bounds on the two waits for the service, measured on the tick counter. A healthy service
// settles within a few seconds and the service manager itself gives up on a start after 30 s;
// past a minute the service is not coming, and the run must not hang on it.
const DWORD kServiceStopWaitMs = 60000;
const DWORD kServiceStartWaitMs = 60000;

class CWIAControl {
 public:
  CWIAControl();
  virtual ~CWIAControl();

  // Opens the manager and the service when needed and copies a fresh status into `status`
  // (which may be m_status). A failed open or query leaves both handles closed.
  BOOL GetServiceStatus(SERVICE_STATUS* status);

  // TRUE when the service already had `startType` or the change succeeded. May print
  // "QueryServiceConfig failed (%d)" with no line feed, unless `reportFailure` is FALSE: the
  // console handler must not print, since it runs beside the main thread's output.
  BOOL SetStartType(BYTE startType, BOOL reportFailure = TRUE);

  // Automatic start, then, when the service is stopped, a start and a bounded wait for it to run.
  BOOL RestoreService();

  // How many times SetStartType has printed "QueryServiceConfig failed (%d)": that text ends
  // without a line feed, so whatever is printed next knows whether it continues its line.
  int ConfigFailuresShown() const { return m_configFailuresShown; }

  // Open to the take-over, which stops the service through these directly.
  SC_HANDLE m_hSCManager;
  SC_HANDLE m_hService;
  SERVICE_STATUS m_status;

 private:
  void ReportConfigFailure(DWORD error);

  int m_configFailuresShown;

  CWIAControl(const CWIAControl&);
  CWIAControl& operator=(const CWIAControl&);
};

// The shape both service waits share: query; then sleep the reported wait hint and test, until
// the service reports `awaited`, a query fails, or `boundMs` has passed on the tick counter. The
// state is first tested after the first sleep, and no sleep runs past the bound.
enum ServiceWaitEnd { kServiceWaitReached, kServiceWaitQueryFailed, kServiceWaitBound };
ServiceWaitEnd WaitForServiceState(SC_HANDLE service, SERVICE_STATUS* status, DWORD awaited,
                                   DWORD boundMs);
