// Ticks, sleeps, the performance counter and the periodic-timer callouts.
#include <gtest/gtest.h>

#include "portability/periodic_timer.h"
#include "portability/sleep_calls.h"
#include "portability/tick_count.h"
#include "support/elapsed_timer.h"

namespace {

// Milliseconds a sleep may overrun on a busy machine before the test fails.
constexpr int64_t kSlack = 5000;

}  // namespace

TEST(TickCount, DifferencesStayRightAcrossTheWrap)
{
    // Put the tick 100 ms before the wrap and sleep past it.
    DWORD base = GetTickCount();
    // The unsigned subtraction may itself wrap; added to base, the offset still gives 0xFFFFFFFF -
    // 100.
    SetTickCountOffsetForTesting(static_cast<DWORD>(0xFFFFFFFFu - 100u - base));
    DWORD before = GetTickCount();
    EXPECT_GT(before, 0xFFFFFFFFu - 1000u);
    // Sleeping 250 ms from 100 ms before the wrap leaves the tick at about 150, far below before.
    Sleep(250);
    DWORD after = GetTickCount();
    EXPECT_LT(after, before);  // wrapped
    DWORD elapsed = TickDifference(after, before);
    EXPECT_GE(elapsed, 240u);
    EXPECT_LT(elapsed, 250u + kSlack);
    // The offset is not tied to any object, so it is reset here to keep later tests on the normal
    // tick.
    SetTickCountOffsetForTesting(0);

    // Subtraction modulo 2^32 gives the distance across the wrap: from 0xFFFFFFFF to 0 is 1, and
    // from 0xFFFFFFF8 to 8 is 16.
    EXPECT_EQ(1u, TickDifference(0, 0xFFFFFFFFu));
    EXPECT_EQ(0x10u, TickDifference(0x8u, 0xFFFFFFF8u));
}

TEST(TickCount, FollowsTheMonotonicClock)
{
    DWORD before = GetTickCount();
    // Starts just after the first tick was read, so the ticks may come out slightly larger; the 5
    // ms below allow for that.
    ElapsedTimer timer;
    EXPECT_EQ(0, Velko_Sleep(100));
    DWORD ticks = TickDifference(GetTickCount(), before);
    EXPECT_GE(ticks, 95u);
    EXPECT_LT(static_cast<int64_t>(ticks), timer.Milliseconds() + 5);
    EXPECT_EQ(0, Sleep(0));
}

TEST(TickCount, PerformanceCounterAdvances)
{
    int64_t first = 0;
    int64_t second = 0;
    DWORD low = QueryPerformanceCounter(&first);
    // The return value is the low 32 bits of the 64-bit counter.
    EXPECT_EQ(static_cast<DWORD>(first), low);
    Sleep(2);
    QueryPerformanceCounter(&second);
    EXPECT_GT(second, first);
    QueryPerformanceCounter(nullptr);  // accepted
}

TEST(PeriodicTimer, PeriodFromTheClockResolution)
{
    struct Case {
        int64_t resolutionNs;
        int32_t period;
    };
    // The period is the next multiple of 10 ms above the resolution. Exactly 10 ms therefore gives
    // 20 and not 10, while 0 still gives 10.
    for (const Case& c : {Case{1, 10}, Case{999999, 10}, Case{1000000, 10}, Case{25000000, 30},
                          Case{15000000, 20}, Case{10000000, 20}, Case{0, 10}}) {
        EXPECT_EQ(c.period, PeriodicTimerPeriod(c.resolutionNs)) << c.resolutionNs;
    }

    DPeriodicTimer* timer = nullptr;
    int32_t period = DTimeManagerImplCallouts__CreatePeriodicTimer(&timer);
    ASSERT_NE(nullptr, timer);
    EXPECT_EQ(period, timer->periodMs);
    EXPECT_EQ(0, period % 10);
    EXPECT_EQ(1, DTimeManagerImplCallouts__WaitForTimerExpiration(timer));
    EXPECT_EQ(0, DTimeManagerImplCallouts__WaitForTimerExpiration(nullptr));
    EXPECT_EQ(0, DTimeManagerImplCallouts__Sleep(timer, 1));
    // Takes the address of the pointer, so that it can also set the caller's pointer to null.
    DTimeManagerImplCallouts__DestroyPeriodicTimer(&timer);
    EXPECT_EQ(nullptr, timer);
}
