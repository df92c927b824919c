// Deadlines for timed waits, on the monotonic clock, so that a step of the
// wall clock neither stretches nor cuts a time-out. Condition variables that
// wait against these deadlines are built with MonotonicConditionInit.
#pragma once

#include <cstdint>
#include <pthread.h>
#include <time.h>

// Now plus ms milliseconds on the monotonic clock (ms >= 0).
timespec MonotonicDeadline(int64_t ms);
// Milliseconds left until deadline, rounded up (a part of a millisecond
// counts as one), 0 once it has passed.
int64_t MonotonicMillisecondsLeft(const timespec& deadline);
// Initialises cond to time its waits on the monotonic clock; 0 or the error
// number.
int MonotonicConditionInit(pthread_cond_t* cond);
// Sleeps at least ms milliseconds on the monotonic clock, resuming after a
// signal handler.
void MonotonicSleep(int64_t ms);
