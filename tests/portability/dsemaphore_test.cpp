// DSemaphore: counts, the maximum, waking a waiter and the named registry
// (time-outs and a release meeting a waiter's time-out: wait_objects_test).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "portability/dsemaphore.h"
#include "portability/semaphore_list.h"

namespace {

// Built by a static constructor, in whatever order relative to the
// registry's own translation unit: the registry is built on first use.
DSemaphore g_staticNamed(1, 1, L"StaticInit");

}  // namespace

TEST(DSemaphore, NamedSemaphoreBuiltByAStaticConstructor)
{
    // The name is already registered under another case, so the 0 and 5 are ignored and this
    // object shares the static one's single count. Taking it here leaves nothing for
    // g_staticNamed.
    DSemaphore same(0, 5, L"staticinit");
    EXPECT_EQ(1, g_semaphore_list.ListedCount());
    EXPECT_EQ(0, same.Wait(0));
    EXPECT_EQ(1, g_staticNamed.Wait(0));
}

TEST(DSemaphore, CountsStopAtTheMaximum)
{
    struct Case {
        const char* what;
        uint32_t initial;
        uint32_t maximum;
        int32_t released;
        int takes;  // successful Wait(0)s before the first time-out
    };
    // Takes are the initial count plus the releases, capped at the maximum. For "surplus dropped",
    // 2 + 1 reaches 3, the other four releases are lost, and three waits succeed.
    const Case cases[] = {
        {"empty", 0, 1, 0, 0},
        {"max 1 released three times", 0, 1, 3, 1},
        {"initial count", 1, 1, 0, 1},
        {"release adds up", 0, 10, 4, 4},
        {"surplus dropped", 2, 3, 5, 3},
        {"release of nothing", 0, 10, 0, 0},
        {"negative release ignored", 1, 10, -3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DSemaphore semaphore(c.initial, c.maximum, nullptr);
        // Positive amounts go in one by one so that the cap is met step by step; a negative amount
        // would run that loop zero times, so it is passed in one call.
        if (c.released >= 0) {
            for (int32_t i = 0; i < c.released; ++i) {
                semaphore.Release(1);
            }
        } else {
            semaphore.Release(c.released);
        }
        for (int i = 0; i < c.takes; ++i) {
            EXPECT_EQ(0, semaphore.Wait(0));
        }
        EXPECT_EQ(1, semaphore.Wait(0));
    }
    DSemaphore bulk(0, 10, nullptr);
    // One release larger than the room left must fill the count up to 10, not be refused as a
    // whole.
    bulk.Release(25);
    int taken = 0;
    while (bulk.Wait(0) == 0) {
        ++taken;
    }
    EXPECT_EQ(10, taken);
}

TEST(DSemaphore, ReleaseWakesABlockedWaiter)
{
    DSemaphore semaphore(0, 1, nullptr);
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = semaphore.Wait(-1); });
    // Gives the waiter time to block first. Should it start late, the count is kept and its Wait
    // still returns 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    semaphore.Release(1);
    waiter.join();
    EXPECT_EQ(0, result.load());
    // The waiter used up the one count, so nothing may be left over.
    EXPECT_EQ(1, semaphore.Wait(0));
}

TEST(DSemaphore, ProducersAndConsumersBalance)
{
    DSemaphore semaphore(0, 1000000, nullptr);
    constexpr int kPerThread = 2000;
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < kPerThread; ++n) {
                semaphore.Release(1);
            }
        });
        threads.emplace_back([&] {
            for (int n = 0; n < kPerThread; ++n) {
                // The 6000 releases stay far below the maximum, so none is dropped and each wait
                // should succeed. The long time-out turns a lost wake-up into a short total
                // instead of a hang.
                if (semaphore.Wait(10000) == 0) {
                    taken.fetch_add(1);
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(3 * kPerThread, taken.load());
    EXPECT_EQ(1, semaphore.Wait(0));
}

TEST(DSemaphore, NamesDifferingInCaseShareOneSemaphore)
{
    EXPECT_EQ(1, g_semaphore_list.ListedCount());  // the static one
    {
        DSemaphore first(0, 2, L"VelkoIoctl");
        DSemaphore second(5, 9, L"velkoIOCTL");  // initial and maximum ignored
        DSemaphore other(0, 1, L"Other");
        DSemaphore unnamed(0, 1, L"");
        // The static one, the one shared by first and second, and other.
        EXPECT_EQ(3, g_semaphore_list.ListedCount());

        EXPECT_EQ(1, second.Wait(0));  // count 0 of the first creation
        second.Release(5);             // stops at the first creation's maximum 2
        EXPECT_EQ(0, first.Wait(0));
        EXPECT_EQ(0, first.Wait(0));
        EXPECT_EQ(1, second.Wait(0));
        EXPECT_EQ(1, other.Wait(0));
        EXPECT_EQ(1, unnamed.Wait(0));
    }
    EXPECT_EQ(1, g_semaphore_list.ListedCount());

    // The last reference gone, the name starts afresh.
    DSemaphore again(1, 1, L"VELKOIOCTL");
    EXPECT_EQ(0, again.Wait(0));
    EXPECT_EQ(1, again.Wait(0));
}

TEST(DSemaphore, NamedSharingAcrossThreads)
{
    DSemaphore waiterSide(0, 1, L"Mailbox");
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = waiterSide.Wait(10000); });
    std::thread releaser([] {
        // Captures nothing from the test: the name alone leads to the waiter's semaphore. This
        // object may be gone before the waiter wakes, but waiterSide keeps the entry and its count
        // alive.
        DSemaphore releaserSide(0, 1, L"MAILBOX");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        releaserSide.Release(1);
    });
    releaser.join();
    waiter.join();
    EXPECT_EQ(0, result.load());
}
