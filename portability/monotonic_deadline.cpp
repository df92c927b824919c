/*
 * Turns relative time-outs into absolute points on the monotonic clock and back. A caller computes
 * a deadline once and then asks for the remainder before each wait, so repeated wake-ups do not
 * extend the total time.
 */
#include "portability/monotonic_deadline.h"

#include <cerrno>

namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;

}  // namespace

timespec MonotonicDeadline(int64_t ms)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (ms < 0) {
        ms = 0;
    }
    // Adds only the sub-second part here and carries any overflow into the seconds below. With
    // 700000000 ns now and 1500 ms, the sum is 1200000000, giving 2 more seconds and 200000000 ns.
    int64_t nanoseconds = static_cast<int64_t>(now.tv_nsec) + (ms % 1000) * 1000000;
    timespec deadline{};
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(ms / 1000 + nanoseconds / kNanosecondsPerSecond);
    deadline.tv_nsec = static_cast<long>(nanoseconds % kNanosecondsPerSecond);
    return deadline;
}

int64_t MonotonicMillisecondsLeft(const timespec& deadline)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond difference may be negative and is balanced by the seconds: 1 s and -999999999
    // ns leave 1 ns, returned as 1 ms.
    const int64_t nanoseconds = (static_cast<int64_t>(deadline.tv_sec) - now.tv_sec) * kNanosecondsPerSecond +
                                (static_cast<int64_t>(deadline.tv_nsec) - now.tv_nsec);
    // A part of a millisecond left counts as a whole one, so that a wait
    // for what is left never ends before the deadline.
    return nanoseconds > 0 ? (nanoseconds + 999999) / 1000000 : 0;
}

int MonotonicConditionInit(pthread_cond_t* cond)
{
    pthread_condattr_t attr;
    int result = pthread_condattr_init(&attr);
    if (result != 0) {
        return result;
    }
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    result = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return result;
}

void MonotonicSleep(int64_t ms)
{
    timespec deadline = MonotonicDeadline(ms);
    // The deadline is absolute, so restarting after a signal does not lengthen the sleep.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}
