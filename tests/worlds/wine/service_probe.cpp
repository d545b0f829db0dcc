// A test program for the still-image service on a real service manager: the program's own
// take-over and restore, compiled from the same sources, with the service's state and start type
// read back after each step. Built with the Windows exe, never shipped.
//
//   service_probe state          the state, controls accepted, wait hint and start type
//   service_probe takeover       TakeOverService, then the state
//   service_probe restore        the restore step of a run that took the service over
//   service_probe cycle          take-over, state, restore step, state: one run's worth
//   service_probe start-type N   sets the start type (to put a test prefix back as it was)
//
// Every state line reads "state=S controls=C hint=H start=T"; a value that could not be read
// is -1, and the line then ends with " failed=CALL:ERROR", the first call that failed and its
// last-error, so a reading that failed says why. The exit code is 0 unless the command line is
// wrong.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/windows_api.h"
#include "service/takeover.h"
#include "service/wia_control.h"

namespace {

// The first call of a state line that failed, and its last-error.
const char* g_failedCall = NULL;
DWORD g_failedError = 0;

void NoteFailure(const char* call) {
  if (g_failedCall == NULL) {
    g_failedError = GetLastError();
    g_failedCall = call;
  }
}

// Reads the start type on handles of its own, so the controller under test is not disturbed.
long ReadStartType() {
  long startType = -1;
  SC_HANDLE manager = OpenSCManagerA(NULL, NULL, GENERIC_EXECUTE);
  if (manager == NULL) {
    NoteFailure("OpenSCManagerA");
    return startType;
  }
  SC_HANDLE service = OpenServiceA(manager, kStillImageServiceName, SERVICE_QUERY_CONFIG);
  if (service == NULL) NoteFailure("OpenServiceA");
  if (service != NULL) {
    DWORD needed = 0;
    QueryServiceConfigA(service, NULL, 0, &needed);
    if (needed == 0) NoteFailure("QueryServiceConfigA");
    if (needed != 0) {
      LPQUERY_SERVICE_CONFIGA config =
          static_cast<LPQUERY_SERVICE_CONFIGA>(LocalAlloc(LMEM_FIXED, needed));
      if (config != NULL) {
        if (QueryServiceConfigA(service, config, needed, &needed)) {
          startType = static_cast<long>(config->dwStartType);
        } else {
          NoteFailure("QueryServiceConfigA");
        }
        LocalFree(config);
      }
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return startType;
}

void PrintState(const char* label) {
  long state = -1, controls = -1, hint = -1;
  g_failedCall = NULL;
  SC_HANDLE manager = OpenSCManagerA(NULL, NULL, GENERIC_EXECUTE);
  if (manager == NULL) NoteFailure("OpenSCManagerA");
  if (manager != NULL) {
    SC_HANDLE service = OpenServiceA(manager, kStillImageServiceName, SERVICE_QUERY_STATUS);
    if (service == NULL) NoteFailure("OpenServiceA");
    if (service != NULL) {
      SERVICE_STATUS status;
      memset(&status, 0, sizeof status);
      if (QueryServiceStatus(service, &status)) {
        state = static_cast<long>(status.dwCurrentState);
        controls = static_cast<long>(status.dwControlsAccepted);
        hint = static_cast<long>(status.dwWaitHint);
      } else {
        NoteFailure("QueryServiceStatus");
      }
      CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
  }
  const long startType = ReadStartType();
  printf("%s state=%ld controls=%ld hint=%ld start=%ld", label, state, controls, hint, startType);
  if (g_failedCall != NULL) {
    printf(" failed=%s:%lu", g_failedCall, static_cast<unsigned long>(g_failedError));
  }
  printf("\n");
}

// The take-over as a run makes it: whether it took the service, then the state it left.
bool TakeOver(CWIAControl* control, const char* label) {
  const bool taken = TakeOverService(control);
  printf("\ntaken=%d\n", taken ? 1 : 0);
  PrintState(label);
  return taken;
}

void Restore(CWIAControl* control, bool taken) {
  RestoreServiceStep(control, taken, 0);
  printf("\n");
  PrintState("after");
}

int Usage() {
  printf("usage: service_probe state|takeover|restore|cycle|start-type N\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const char* command = argv[1];
  if (strcmp(command, "state") == 0) {
    PrintState("now");
  } else if (strcmp(command, "takeover") == 0) {
    CWIAControl control;
    TakeOver(&control, "after");
  } else if (strcmp(command, "restore") == 0) {
    CWIAControl control;
    Restore(&control, true);
  } else if (strcmp(command, "cycle") == 0) {
    CWIAControl control;
    Restore(&control, TakeOver(&control, "during"));
  } else if (strcmp(command, "start-type") == 0 && argc == 3) {
    CWIAControl control;
    const BOOL done = control.SetStartType(static_cast<BYTE>(atoi(argv[2])));
    printf("\nset=%d\n", done ? 1 : 0);
    PrintState("now");
  } else {
    return Usage();
  }
  return 0;
}
