// DEvent: wait results and signals that meet waiters (time-outs and a
// signal meeting a waiter's time-out: wait_objects_test).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "support/process_threads.h"
#include "support/wait_until.h"
#include "portability/devent.h"
#include "portability/waitable_event.h"

namespace {

// A waiter that has slept this long without waking is inside its wait.
constexpr int kStillMs = 100;

}  // namespace

// Wait gives 0 for a signalled event and 1 for a time-out. Each case applies its signals first and
// its resets after them, so a reset clears what the signals set.
TEST(DEvent, WaitResultsWithoutWaiters)
{
    struct Case {
        const char* what;
        bool initial;
        bool autoReset;
        int signals;
        int resets;
        std::vector<int> waits;  // results of successive Wait(0)
    };
    const Case cases[] = {
        {"clear manual", false, false, 0, 0, {1, 1}},
        {"clear auto", false, true, 0, 0, {1}},
        {"set auto consumed once", true, true, 0, 0, {0, 1}},
        {"auto signalled twice satisfies one wait", false, true, 2, 0, {0, 1}},
        {"manual stays signalled", false, false, 1, 0, {0, 0, 0}},
        {"manual reset clears", false, false, 1, 1, {1}},
        {"auto reset clears", true, true, 0, 1, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new event for each case keeps a signal left by one from reaching the next.
        DEvent event(c.initial, c.autoReset);
        for (int i = 0; i < c.signals; ++i) {
            event.Signal();
        }
        for (int i = 0; i < c.resets; ++i) {
            event.Reset();
        }
        // The order of the results matters: on an auto-reset event a successful Wait(0) takes the
        // signal, so a set event gives 0 and then 1.
        for (int expected : c.waits) {
            EXPECT_EQ(expected, event.Wait(0));
        }
    }
}

TEST(DEvent, SignalWakesABlockedWaiter)
{
    for (bool autoReset : {false, true}) {
        DEvent event(false, autoReset);
        std::atomic<int> result{-1};
        std::thread waiter([&] { result = event.Wait(-1); });
        // This gives the waiter time to block. If it comes later, the signal stays in the event
        // and its wait still returns 0.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        event.Signal();
        waiter.join();
        EXPECT_EQ(0, result.load());
        // Auto reset: the wake went to the waiter, the event stays clear.
        EXPECT_EQ(autoReset ? 1 : 0, event.Wait(0));
    }
}

TEST(DEvent, AutoResetSignalWakesExactlyOneOfTwoWaiters)
{
    DEvent event(false, true);
    std::atomic<int> woken{0};
    std::atomic<int> timedOut{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            // The limit lets the waiter that gets no signal finish, and it is long enough that
            // both are still waiting when the signal comes after 100 ms.
            int r = event.Wait(1500);
            (r == 0 ? woken : timedOut).fetch_add(1);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    event.Signal();
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(1, woken.load());  // the other waiter's wake-up is not a signal
    EXPECT_EQ(1, timedOut.load());
    // The woken waiter took the signal, so none is left for a later wait.
    EXPECT_EQ(1, event.Wait(0));
}

TEST(DEvent, ManualResetReleasesWaitersEvenIfResetAtOnce)
{
    DEvent event(false, false);
    std::atomic<int> woken{0};
    std::atomic<int> tids[3] = {{0}, {0}, {0}};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&, i] {
            tids[i] = velko_test::CurrentThreadId();
            // Long enough never to run out here; a waiter the signal did not
            // release ends all the same, and the test with it.
            if (event.Wait(30000) == 0) {
                woken.fetch_add(1);
            }
        });
    }
    // Every waiter is inside its wait before the signal.
    for (auto& tid : tids) {
        ASSERT_TRUE(velko_test::WaitUntil([&] { return tid.load() != 0; }, 10000));
        ASSERT_TRUE(velko_test::WaitUntilBlocked(tid.load(), kStillMs, 10000));
    }
    event.Signal();
    event.Reset();
    // Released by the signal, long before their 30 s run out.
    EXPECT_TRUE(velko_test::WaitUntil([&] { return woken.load() == 3; }, 10000)) << woken.load();
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(3, woken.load());
    EXPECT_EQ(1, event.Wait(0));
}

TEST(DEvent, DestructionWakesWaiters)
{
    DEvent* event = new DEvent(false, false);
    std::atomic<int> result{-1};
    std::atomic<int> tid{0};
    std::thread waiter([event, &result, &tid] {
        tid = velko_test::CurrentThreadId();
        result = event->Wait(-1);
    });
    // The waiter is inside its wait before the event goes.
    ASSERT_TRUE(velko_test::WaitUntil([&] { return tid.load() != 0; }, 10000));
    ASSERT_TRUE(velko_test::WaitUntilBlocked(tid.load(), kStillMs, 10000));
    std::thread destroyer([event] { delete event; });
    waiter.join();
    destroyer.join();
    EXPECT_EQ(0, result.load());
}

TEST(WaitableEvent, ClosedEventRefusesEverything)
{
    WaitableEvent event(false, true);
    EXPECT_TRUE(event.Close());
    // Only the first Close succeeds.
    EXPECT_FALSE(event.Close());
    EXPECT_FALSE(event.Set());
    EXPECT_FALSE(event.Reset());
    EXPECT_FALSE(event.Pulse());
    EXPECT_EQ(WaitableEvent::Outcome::kClosing, event.Wait(0, nullptr));
    // Even a wait without limit returns on a closed event instead of blocking.
    EXPECT_EQ(WaitableEvent::Outcome::kClosing, event.Wait(-1, nullptr));
}
