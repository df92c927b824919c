// Sleep and the exported Velko_Sleep.
#pragma once

#include "portability/win32_types.h"

// Suspends the caller for ms milliseconds (a select without descriptors,
// resumed for the time left when a signal handler interrupts it); 0.
int Sleep(DWORD ms);

extern "C" {
// Exported: Sleep(ms); returns 0.
int Velko_Sleep(DWORD ms);
}
