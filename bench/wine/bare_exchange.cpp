// The least a program can do to move what a clean update moves through the still-image device:
// READY ready queries, one firmware write command, LENGTH bytes of data in one write and PROGRESS
// progress queries, each transfer the way the updater makes it (an event per call, the
// OVERLAPPED record, the wait, the result). No discovery, messages, service work or pauses, so
// its wall time is the floor the updater's own work is compared with.
//
//   bench_bare_exchange.exe DEVICE READY PROGRESS LENGTH
//
// Prints one line: "write_us=N exchanges_us=N total_us=N"; exit code 0 only when every
// transfer was whole.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol.h"

namespace {

LARGE_INTEGER g_frequency;

LONGLONG Microseconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to) {
  return (to.QuadPart - from.QuadPart) * 1000000 / g_frequency.QuadPart;
}

BOOL Transfer(HANDLE device, BOOL write, void* buffer, DWORD length) {
  OVERLAPPED overlapped;
  memset(&overlapped, 0, sizeof overlapped);
  overlapped.hEvent = CreateEventA(NULL, FALSE, FALSE, NULL);
  if (overlapped.hEvent == NULL) return FALSE;
  DWORD moved = 0;
  BOOL ok = write ? WriteFile(device, buffer, length, &moved, &overlapped)
                  : ReadFile(device, buffer, length, &moved, &overlapped);
  ok = ok && WaitForSingleObject(overlapped.hEvent, 1000) == WAIT_OBJECT_0 &&
       GetOverlappedResult(device, &overlapped, &moved, TRUE) && moved == length;
  CloseHandle(overlapped.hEvent);
  return ok;
}

BOOL Exchange(HANDLE device, unsigned char code, unsigned char selector, unsigned argument = 0,
              DWORD length = 0) {
  unsigned char command[SCANNER_COMMAND_LENGTH];
  unsigned char reply[SCANNER_REPLY_LENGTH];
  scanner_command_block(command, code, selector, argument, length);
  return Transfer(device, TRUE, command, sizeof command) &&
         Transfer(device, FALSE, reply, sizeof reply);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s DEVICE READY PROGRESS LENGTH\n", argv[0]);
    return 2;
  }
  const int ready = atoi(argv[2]);
  const int progress = atoi(argv[3]);
  const DWORD length = strtoul(argv[4], NULL, 10);
  BYTE* data =
      static_cast<BYTE*>(VirtualAlloc(NULL, length, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (data == NULL) return 1;
  for (DWORD i = 0; i < length; ++i) data[i] = static_cast<BYTE>(i * 131u + (i >> 13));

  HANDLE device =
      CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                  OPEN_EXISTING, FILE_ATTRIBUTE_SYSTEM, NULL);
  if (device == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  QueryPerformanceFrequency(&g_frequency);
  LARGE_INTEGER start, writeStart, writeEnd, end;
  QueryPerformanceCounter(&start);
  BOOL ok = TRUE;
  for (int i = 0; ok && i < ready; ++i) {
    ok = Exchange(device, SCANNER_CODE_STATUS, SCANNER_SELECTOR_READY);
  }
  ok = ok && Exchange(device, SCANNER_CODE_FIRMWARE_WRITE, SCANNER_SELECTOR_PROGRESS,
                      SCANNER_FIRMWARE_WRITE_ARGUMENT, length);
  QueryPerformanceCounter(&writeStart);
  ok = ok && Transfer(device, TRUE, data, length);
  QueryPerformanceCounter(&writeEnd);
  for (int i = 0; ok && i < progress; ++i) {
    ok = Exchange(device, SCANNER_CODE_STATUS, SCANNER_SELECTOR_PROGRESS);
  }
  QueryPerformanceCounter(&end);
  const LONGLONG writeUs = Microseconds(writeStart, writeEnd);
  const LONGLONG totalUs = Microseconds(start, end);
  printf("write_us=%lld exchanges_us=%lld total_us=%lld\n", writeUs, totalUs - writeUs, totalUs);
  return ok ? 0 : 1;
}
