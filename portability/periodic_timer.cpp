/*
 * Implements a periodic timer as nothing more than a stored period and a sleep. Creation derives
 * the period from the clock resolution and each wait sleeps that long from the moment of the call,
 * so time spent between waits adds to the interval.
 */
#include "portability/periodic_timer.h"

#include <new>
#include <time.h>

#include "portability/sleep_calls.h"

int32_t PeriodicTimerPeriod(int64_t resolutionNs)
{
    int64_t r = resolutionNs > 0 ? resolutionNs / 1000000 : 0;
    if (r > 1000000) {
        r = 1000000;  // keeps the period within 32 bits for absurd clocks
    }
    // An exact multiple of 10 still moves up: 0 gives 10, 14 gives 20 and 10 gives 20. The result
    // is never 0.
    return static_cast<int32_t>(r + 10 - r % 10);
}

int32_t DTimeManagerImplCallouts__CreatePeriodicTimer(DPeriodicTimer** timer)
{
    if (timer == nullptr) {
        return 0;
    }
    timespec resolution{};
    clock_getres(CLOCK_REALTIME, &resolution);
    int32_t period = PeriodicTimerPeriod(static_cast<int64_t>(resolution.tv_sec) * 1000000000 + resolution.tv_nsec);
    *timer = new (std::nothrow) DPeriodicTimer{period};
    // A failed allocation leaves *timer null and returns 0, which no real period equals.
    return *timer != nullptr ? period : 0;
}

int DTimeManagerImplCallouts__WaitForTimerExpiration(DPeriodicTimer* timer)
{
    if (timer == nullptr) {
        return 0;
    }
    Sleep(static_cast<DWORD>(timer->periodMs));
    return 1;
}

int DTimeManagerImplCallouts__Sleep(DPeriodicTimer* /*timer*/, uint32_t ms)
{
    return Sleep(ms);
}

void DTimeManagerImplCallouts__DestroyPeriodicTimer(DPeriodicTimer** timer)
{
    if (timer == nullptr) {
        return;
    }
    delete *timer;
    *timer = nullptr;
}
