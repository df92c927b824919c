// The periodic-timer callouts of the time manager interface. Nothing in the
// driver calls them.
#pragma once

#include <cstdint>

struct DPeriodicTimer {
    int32_t periodMs;
};

// The period for a clock resolution of resolutionNs nanoseconds: the whole
// milliseconds r of the resolution rounded up to the next multiple of 10
// above it (r + 10 - r mod 10): 10 ms for any resolution finer than 1 ms.
int32_t PeriodicTimerPeriod(int64_t resolutionNs);

// Allocates a timer into *timer with the period of the realtime clock's
// resolution; returns the period (0 and nothing allocated for null).
int32_t DTimeManagerImplCallouts__CreatePeriodicTimer(DPeriodicTimer** timer);
// Sleeps one period; 1, or 0 for a null timer.
int DTimeManagerImplCallouts__WaitForTimerExpiration(DPeriodicTimer* timer);
// Sleep(ms).
int DTimeManagerImplCallouts__Sleep(DPeriodicTimer* timer, uint32_t ms);
// Frees *timer and sets it to null.
void DTimeManagerImplCallouts__DestroyPeriodicTimer(DPeriodicTimer** timer);
