/*
 * Reads the monotonic clock, so changes to the wall-clock time do not move the results. The test
 * offset is an atomic read on each GetTickCount call and does not affect QueryPerformanceCounter.
 */
#include "portability/tick_count.h"

#include <atomic>
#include <cstdio>
#include <time.h>

namespace {

// Constant-initialised, so it is usable from any static constructor.
std::atomic<DWORD> g_tickOffset{0};

}  // namespace

DWORD GetTickCount()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    // The unsigned sum wraps: 5 ms with an offset of 4294967295 gives 4.
    return static_cast<DWORD>(ms) + g_tickOffset.load(std::memory_order_relaxed);
}

DWORD QueryPerformanceCounter(int64_t* counter)
{
    timespec now{};
    timespec resolution{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        puts("clock_gettime() failed");
        fflush(stdout);
        return 0;
    }
    clock_getres(CLOCK_MONOTONIC, &resolution);
    int64_t unit = static_cast<int64_t>(resolution.tv_sec) * 1000000000 + resolution.tv_nsec;
    // Protects the division below from a resolution that reads as zero.
    if (unit <= 0) {
        unit = 1;
    }
    // With a 1 ns resolution, 2 s and 500 ns give 2000000500.
    int64_t value = (static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec) / unit;
    if (counter != nullptr) {
        *counter = value;
    }
    return static_cast<DWORD>(static_cast<uint64_t>(value));
}

void SetTickCountOffsetForTesting(DWORD offset)
{
    g_tickOffset.store(offset, std::memory_order_relaxed);
}
