// Monotonic stopwatch for generous time-out checks in tests.
#pragma once

#include <chrono>
#include <cstdint>

// Counts whole milliseconds since construction on the steady clock, which system time changes do
// not affect; fractions are dropped, so 1.9 ms reads as 1.
class ElapsedTimer {
public:
    ElapsedTimer() : m_start(std::chrono::steady_clock::now()) {}
    int64_t Milliseconds() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - m_start)
            .count();
    }

private:
    std::chrono::steady_clock::time_point m_start;
};
