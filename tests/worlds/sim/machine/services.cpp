// The service control manager with one service of interest, the still-image service. Its start
// type persists for the whole run, as in the real configuration database.
#include <strings.h>

#include <cstring>

#include "worlds/sim/machine/call_scope.h"

using sim::Machine;

namespace sim {
namespace {

const DWORD kStillImageControls = 0x7;  // stop, pause/continue, shutdown

// What every call on a service handle does first: it takes its virtual time, then fails on a
// handle that is no service's or a missing argument, or as the test planned. True when it failed.
bool Refused(Machine::CallScope& c, SC_HANDLE service, bool argumentMissing) {
  c.m.Advance(c.m.service.callMs);
  if (c.Find(service, HandleKind::kService) == nullptr || argumentMissing) {
    c.False(ERROR_INVALID_HANDLE);
    return true;
  }
  return c.FailsAsPlanned("FALSE");
}

// Moves a pending service on by one status query.
void Progress(Service& s, int& pendingQueries) {
  if (s.state == SERVICE_STOP_PENDING) {
    if (s.stop == StopBehaviour::kNever) return;
    // Status queries are what drive a pending change. With stopAfterQueries at 3, the first two
    // queries still report the pending state and the third reports stopped; 0 or 1 completes on
    // the first.
    if (++pendingQueries >= s.stopAfterQueries) {
      s.state = SERVICE_STOPPED;
      s.controlsAccepted = 0;
      pendingQueries = 0;
    }
  } else if (s.state == SERVICE_START_PENDING) {
    if (s.startNeverCompletes) return;
    if (++pendingQueries >= s.startAfterQueries) {
      // A start that falls back ends as stopped and accepts no controls.
      s.state = s.startFallsBack ? SERVICE_STOPPED : SERVICE_RUNNING;
      s.controlsAccepted = s.startFallsBack ? 0 : kStillImageControls;
      pendingQueries = 0;
    }
  }
}

void Fill(const Service& s, LPSERVICE_STATUS status) {
  memset(status, 0, sizeof *status);
  status->dwServiceType = 0x20;  // a shared-process service
  status->dwCurrentState = s.state;
  status->dwControlsAccepted = s.controlsAccepted;
  status->dwWaitHint = s.waitHint;
}

const char kBinaryPath[] = "C:\\windows\\system32\\svchost.exe -k imgsvc";
const char kDisplayName[] = "Still image service";

DWORD ConfigSize() {
  // Must match what QueryServiceConfigA lays out after the structure. Each sizeof counts the
  // terminating NUL, and the two 1s are the empty load order group and dependencies: 42 + 1 + 1 +
  // 12 + 20 = 76 bytes of strings.
  return static_cast<DWORD>(sizeof(QUERY_SERVICE_CONFIGA) + sizeof kBinaryPath + 1 + 1 +
                            sizeof "LocalSystem" + sizeof kDisplayName);
}

}  // namespace
}  // namespace sim

SC_HANDLE WINAPI OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access) {
  Machine::CallScope c("OpenSCManagerA");
  c.Args({sim::Str(machine), sim::Str(database), sim::Hex(access)});
  c.m.Advance(c.m.service.callMs);
  if (c.FailsAsPlanned("NULL")) return NULL;
  HANDLE h = c.NewHandle(sim::HandleKind::kScManager, "ServicesActive");
  c.Result(sim::Ptr(h));
  return h;
}

SC_HANDLE WINAPI OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access) {
  Machine::CallScope c("OpenServiceA");
  c.Args({sim::Ptr(manager), sim::Str(name), sim::Hex(access)});
  c.m.Advance(c.m.service.callMs);
  DWORD error = 0;
  // The first cause that applies decides the error: a bad manager handle, an unknown name, missing
  // rights, and a planned fault only when the call would otherwise succeed. The null test must
  // precede strcasecmp, which reads through the pointer.
  if (c.Find(manager, sim::HandleKind::kScManager) == nullptr) {
    error = ERROR_INVALID_HANDLE;
  } else if (name == nullptr || strcasecmp(name, "STISVC") != 0 || !c.m.service.exists) {
    error = ERROR_SERVICE_DOES_NOT_EXIST;
  } else if (!c.m.service.rights) {
    error = ERROR_ACCESS_DENIED;
  } else if (c.fault.mode == sim::FaultMode::kZero) {
    error = c.fault.error;
  }
  if (error != 0) {
    c.Fail(error, "NULL");
    return NULL;
  }
  HANDLE h = c.NewHandle(sim::HandleKind::kService, name);
  c.Result(sim::Ptr(h));
  return h;
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
  Machine::CallScope c("QueryServiceStatus");
  c.Args({sim::Ptr(service), status == nullptr ? "NULL" : "status"});
  if (sim::Refused(c, service, status == nullptr)) return FALSE;
  // Progress comes before Fill, so the query that completes a change already reports the new
  // state.
  sim::Progress(c.m.service, c.ServicePendingQueries());
  sim::Fill(c.m.service, status);
  c.Result("TRUE state=" + sim::Dec(status->dwCurrentState));
  return TRUE;
}

BOOL WINAPI QueryServiceConfigA(SC_HANDLE service, LPQUERY_SERVICE_CONFIGA config, DWORD size,
                                LPDWORD needed) {
  Machine::CallScope c("QueryServiceConfigA");
  c.Args({sim::Ptr(service), config == nullptr ? "NULL" : "buffer", sim::Dec(size),
          needed == nullptr ? "NULL" : "count"});
  // Only the count pointer is mandatory; a null config is the usual way to ask for the size and is
  // answered below.
  if (sim::Refused(c, service, needed == nullptr)) return FALSE;
  // A planned count makes the call claim success while the buffer stays as the caller left it.
  if (c.fault.mode == sim::FaultMode::kCount) {
    *needed = c.fault.count;
    c.Result("TRUE unwritten");
    return TRUE;
  }
  const DWORD want = sim::ConfigSize();
  if (config == nullptr || size < want) {
    *needed = want;
    return c.False(ERROR_INSUFFICIENT_BUFFER);
  }
  // Clears the caller's whole buffer, which holds at least `want` bytes here. The two empty
  // strings below rely on these zeros as their terminators.
  memset(config, 0, size);
  // The strings follow the structure in the same buffer, so the pointers stored in config last
  // only as long as that buffer.
  char* strings = reinterpret_cast<char*>(config + 1);
  config->dwServiceType = 0x20;
  config->dwStartType = c.m.service.startType;
  config->dwErrorControl = 1;
  config->lpBinaryPathName = strcpy(strings, sim::kBinaryPath);
  strings += sizeof sim::kBinaryPath;
  config->lpLoadOrderGroup = strings++;
  config->lpDependencies = strings++;
  config->lpServiceStartName = strcpy(strings, "LocalSystem");
  strings += sizeof "LocalSystem";
  config->lpDisplayName = strcpy(strings, sim::kDisplayName);
  c.Result("TRUE startType=" + sim::Dec(config->dwStartType));
  return TRUE;
}

BOOL WINAPI ChangeServiceConfigA(SC_HANDLE service, DWORD type, DWORD startType, DWORD errorControl,
                                 LPCSTR path, LPCSTR group, LPDWORD tag, LPCSTR dependencies,
                                 LPCSTR startName, LPCSTR password, LPCSTR displayName) {
  Machine::CallScope c("ChangeServiceConfigA");
  c.Args({sim::Ptr(service), sim::Hex(type), sim::Dec(startType), sim::Hex(errorControl)});
  // These arguments are logged by pointer value and not as text, the password among them.
  for (const void* p : {static_cast<const void*>(path), static_cast<const void*>(group),
                        static_cast<const void*>(tag), static_cast<const void*>(dependencies),
                        static_cast<const void*>(startName), static_cast<const void*>(password),
                        static_cast<const void*>(displayName)}) {
    c.Arg(sim::Ptr(p));
  }
  if (sim::Refused(c, service, false)) return FALSE;
  // Of the settings passed, only the start type is stored. SERVICE_NO_CHANGE leaves it alone, but
  // the call still counts in configChanges.
  if (startType != SERVICE_NO_CHANGE) c.m.service.startType = startType;
  ++c.m.service.configChanges;
  c.Result("TRUE");
  return TRUE;
}

BOOL WINAPI ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
  Machine::CallScope c("ControlService");
  c.Args({sim::Ptr(service), sim::Dec(control), status == nullptr ? "NULL" : "status"});
  if (sim::Refused(c, service, status == nullptr)) return FALSE;
  sim::Service& s = c.m.service;
  if (control != SERVICE_CONTROL_STOP) return c.False(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  // Counted before the refusal below, so stopRequests includes stops the service turns down, but
  // not other controls.
  ++s.stopRequests;
  if (s.stop == sim::StopBehaviour::kRefuse || s.controlsAccepted == 0) {
    return c.False(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  }
  if (s.stop == sim::StopBehaviour::kAtOnce) {
    s.state = SERVICE_STOPPED;
    s.controlsAccepted = 0;
  } else {
    // The stop is only begun here; QueryServiceStatus finishes it, or under kNever leaves it
    // pending. The count restarts so that queries made for an earlier change do not shorten this
    // one.
    s.state = SERVICE_STOP_PENDING;
    c.ServicePendingQueries() = 0;
  }
  sim::Fill(s, status);
  c.Result("TRUE state=" + sim::Dec(status->dwCurrentState));
  return TRUE;
}

BOOL WINAPI StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR* argv) {
  Machine::CallScope c("StartServiceA");
  c.Args({sim::Ptr(service), sim::Dec(argc), argv == nullptr ? "NULL" : "args"});
  if (sim::Refused(c, service, false)) return FALSE;
  sim::Service& s = c.m.service;
  ++s.startRequests;
  // Reads the start type as it stands now, so a change made through ChangeServiceConfigA takes
  // effect on the next start.
  if (s.startType == SERVICE_DISABLED) return c.False(1058);  // the service is disabled
  if (s.state != SERVICE_STOPPED) return c.False(ERROR_SERVICE_ALREADY_RUNNING);
  // The call returns TRUE with the start merely pending; later status queries carry it to running
  // or, if it falls back, to stopped.
  s.state = SERVICE_START_PENDING;
  // With no controls accepted, ControlService refuses a stop until the service is running.
  s.controlsAccepted = 0;
  c.ServicePendingQueries() = 0;
  c.Result("TRUE");
  return TRUE;
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE object) {
  Machine::CallScope c("CloseServiceHandle");
  c.Arg(sim::Ptr(object));
  // Takes either kind of handle, the manager's or a service's.
  if (!c.Close(object, sim::HandleKind::kScManager, sim::HandleKind::kService)) {
    return c.False(ERROR_INVALID_HANDLE);
  }
  c.Result("TRUE");
  return TRUE;
}
