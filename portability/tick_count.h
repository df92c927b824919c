// Millisecond ticks and the performance counter, on the monotonic clock.
//
// GetTickCount is the time base of the driver's time-outs. It wraps from
// 4294967295 to 0, so callers compare differences of tick values
// (TickDifference), never the values themselves.
//
// The functions declared extern "C" here belong to every library's exported
// surface under their C names (bindings/exports.txt), for hosts; the driver
// itself does not call them.
#pragma once

#include <cstdint>

#include "portability/win32_types.h"

// Milliseconds of the monotonic clock (seconds * 1000 + nanoseconds /
// 1000000), as a wrapping 32-bit value.
DWORD GetTickCount();
// Milliseconds from earlier to later, correct across the wrap.
inline DWORD TickDifference(DWORD later, DWORD earlier)
{
    return later - earlier;
}
// Stores the monotonic time in clock-resolution units into *counter and
// returns its low 32 bits; a failed clock read prints "clock_gettime()
// failed" and gives 0. A null counter is only not written.
extern "C" DWORD QueryPerformanceCounter(int64_t* counter);

// Test hook: an offset added to every later GetTickCount, so a test can put
// the tick just before the wrap.
void SetTickCountOffsetForTesting(DWORD offset);
