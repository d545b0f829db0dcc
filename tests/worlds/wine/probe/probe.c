/*
 * Talks to the emulated devices the way the updater does, so the driver and the
 * harness can be proven before the updater exists.
 *
 *   probe.exe VID PID NREADY NPROGRESS DATALEN
 *
 * Opens every \\.\usbscanN, queries each descriptor, and on the first device with
 * VID/PID sends NREADY ReadyQueries, one FirmwareWrite, DATALEN bytes of data and
 * NPROGRESS ProgressQueries (-1: until the state is no longer 7). It goes on after
 * a failed transfer, so the log shows that only the chosen transfer was hit.
 * Every outcome is one line on stdout.
 */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include "protocol.h"

typedef struct {
    unsigned short vid, pid, bcd, lang;
} DESCRIPTOR;


/* Returns the bytes moved, or -1 when the call, the wait or the result failed. */
static long transfer(HANDLE h, int is_write, const char *label, void *buf, DWORD len)
{
    OVERLAPPED ov;
    DWORD count = 0, wait;
    BOOL ok;
    const char *kind = is_write ? "write" : "read";

    ZeroMemory(&ov, sizeof(ov));
    ov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (is_write)
        ok = WriteFile(h, buf, len, &count, &ov);
    else
        ok = ReadFile(h, buf, len, &count, &ov);
    if (!ok && GetLastError() != ERROR_IO_PENDING) {
        printf("%s %s fail call error=%lu\n", label, kind, GetLastError());
        CloseHandle(ov.hEvent);
        return -1;
    }
    wait = WaitForSingleObject(ov.hEvent, 1000);
    if (wait != WAIT_OBJECT_0) {
        printf("%s %s fail wait=%lu\n", label, kind, wait);
        CloseHandle(ov.hEvent);
        return -1;
    }
    if (!GetOverlappedResult(h, &ov, &count, FALSE)) {
        printf("%s %s fail overlapped error=%lu\n", label, kind, GetLastError());
        CloseHandle(ov.hEvent);
        return -1;
    }
    CloseHandle(ov.hEvent);
    return (long)count;
}

static int state_of(const unsigned char *reply)
{
    return reply[SCANNER_STATE_OFFSET] | reply[SCANNER_STATE_OFFSET + 1] << 8;
}

/* One command and its reply; returns DeviceState, or -1 when there was none. */
static int exchange(HANDLE h, const char *label, unsigned char code, unsigned char selector,
                    unsigned argument, DWORD length)
{
    unsigned char block[SCANNER_COMMAND_LENGTH], reply[SCANNER_REPLY_LENGTH];
    long n;
    int i;

    scanner_command_block(block, code, selector, argument, length);
    n = transfer(h, 1, label, block, sizeof(block));
    if (n >= 0)
        printf("%s write ok n=%ld\n", label, n);
    memset(reply, 0, sizeof(reply));
    n = transfer(h, 0, label, reply, sizeof(reply));
    if (n < 0)
        return -1;
    printf("%s read ok n=%ld", label, n);
    if (n > SCANNER_STATE_OFFSET + 1)
        printf(" state=%u", state_of(reply));
    printf(" bytes=");
    for (i = 0; i < n; ++i)
        printf("%02x", reply[i]);
    printf("\n");
    return n > SCANNER_STATE_OFFSET + 1 ? state_of(reply) : -1;
}

static void talk(HANDLE h, int n_ready, int n_progress, DWORD data_len)
{
    unsigned char *data;
    char label[32];
    DWORD i;
    long n;
    int q, state;

    for (q = 1; q <= n_ready; ++q) {
        sprintf(label, "ready%d", q);
        exchange(h, label, SCANNER_CODE_STATUS, SCANNER_SELECTOR_READY, 0, 0);
    }

    exchange(h, "fwwrite", SCANNER_CODE_FIRMWARE_WRITE, SCANNER_SELECTOR_PROGRESS,
             SCANNER_FIRMWARE_WRITE_ARGUMENT, data_len);

    data = malloc(data_len ? data_len : 1);
    for (i = 0; i < data_len; ++i)
        data[i] = (unsigned char)(i * 31 + 7);
    n = transfer(h, 1, "data", data, data_len);
    if (n >= 0)
        printf("data write ok n=%ld\n", n);
    free(data);

    for (q = 1; n_progress < 0 ? q <= 4000 : q <= n_progress; ++q) {
        sprintf(label, "progress%d", q);
        state = exchange(h, label, SCANNER_CODE_STATUS, SCANNER_SELECTOR_PROGRESS, 0, 0);
        if (n_progress < 0 && state != SCANNER_STATE_BUSY)
            break;
        if (n_progress < 0)
            Sleep(5);
    }
}

int main(int argc, char **argv)
{
    unsigned vid, pid;
    int n_ready, n_progress, number, absent = 0, talked = 0;
    DWORD data_len;

    if (argc != 6) {
        fprintf(stderr, "usage: probe VID PID NREADY NPROGRESS DATALEN\n");
        return 2;
    }
    vid = (unsigned)strtoul(argv[1], NULL, 0);
    pid = (unsigned)strtoul(argv[2], NULL, 0);
    n_ready = atoi(argv[3]);
    n_progress = atoi(argv[4]);
    data_len = (DWORD)strtoul(argv[5], NULL, 0);
    setvbuf(stdout, NULL, _IONBF, 0);
    printf("lang 0x%04x acp %u\n", GetUserDefaultLangID(), GetACP());

    for (number = 0; number < 256; ++number) {
        char name[32];
        HANDLE h;
        DESCRIPTOR d;
        DWORD ret = 0;

        sprintf(name, STILL_IMAGE_DEVICE_PREFIX "%d", number);
        h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 3, NULL, OPEN_EXISTING, 4, NULL);
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_NOT_FOUND)
                ++absent;
            else
                printf("dev %d open fail error=%lu\n", number, GetLastError());
            continue;
        }
        memset(&d, 0xEE, sizeof(d));
        if (!DeviceIoControl(h, STILL_IMAGE_IOCTL_GET_DEVICE_DESCRIPTOR, &d, sizeof(d), &d, sizeof(d), &ret, NULL)) {
            printf("dev %d descriptor fail error=%lu\n", number, GetLastError());
        } else {
            printf("dev %d descriptor vid=0x%04x pid=0x%04x bcd=0x%04x lang=0x%04x ret=%lu\n", number,
                   d.vid, d.pid, d.bcd, d.lang, ret);
            if (!talked && d.vid == vid && d.pid == pid) {
                talked = 1;
                printf("target %d\n", number);
                talk(h, n_ready, n_progress, data_len);
            }
        }
        CloseHandle(h);
    }
    printf("absent %d\n", absent);
    return talked ? 0 : 1;
}
