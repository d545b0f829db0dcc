// The whole update of a found scanner, from the service take-over to its restore.
#pragma once

#include "platform/base.h"
#include "service/wia_control.h"

// Longest wait for the scanner to report ready.
const DWORD kReadyWaitMs = 600000;
// Pause after a busy reply, and after the image transfer before the burn is followed.
const DWORD kBusyPauseMs = 1000;
const DWORD kSettlePauseMs = 6000;
// Longest the burn is followed. A scanner that reports "burning" for ever would otherwise hold
// the run, and the still-image service with it, without end. Burning 8 MiB of flash takes a
// real scanner a minute or two; 15 minutes never cuts a working burn short.
const DWORD kProgressPollMs = 900000;

void RunUpdate(HANDLE device, unsigned short row, CWIAControl* control);
