// Recursive sections, CLock, DMonitor and DInterlockedValue.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "portability/dcritical_section.h"
#include "portability/dinterlocked_value.h"
#include "portability/dmonitor.h"
#include "portability/lock.h"

namespace {

// True when another thread can take the section right now.
bool FreeForOthers(DCriticalSection& section)
{
    // Written by the other thread and read after join, which orders the two accesses, so it need
    // not be atomic.
    bool taken = false;
    std::thread other([&] {
        // The caller may own the section, and a recursive mutex would let its owner in again, so
        // the attempt has to come from a second thread. Trylock reports a held section at once
        // instead of blocking.
        if (pthread_mutex_trylock(section.NativeHandle()) == 0) {
            taken = true;
            // Only the owning thread can release the section, so this happens here and not after
            // the join.
            section.Leave();
        }
    });
    other.join();
    return taken;
}

}  // namespace

TEST(DCriticalSection, EnteredTwiceIsFreeOnlyAfterTwoLeaves)
{
    DCriticalSection section;
    EXPECT_EQ(0, section.Enter());
    EXPECT_EQ(0, section.Enter());
    EXPECT_FALSE(FreeForOthers(section));
    EXPECT_EQ(0, section.Leave());
    // The depth is still 1 after the first Leave.
    EXPECT_FALSE(FreeForOthers(section));
    EXPECT_EQ(0, section.Leave());
    EXPECT_TRUE(FreeForOthers(section));
}

// ThreadSanitizer reports the deliberate unlock of a free mutex.
#if !defined(__SANITIZE_THREAD__)
TEST(DCriticalSection, LeaveByANonOwnerFailsWithTheErrorNumber)
{
    DCriticalSection section;
    // The section was never entered, so the calling thread does not own it.
    EXPECT_NE(0, section.Leave());
}
#endif

TEST(DCriticalSection, MonitorAndCLockHoldAndRelease)
{
    DCriticalSection section;
    {
        DMonitor hold(section);
        EXPECT_FALSE(FreeForOthers(section));
    }
    // The end of the inner block destroyed the monitor, and that released the section.
    EXPECT_TRUE(FreeForOthers(section));

    velko_rp1210::CLock lock;
    lock.Lock();
    EXPECT_FALSE(FreeForOthers(*lock.Section()));
    lock.Unlock();
    EXPECT_TRUE(FreeForOthers(*lock.Section()));

    DMonitor none(nullptr);  // accepted, does nothing
}

TEST(DInterlockedValue, OperationsReturnTheNewValue)
{
    // The value runs from -1 to 0, back to -1, then to 9 and 42.
    DInterlockedValue value(-1);
    EXPECT_EQ(0, value.Increment());
    EXPECT_EQ(-1, value.Decrement());
    EXPECT_EQ(9, value.Add(10));
    EXPECT_EQ(42, value.SetValue(42));
    EXPECT_EQ(42, value.GetValue());

    DInterlockedValue top(INT32_MAX);
    EXPECT_EQ(INT32_MIN, top.Increment());  // wraps like 32-bit arithmetic
}

TEST(DInterlockedValue, ConcurrentChangesAreNotLost)
{
    DInterlockedValue value(0);
    std::atomic<int> zeros{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                value.Increment();
                (void)value.GetValue();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Four threads with 10000 increments each; a lost update would leave less.
    EXPECT_EQ(40000, value.GetValue());

    // The joined threads have to go, since joining them a second time would throw.
    threads.clear();
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                // The 40000 decrements start from the 40000 left above, so just the last of them
                // returns 0.
                if (value.Decrement() == 0) {
                    zeros.fetch_add(1);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(1, zeros.load());  // exactly one thread sees the last reference go
}
