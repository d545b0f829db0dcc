/*
 * Reads and sets Wine's still-image service for the harness, through the service
 * API (Wine 8's sc knows neither qc nor config).
 *
 *   stisvc_ctl.exe STEP...     STEP: query | set START running|stopped
 *
 * Steps run in order. `query` prints one line:
 *   state=S controls=C wait-hint=W start=T
 * `set` gives the service start type START (2, 3 or 4), brings it to the state
 * asked for and waits until it is there, then prints the query line too.
 * Exit code 0 when every step succeeded; a failing step prints `error ...` and
 * ends the run with 1.
 */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "protocol.h"

#define SETTLE_MS 30000
#define POLL_MS 20

static SC_HANDLE g_service;

static int fail(const char *what)
{
    printf("error %s %lu\n", what, (unsigned long)GetLastError());
    return 0;
}

static int status(SERVICE_STATUS *st)
{
    return QueryServiceStatus(g_service, st) ? 1 : fail("QueryServiceStatus");
}

static int start_type(DWORD *type)
{
    /* Wine fails the size query with 122 and a size, as Windows does. */
    union {
        QUERY_SERVICE_CONFIGA config;
        BYTE bytes[8192];
    } buf;
    DWORD needed = 0;
    if (!QueryServiceConfigA(g_service, &buf.config, sizeof(buf), &needed))
        return fail("QueryServiceConfigA");
    *type = buf.config.dwStartType;
    return 1;
}

static int query(void)
{
    SERVICE_STATUS st;
    DWORD type = 0;
    if (!status(&st) || !start_type(&type))
        return 0;
    printf("state=%lu controls=%lu wait-hint=%lu start=%lu\n", (unsigned long)st.dwCurrentState,
           (unsigned long)st.dwControlsAccepted, (unsigned long)st.dwWaitHint, (unsigned long)type);
    return 1;
}

/* Waits while the service is in a pending state; gives the state it settled in. */
static int settle(DWORD *state)
{
    DWORD start = GetTickCount();
    SERVICE_STATUS st;
    for (;;) {
        if (!status(&st))
            return 0;
        if (st.dwCurrentState == SERVICE_STOPPED || st.dwCurrentState == SERVICE_RUNNING ||
            st.dwCurrentState == SERVICE_PAUSED) {
            *state = st.dwCurrentState;
            return 1;
        }
        if (GetTickCount() - start > SETTLE_MS) {
            SetLastError(st.dwCurrentState);
            return fail("settle-timeout-state");
        }
        Sleep(POLL_MS);
    }
}

static int wait_for(DWORD wanted)
{
    DWORD state = 0;
    if (!settle(&state))
        return 0;
    if (state != wanted) {
        SetLastError(state);
        return fail("ended-in-state");
    }
    return 1;
}

static int set_start_type(DWORD type)
{
    if (!ChangeServiceConfigA(g_service, SERVICE_NO_CHANGE, type, SERVICE_NO_CHANGE, NULL, NULL,
                              NULL, NULL, NULL, NULL, NULL))
        return fail("ChangeServiceConfigA");
    return 1;
}

static int set(DWORD type, int running)
{
    DWORD state = 0;
    /* A disabled service cannot be started: a running one is disabled once it runs. */
    if (!set_start_type(running && type == SERVICE_DISABLED ? SERVICE_DEMAND_START : type))
        return 0;
    /* A stop while it is still starting fails with 1052: let it settle first. */
    if (!settle(&state))
        return 0;
    if (running && state != SERVICE_RUNNING) {
        if (!StartServiceA(g_service, 0, NULL))
            return fail("StartServiceA");
        if (!wait_for(SERVICE_RUNNING))
            return 0;
    } else if (!running && state != SERVICE_STOPPED) {
        SERVICE_STATUS st;
        if (!ControlService(g_service, SERVICE_CONTROL_STOP, &st))
            return fail("ControlService");
        if (!wait_for(SERVICE_STOPPED))
            return 0;
    }
    if (running && type == SERVICE_DISABLED && !set_start_type(type))
        return 0;
    return query();
}

int main(int argc, char **argv)
{
    SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    int i, ok = 1;
    if (!manager)
        return fail("OpenSCManagerA"), 1;
    g_service = OpenServiceA(manager, STILL_IMAGE_SERVICE, SERVICE_ALL_ACCESS);
    if (!g_service)
        return fail("OpenServiceA"), 1;
    for (i = 1; ok && i < argc; i++) {
        if (strcmp(argv[i], "query") == 0) {
            ok = query();
        } else if (strcmp(argv[i], "set") == 0 && i + 2 < argc) {
            DWORD type = strtoul(argv[i + 1], NULL, 10);
            const char *state = argv[i + 2];
            if (type < 2 || type > 4 || (strcmp(state, "running") && strcmp(state, "stopped"))) {
                printf("error usage set START running|stopped\n");
                ok = 0;
            } else {
                ok = set(type, strcmp(state, "running") == 0);
            }
            i += 2;
        } else {
            printf("error usage %s\n", argv[i]);
            ok = 0;
        }
    }
    fflush(stdout);
    CloseServiceHandle(g_service);
    CloseServiceHandle(manager);
    return ok ? 0 : 1;
}
