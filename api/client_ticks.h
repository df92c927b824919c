// The millisecond tick of the client's transmit timers and reply waits: the
// monotonic clock as an unsigned 32-bit value that wraps (the time base of
// GetTickCount). Callers compare differences of ticks, never ticks.
#pragma once

#include <cstdint>
#include <time.h>

namespace velko_rp1210 {

inline uint32_t ClientTickCount()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                                 static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

}  // namespace velko_rp1210
