// Message queues: whole messages, order, urgent sends, cutting, and blocking
// (time-outs that give up: wait_objects_test).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "portability/msgq.h"

namespace {

// Passes the characters without a terminator, so the stored length is text.size(). With the
// default time-out of 0 a full queue answers -1 at once.
int Send(MSG_Q_ID q, const std::string& text, int32_t timeout = 0, int32_t priority = MSGQ_PRIORITY_NORMAL)
{
    return MsgQSend(q, text.data(), static_cast<uint32_t>(text.size()), timeout, priority);
}

// The next message as text, or "<-1>" when none came.
std::string Receive(MSG_Q_ID q, uint32_t maxBytes = 64, int32_t timeout = 0)
{
    // maxBytes must not exceed the 64 bytes here, because the queue is told maxBytes and not the
    // size of this array.
    char buffer[64];
    int n = MsgQReceive(q, buffer, maxBytes, timeout);
    // The returned count sets the length, as no terminator is stored. An empty message therefore
    // gives "", which stays distinct from "<-1>".
    return n < 0 ? "<-1>" : std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

TEST(MsgQ, FullEmptyAndOrder)
{
    MSG_Q_ID q = MsgQCreate(2, 19);
    ASSERT_NE(nullptr, q);
    EXPECT_EQ("<-1>", Receive(q));
    EXPECT_EQ(0, Send(q, "first"));
    EXPECT_EQ(0, Send(q, "second"));
    EXPECT_EQ(2, MsgQNumMsgs(q));
    EXPECT_EQ(-1, Send(q, "third"));  // full, no wait
    EXPECT_EQ("first", Receive(q));
    EXPECT_EQ(0, Send(q, "third"));  // wraps to slot 0
    EXPECT_EQ("second", Receive(q));
    EXPECT_EQ("third", Receive(q));
    EXPECT_EQ("<-1>", Receive(q));
    EXPECT_EQ(0, MsgQNumMsgs(q));
    EXPECT_EQ(0, MsgQDelete(q));
}

TEST(MsgQ, UrgentMessageIsReceivedFirst)
{
    MSG_Q_ID q = MsgQCreate(4, 12);
    EXPECT_EQ(0, Send(q, "a"));
    EXPECT_EQ(0, Send(q, "b"));
    // Two normal messages are already waiting, so coming out first shows that this one went ahead
    // of them and not merely before "c".
    EXPECT_EQ(0, Send(q, "urgent", 0, MSGQ_PRIORITY_URGENT));
    EXPECT_EQ(0, Send(q, "c", 0, 5));  // any other priority is normal
    EXPECT_EQ("urgent", Receive(q));
    EXPECT_EQ("a", Receive(q));
    EXPECT_EQ("b", Receive(q));
    EXPECT_EQ("c", Receive(q));
    MsgQDelete(q);
}

TEST(MsgQ, LengthsAreCutToTheSlotAndToTheBuffer)
{
    MSG_Q_ID q = MsgQCreate(3, 4);
    EXPECT_EQ(0, Send(q, "abcdefgh"));
    EXPECT_EQ("abcd", Receive(q, 64));  // stored cut to the maximum length
    EXPECT_EQ(0, Send(q, "wxyz"));
    EXPECT_EQ(0, Send(q, "next"));
    // Receiving takes the whole message off the queue even if only 2 of its 4 bytes fit. The next
    // call starts at "next", not at "yz".
    EXPECT_EQ("wx", Receive(q, 2));  // the rest of that message is lost
    EXPECT_EQ("next", Receive(q));
    // A null pointer is accepted when the length is 0; with length 3 it is refused with -1.
    EXPECT_EQ(0, MsgQSend(q, nullptr, 0, 0, 0));
    EXPECT_EQ("", Receive(q));  // an empty message
    MsgQDelete(q);
}

TEST(MsgQ, NullAndInvalidQueues)
{
    char buffer[4];
    EXPECT_EQ(-1, MsgQSend(nullptr, "x", 1, 0, 0));
    EXPECT_EQ(-1, MsgQReceive(nullptr, buffer, 4, 0));
    EXPECT_EQ(-1, MsgQNumMsgs(nullptr));
    // Deleting a null queue reports 0, while the other calls answer -1 for one.
    EXPECT_EQ(0, MsgQDelete(nullptr));
    EXPECT_EQ(nullptr, MsgQCreate(0, 12));
    EXPECT_EQ(nullptr, MsgQCreate(4, -1));
    MSG_Q_ID q = MsgQCreate(1, 4);
    EXPECT_EQ(-1, MsgQSend(q, nullptr, 3, 0, 0));
    MsgQDelete(q);
}

// A timed wait never gives up before its time: what is left of it is
// rounded up to whole milliseconds, not down.
TEST(MsgQ, TimedWaitsNeverEndEarly)
{
    MSG_Q_ID q = MsgQCreate(1, 4);
    ASSERT_EQ(0, Send(q, "one"));
    for (int32_t timeout : {1, 2, 3, 5, 7}) {
        // Several rounds are run because an early return depends on where within a millisecond the
        // wait begins.
        for (int round = 0; round < 5; ++round) {
            // The clock is read before the call, so the measured span covers the entire wait and
            // cannot come out shorter than it.
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(-1, Send(q, "two", timeout));
            const auto waited = std::chrono::steady_clock::now() - start;
            EXPECT_GE(waited, std::chrono::milliseconds(timeout)) << timeout << " ms, round " << round;
        }
    }
    char buffer[4];
    // Takes "one" (3 bytes) out, so that the receives below find an empty queue and must wait.
    EXPECT_EQ(3, MsgQReceive(q, buffer, sizeof buffer, 0));
    for (int32_t timeout : {1, 3, 7}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(-1, MsgQReceive(q, buffer, sizeof buffer, timeout));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(timeout)) << timeout;
    }
    MsgQDelete(q);
}

TEST(MsgQ, BlockedPartiesAreWokenByTheOtherSide)
{
    MSG_Q_ID q = MsgQCreate(1, 8);
    std::string received;
    // A time-out of -1 waits without limit. The thread writes received, and the test reads it only
    // after join, so no lock is needed.
    std::thread receiver([&] { received = Receive(q, 8, -1); });
    // Gives the receiver time to block first; otherwise the message could already be there when it
    // looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, Send(q, "wake"));
    receiver.join();
    EXPECT_EQ("wake", received);

    EXPECT_EQ(0, Send(q, "full"));
    // Starts at 1, which is neither success (0) nor failure (-1), so a result that was not stored
    // would show.
    std::atomic<int> sent{1};
    std::thread sender([&] { sent = Send(q, "later", -1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Taking "full" frees the only slot, which lets the blocked sender store "later" and finish.
    EXPECT_EQ("full", Receive(q));
    sender.join();
    EXPECT_EQ(0, sent.load());
    EXPECT_EQ("later", Receive(q));
    MsgQDelete(q);
}

// Many blocked senders and receivers on a one-slot queue: every message
// arrives exactly once and no party is left asleep with work to do.
TEST(MsgQ, ManySendersAndReceiversLoseNothing)
{
    MSG_Q_ID q = MsgQCreate(1, sizeof(int));
    constexpr int kPerSender = 400;
    constexpr int kParties = 3;
    // One counter for each of the 3 * 400 = 1200 values, starting at zero.
    std::vector<std::atomic<int>> seen(kParties * kPerSender);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < kParties; ++s) {
        // s is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference and outlives them through the joins below.
        threads.emplace_back([&, s] {
            for (int i = 0; i < kPerSender; ++i) {
                // Gives each message its own number: s = 2 and i = 399 make 1199, the last index
                // of seen.
                int value = s * kPerSender + i;
                if (MsgQSend(q, &value, sizeof(value), -1, 0) != 0) {
                    failures.fetch_add(1);
                }
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < kPerSender; ++i) {
                int value = -1;
                // A limit of 20 seconds instead of -1 turns a lost message into a counted failure
                // and not a test that hangs. The -1 of a failure also differs from sizeof(value)
                // after conversion to unsigned.
                if (MsgQReceive(q, &value, sizeof(value), 20000) != sizeof(value)) {
                    failures.fetch_add(1);
                    // Skips the count below, since value may still be -1 and would index outside
                    // seen.
                    continue;
                }
                seen[static_cast<size_t>(value)].fetch_add(1);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(0, failures.load());
    for (size_t i = 0; i < seen.size(); ++i) {
        ASSERT_EQ(1, seen[i].load()) << i;
    }
    EXPECT_EQ(0, MsgQNumMsgs(q));
    MsgQDelete(q);
}
