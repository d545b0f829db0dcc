// What the product core needs of its platform beside the functions declared in its own headers
// (src/core), on Linux: the types it is written in, the clock, the pause and the user's language.
// The product's own, with nothing of Windows behind them; the exe and the native builds have
// their own header of this name (src/platform/windows/platform/base.h).
#pragma once

#include <cstddef>
#include <cstdint>

typedef int BOOL;
typedef unsigned char BYTE;
typedef uint32_t DWORD;
typedef unsigned short LANGID;
typedef void* HANDLE;

#define TRUE 1
#define FALSE 0

// What FindTargetDevice returns when there is no scanner.
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

// Milliseconds on the monotonic clock, wrapping as 32 bits do, as the core's differences expect.
DWORD ReadTickCount();

// Sleeps the whole time, whatever interrupts it.
void PauseFor(DWORD milliseconds);

// 0x0404 (Chinese, Taiwan) when the locale asks for it and the terminal can show the catalogue's
// Chinese texts; otherwise 0x0409 (English, United States). Settled once, before main.
LANGID ReadUserLanguage();
