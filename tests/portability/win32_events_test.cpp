// Event handles and critical sections of the Windows-style call layer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "portability/critical_section_calls.h"
#include "portability/win32_events.h"
#include "support/process_threads.h"
#include "support/wait_until.h"

namespace {

// Another kind of handle object, to check that event calls refuse it.
class OtherObject : public XHandleObject {
public:
    // The tag only has to differ from XEVENT_HANDLE_TAG, since event calls tell handle kinds apart
    // by it.
    OtherObject() : XHandleObject(0x1234) {}
    // 7 is none of the usual wait results, so seeing it proves that the call reached this
    // override.
    DWORD WaitForSingleObject(DWORD) override { return 7; }
    BOOL CloseHandle() override { return TRUE; }
    BOOL SetToSignaledState() override
    {
        // Records a set that got through, so the test can tell a refused call from one that acted
        // and then returned FALSE.
        signalled = true;
        return TRUE;
    }
    bool signalled = false;
};

}  // namespace

TEST(Win32Events, WaitResultsWithoutWaiters)
{
    struct Case {
        const char* what;
        BOOL manual;
        BOOL initial;
        int sets;
        bool reset;
        std::vector<DWORD> waits;  // successive WaitForSingleObject(h, 0)
    };
    // Each row runs in a fixed order: create, then the sets, then the reset, then the waits. In
    // the "set twice" row two sets with nobody waiting leave a single signal, so the first wait
    // takes it and the second times out: an event is a flag, not a counter.
    const Case cases[] = {
        {"clear auto", FALSE, FALSE, 0, false, {WAIT_TIMEOUT}},
        {"signalled auto consumed once", FALSE, TRUE, 0, false, {WAIT_OBJECT_0, WAIT_TIMEOUT}},
        {"set twice, no waiter", FALSE, FALSE, 2, false, {WAIT_OBJECT_0, WAIT_TIMEOUT}},
        {"manual stays signalled", TRUE, FALSE, 1, false, {WAIT_OBJECT_0, WAIT_OBJECT_0}},
        {"manual reset", TRUE, TRUE, 0, true, {WAIT_TIMEOUT}},
        {"auto reset", FALSE, TRUE, 0, true, {WAIT_TIMEOUT}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE event = CreateEvent(nullptr, c.manual, c.initial, nullptr);
        ASSERT_NE(nullptr, event);
        for (int i = 0; i < c.sets; ++i) {
            EXPECT_EQ(TRUE, SetEvent(event));
        }
        if (c.reset) {
            EXPECT_EQ(TRUE, ResetEvent(event));
        }
        for (DWORD expected : c.waits) {
            // A zero timeout polls without blocking, yet it still consumes the signal of an
            // auto-reset event, so the order of the expected results matters.
            EXPECT_EQ(expected, WaitForSingleObject(event, 0));
        }
        EXPECT_EQ(TRUE, CloseHandle(event));
    }
}

TEST(Win32Events, SetWakesAWaiterAndLeavesAutoResetClear)
{
    HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    // 12345 is not a wait result, so a thread that never stored its answer cannot pass for a
    // successful one.
    std::atomic<DWORD> result{12345};
    std::thread waiter([&] { result = WaitForSingleObject(event, INFINITE); });
    // Gives the waiter time to block, so that the set meets a sleeping thread. If the thread
    // starts late, the signal stays up until it arrives and the results are the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(TRUE, SetEvent(event));
    waiter.join();
    EXPECT_EQ(WAIT_OBJECT_0, result.load());
    // The woken waiter used up the signal, so a second wait finds nothing.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
    CloseHandle(event);
}

// An auto-reset event that starts signalled, taken with an unlimited wait
// and given back with SetEvent, is a lock: one holder at a time.
TEST(Win32Events, AutoResetEventAsALockAdmitsOneThreadAtATime)
{
    HANDLE lock = CreateEvent(nullptr, FALSE, TRUE, nullptr);
    std::atomic<int> inside{0};
    std::atomic<int> maximum{0};
    int counter = 0;  // guarded by the event lock
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(lock, INFINITE));
                // fetch_add returns the count before the addition, so now includes this thread.
                int now = inside.fetch_add(1) + 1;
                int seen = maximum.load();
                // Raises the maximum without a lock. A failed exchange reloads seen, and the loop
                // ends once this thread's value is stored or another thread has stored one at
                // least as large.
                while (now > seen && !maximum.compare_exchange_weak(seen, now)) {
                }
                ++counter;
                // Must come before SetEvent: once the event is set, the next holder may enter and
                // would count this thread as still inside.
                inside.fetch_sub(1);
                SetEvent(lock);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(1, maximum.load());
    // 4 threads times 500 rounds. The counter is a plain int, so a total below 2000 would mean
    // that two holders overlapped.
    EXPECT_EQ(2000, counter);
    CloseHandle(lock);
}

TEST(Win32Events, PulseWakesOneWaiterAndClears)
{
    for (BOOL manual : {FALSE, TRUE}) {
        HANDLE event = CreateEvent(nullptr, manual, TRUE, nullptr);
        EXPECT_EQ(TRUE, PulseEvent(event));  // no waiter: just cleared
        EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));

        std::atomic<int> woken{0};
        std::atomic<int> tids[2] = {{0}, {0}};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 2; ++i) {
            waiters.emplace_back([&, i] {
                tids[i] = velko_test::CurrentThreadId();
                if (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) {
                    woken.fetch_add(1);
                }
            });
        }
        // Both waiters are inside their waits before the pulse.
        for (auto& tid : tids) {
            ASSERT_TRUE(velko_test::WaitUntil([&] { return tid.load() != 0; }, 10000));
            ASSERT_TRUE(velko_test::WaitUntilBlocked(tid.load(), 100, 10000));
        }
        PulseEvent(event);
        EXPECT_TRUE(velko_test::WaitUntil([&] { return woken.load() == 1; }, 10000)) << "manual " << manual;
        // The other waiter stays in its wait and the event is clear.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(1, woken.load()) << "manual " << manual;
        EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0)) << "manual " << manual;
        // A set lets it go.
        SetEvent(event);
        for (auto& t : waiters) {
            t.join();
        }
        EXPECT_EQ(2, woken.load()) << "manual " << manual;
        CloseHandle(event);
    }
}

TEST(Win32Events, WrongOrNullHandlesAreRefused)
{
    OtherObject other;
    EXPECT_EQ(FALSE, SetEvent(&other));
    EXPECT_FALSE(other.signalled);
    EXPECT_EQ(FALSE, ResetEvent(&other));
    EXPECT_EQ(FALSE, PulseEvent(&other));
    EXPECT_EQ(7u, WaitForSingleObject(&other, 0));  // any object's own wait
    EXPECT_EQ(nullptr, XHandleObject::ObjectFromHandle(&other, XEVENT_HANDLE_TAG));
    // Tag 0 asks for an object of any kind, which is how the general wait reaches objects that are
    // not events.
    EXPECT_EQ(&other, XHandleObject::ObjectFromHandle(&other, 0));

    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(nullptr, 10));
    EXPECT_EQ(FALSE, SetEvent(nullptr));
    EXPECT_EQ(FALSE, ResetEvent(nullptr));
    EXPECT_EQ(FALSE, PulseEvent(nullptr));
    EXPECT_EQ(FALSE, CloseHandle(nullptr));
}

TEST(Win32Events, CloseHandleWakesAWaiterBeforeFreeing)
{
    HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> result{12345};
    std::thread waiter([&] { result = WaitForSingleObject(event, INFINITE); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The waiter has no timeout, so the join returns only if closing wakes it. The wake looks like
    // a normal signal: the waiter gets WAIT_OBJECT_0, not WAIT_FAILED.
    EXPECT_EQ(TRUE, CloseHandle(event));
    waiter.join();
    EXPECT_EQ(WAIT_OBJECT_0, result.load());
}

TEST(Win32Events, ClosedEventAnswersFailure)
{
    // A local object closed through its own method still exists afterwards, so it can be asked
    // again once it is closed.
    XEvent event(false, true);
    EXPECT_EQ(TRUE, event.CloseHandle());
    EXPECT_EQ(FALSE, event.CloseHandle());
    EXPECT_EQ(FALSE, event.SetToSignaledState());
    EXPECT_EQ(WAIT_FAILED, event.WaitForSingleObject(0));
}

TEST(CriticalSectionCalls, RecursiveLockOverACallerRecord)
{
    CriticalSectionRecord cs;
    ASSERT_EQ(0, InitializeCriticalSection(&cs));
    EXPECT_EQ(0, EnterCriticalSection(&cs));
    EXPECT_EQ(TRUE, TryEnterCriticalSection(&cs));  // recursive
    // Undoes only the recursive entry. The count goes from 2 to 1, so this thread still holds the
    // section for the check below.
    EXPECT_EQ(0, LeaveCriticalSection(&cs));

    std::atomic<BOOL> taken{TRUE};
    // The attempt needs another thread, since the owner would simply enter once more.
    std::thread other([&] { taken = TryEnterCriticalSection(&cs); });
    other.join();
    EXPECT_EQ(FALSE, taken.load());

    EXPECT_EQ(0, LeaveCriticalSection(&cs));
#if !defined(__SANITIZE_THREAD__)  // which reports the deliberate misuse
    testing::internal::CaptureStdout();
    EXPECT_NE(0, LeaveCriticalSection(&cs));  // not held any more
    EXPECT_EQ("pthread_mutex_unlock failed..\n", testing::internal::GetCapturedStdout());
#endif
    EXPECT_EQ(0, DeleteCriticalSection(&cs));

    // A null record is accepted quietly: the calls return 0, and the try reports that nothing was
    // taken.
    EXPECT_EQ(0, InitializeCriticalSection(nullptr));
    EXPECT_EQ(0, EnterCriticalSection(nullptr));
    EXPECT_EQ(0, LeaveCriticalSection(nullptr));
    EXPECT_EQ(FALSE, TryEnterCriticalSection(nullptr));
    EXPECT_EQ(0, DeleteCriticalSection(nullptr));
}
