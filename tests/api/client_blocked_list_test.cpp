// Tracked transmits: blocking and notified entries, their ID pools,
// completion, time-outs and the transmit timers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "api/blocked_list.h"

namespace velko_rp1210 {
namespace {

TEST(BlockedList, BlockingSendGetsTheCompletionStatus)
{
    CBlockedList list(nullptr, nullptr);
    unsigned char id = 0;
    void* entry = nullptr;
    ASSERT_EQ(0, list.Add(1, &id, &entry));
    EXPECT_EQ(128, id);
    std::thread adapter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(0, list.Signal(nullptr, id, 0));
    });
    EXPECT_EQ(0, list.Wait(entry, 10000));
    adapter.join();
    EXPECT_EQ(0, list.PendingCount());
    // A completion that came before the wait is kept for it.
    ASSERT_EQ(0, list.Add(1, &id, &entry));
    EXPECT_EQ(129, id);
    EXPECT_EQ(0, list.Signal(nullptr, id, 37));
    EXPECT_EQ(37, list.Wait(entry, 10000));
    EXPECT_EQ(-1, list.Signal(nullptr, id, 0));
}

TEST(BlockedList, WaitThatRunsOutGives142AndFreesTheId)
{
    CBlockedList list(nullptr, nullptr);
    unsigned char id = 0;
    void* entry = nullptr;
    ASSERT_EQ(0, list.Add(1, &id, &entry));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(142, list.Wait(entry, 50));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    EXPECT_EQ(0, list.PendingCount());
    EXPECT_EQ(-1, list.Signal(nullptr, id, 0));
    EXPECT_EQ(138, list.Wait(nullptr, 10));
    EXPECT_EQ(0, list.Cancel(id));  // nothing pending under that ID
}

TEST(BlockedList, PoolsRunOutWith137And160)
{
    CBlockedList list(nullptr, nullptr);
    std::vector<unsigned char> blocking;
    for (int i = 0; i < 120; ++i) {
        unsigned char id = 0;
        void* entry = nullptr;
        ASSERT_EQ(0, list.Add(1, &id, &entry));
        ASSERT_EQ(128 + i, id);
        blocking.push_back(id);
    }
    unsigned char id = 0;
    void* entry = nullptr;
    EXPECT_EQ(137, list.Add(1, &id, &entry));
    for (int i = 1; i <= 126; ++i) {
        ASSERT_EQ(0, list.Add(0, &id, &entry));
        ASSERT_EQ(i, id);
    }
    EXPECT_EQ(160, list.Add(0, &id, &entry));
    // A notified completion frees its ID; it comes back when the search
    // reaches it.
    EXPECT_EQ(0, list.Signal(nullptr, 5, 0));
    ASSERT_EQ(0, list.Add(0, &id, &entry));
    EXPECT_EQ(5, id);
    for (unsigned char b : blocking) list.Cancel(b);
    EXPECT_EQ(126, list.PendingCount());
    list.Flush(148);
    EXPECT_EQ(0, list.PendingCount());
}

TEST(BlockedList, CancelOfACompletedBlockingEntryGivesItsIdBack)
{
    CBlockedList list(nullptr, nullptr);
    unsigned char id = 0;
    void* entry = nullptr;
    ASSERT_EQ(0, list.Add(1, &id, &entry));
    list.Flush(142);  // completed before its transmit was ever queued
    EXPECT_EQ(0, list.Cancel(id));
    // Every blocking ID is still available: the cancelled one came back.
    for (int i = 0; i < 120; ++i) {
        void* more = nullptr;
        ASSERT_EQ(0, list.Add(1, &id, &more)) << i;
    }
}

// A flush on another thread (a status change, an address loss) may complete
// and free a notified entry before its sender cancels it after a failed
// queue write. The entry is then gone for good (the spare list is full, so
// it is deleted), and the cancel must not touch it.
TEST(BlockedList, CancelAfterAFlushFreedTheNotifiedEntryTouchesNothing)
{
    CBlockedList list(nullptr, nullptr);
    unsigned char id = 0;
    void* entry = nullptr;
    for (int i = 0; i < CBlockedList::kMaxSpareEntries; ++i) {
        ASSERT_EQ(0, list.Add(0, &id, &entry));
    }
    list.Flush(159);  // ten spare entries kept
    ASSERT_EQ(0, list.Add(0, &id, &entry));
    const unsigned char cancelled = id;
    list.Flush(142);  // the entry is deleted: the spare list is full
    EXPECT_EQ(0, list.Cancel(cancelled));
    EXPECT_EQ(0, list.PendingCount());
    // Every notify ID is free again, the cancelled one included.
    for (int i = 0; i < CBlockedList::kNotifyIdCount; ++i) {
        ASSERT_EQ(0, list.Add(0, &id, &entry)) << i;
    }
    EXPECT_EQ(CBlockedList::kNotifyIdCount, list.PendingCount());
}

TEST(BlockedList, CheckTimerFailsEveryEntryWhoseTimerRanOut)
{
    CBlockedList list(nullptr, nullptr);
    unsigned char slow = 0, fast = 0, untimed = 0;
    void* slowEntry = nullptr;
    void* fastEntry = nullptr;
    void* untimedEntry = nullptr;
    ASSERT_EQ(0, list.Add(1, &slow, &slowEntry));
    ASSERT_EQ(0, list.Add(1, &fast, &fastEntry));
    ASSERT_EQ(0, list.Add(1, &untimed, &untimedEntry));
    // The oldest entry has a long timer, a later one a short one.
    list.StartTimer(slow, 100000);
    list.StartTimer(fast, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    list.CheckTimer();
    EXPECT_EQ(159, list.Wait(fastEntry, 0));
    EXPECT_EQ(2, list.PendingCount());
    list.StartTimer(slow, 0);
    list.CheckTimer();
    EXPECT_EQ(159, list.Wait(slowEntry, 0));
    // An entry whose transmit has not begun keeps waiting.
    EXPECT_EQ(1, list.PendingCount());
    list.Signal(nullptr, untimed, 0);
    EXPECT_EQ(0, list.Wait(untimedEntry, 0));
}

TEST(BlockedList, ConcurrentCompletionsAndWaitsLoseNothing)
{
    CBlockedList list(nullptr, nullptr);
    std::atomic<bool> stop{false};
    std::thread completer([&] {
        while (!stop.load()) {
            list.Flush(0);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 500; ++i) {
        unsigned char id = 0;
        void* entry = nullptr;
        ASSERT_EQ(0, list.Add(1, &id, &entry));
        const short status = list.Wait(entry, 10000);
        ASSERT_TRUE(status == 0) << status;
    }
    stop.store(true);
    completer.join();
    EXPECT_EQ(0, list.PendingCount());
}

}  // namespace
}  // namespace velko_rp1210
