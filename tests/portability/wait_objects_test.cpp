// What every waitable object of the portability layer shares: a timed wait
// that nothing satisfies times out after its time and takes nothing, and
// what the other side gives while a waiter is timing out is either taken by
// that waiter or left in the object, never lost and never counted twice.
// One face over each object: Wait takes what Give gives (an event's signal,
// a semaphore's count, a queued message, a free slot of a full queue), and
// each answers with its own codes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "portability/devent.h"
#include "portability/dsemaphore.h"
#include "portability/msgq.h"
#include "portability/win32_events.h"
#include "support/elapsed_timer.h"

namespace {

// Time-outs are checked against generous bounds: sanitizers, loaded CI.
constexpr int64_t kSlack = 5000;

// An auto-reset DEvent: 0 signalled, 1 timed out.
struct AutoResetEvent {
    static constexpr int kTaken = 0;
    static constexpr int kTimedOut = 1;
    int Wait(int32_t ms) { return event.Wait(ms); }
    void Give() { event.Signal(); }
    DEvent event{false, true};
};

// A DSemaphore of at most 10: 0 taken, 1 timed out.
struct Semaphore {
    static constexpr int kTaken = 0;
    static constexpr int kTimedOut = 1;
    int Wait(int32_t ms) { return semaphore.Wait(ms); }
    void Give() { semaphore.Release(1); }
    DSemaphore semaphore{0, 10, nullptr};
};

// An auto-reset event handle of the Win32 calls: WAIT_OBJECT_0 or
// WAIT_TIMEOUT (258).
struct EventHandle {
    static constexpr int kTaken = static_cast<int>(WAIT_OBJECT_0);
    static constexpr int kTimedOut = static_cast<int>(WAIT_TIMEOUT);
    EventHandle() : handle(CreateEvent(nullptr, FALSE, FALSE, nullptr)) {}
    ~EventHandle() { CloseHandle(handle); }
    int Wait(int32_t ms) { return static_cast<int>(WaitForSingleObject(handle, static_cast<DWORD>(ms))); }
    void Give() { SetEvent(handle); }
    HANDLE handle;
};

// The receiving side of a message queue: the message's length, or -1.
struct QueuedMessage {
    static constexpr int kTaken = 3;
    static constexpr int kTimedOut = -1;
    QueuedMessage() : queue(MsgQCreate(1, 4)) {}
    ~QueuedMessage() { MsgQDelete(queue); }
    int Wait(int32_t ms)
    {
        char buffer[4];
        return MsgQReceive(queue, buffer, sizeof buffer, ms);
    }
    void Give() { MsgQSend(queue, "one", 3, 0, MSGQ_PRIORITY_NORMAL); }
    MSG_Q_ID queue;
};

// The sending side of a full queue of one slot: 0 sent, or -1; a receive
// gives the slot.
struct FreeQueueSlot {
    static constexpr int kTaken = 0;
    static constexpr int kTimedOut = -1;
    FreeQueueSlot() : queue(MsgQCreate(1, 4)) { MsgQSend(queue, "one", 3, 0, MSGQ_PRIORITY_NORMAL); }
    ~FreeQueueSlot() { MsgQDelete(queue); }
    int Wait(int32_t ms) { return MsgQSend(queue, "two", 3, ms, MSGQ_PRIORITY_NORMAL); }
    void Give()
    {
        char buffer[4];
        MsgQReceive(queue, buffer, sizeof buffer, 0);
    }
    MSG_Q_ID queue;
};

template <typename Object>
class WaitObjects : public ::testing::Test {
protected:
    Object object;
};

using Objects = ::testing::Types<AutoResetEvent, Semaphore, EventHandle, QueuedMessage, FreeQueueSlot>;
TYPED_TEST_SUITE(WaitObjects, Objects);

TYPED_TEST(WaitObjects, TimedWaitTimesOutAndTakesNothing)
{
    ElapsedTimer atOnce;
    EXPECT_EQ(TypeParam::kTimedOut, this->object.Wait(0));
    EXPECT_LT(atOnce.Milliseconds(), kSlack);

    ElapsedTimer timed;
    EXPECT_EQ(TypeParam::kTimedOut, this->object.Wait(100));
    EXPECT_GE(timed.Milliseconds(), 95);
    EXPECT_LT(timed.Milliseconds(), 100 + kSlack);
    // Nothing was given meanwhile, and the wait left nothing behind.
    EXPECT_EQ(TypeParam::kTimedOut, this->object.Wait(0));
    this->object.Give();
    EXPECT_EQ(TypeParam::kTaken, this->object.Wait(0));
}

// A waiter of 1 ms and a give at 0, 0.5 or 1 ms: the give lands before,
// during or after the waiter's time-out, 300 times.
TYPED_TEST(WaitObjects, AGiveMeetingATimingOutWaiterIsNotLost)
{
    for (int round = 0; round < 300; ++round) {
        std::atomic<int> result{-2};
        std::thread waiter([&] { result = this->object.Wait(1); });
        std::this_thread::sleep_for(std::chrono::microseconds(round % 3 * 500));
        this->object.Give();
        waiter.join();
        const int delivered = (result.load() == TypeParam::kTaken ? 1 : 0) +
                              (this->object.Wait(0) == TypeParam::kTaken ? 1 : 0);
        ASSERT_EQ(1, delivered) << "round " << round << ", the waiter got " << result.load();
    }
}

}  // namespace
