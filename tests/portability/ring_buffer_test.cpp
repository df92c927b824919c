// Byte rings: partial puts, wrap-around, full and empty, and whole records
// passed between threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "portability/ring_buffer.h"

namespace {

// Returns how many bytes the ring took, which may be fewer than were offered.
int Put(RING_ID ring, const std::string& bytes)
{
    return RingBufPut(ring, bytes.data(), static_cast<int32_t>(bytes.size()));
}

std::string Get(RING_ID ring, int32_t n)
{
    // The extra byte keeps the vector non-empty for n = 0, so the ring gets a real pointer. n must
    // not be negative.
    std::vector<char> buffer(static_cast<size_t>(n) + 1);
    int got = RingBufGet(ring, buffer.data(), n);
    return got < 0 ? "<-1>" : std::string(buffer.data(), static_cast<size_t>(got));
}

}  // namespace

TEST(RingBuffer, PutsAreCutToTheFreeBytes)
{
    RING_ID ring = RingCreate(8);
    ASSERT_NE(nullptr, ring);
    EXPECT_TRUE(RingIsEmpty(ring));
    EXPECT_EQ(8, RingFreeBytes(ring));
    EXPECT_EQ(6, Put(ring, "abcdef"));
    EXPECT_EQ(2, RingFreeBytes(ring));
    EXPECT_EQ(2, Put(ring, "ghijk"));  // only 2 of 5 fit
    EXPECT_TRUE(RingIsFull(ring));
    EXPECT_EQ(0, Put(ring, "x"));
    EXPECT_EQ(8, RingNBytes(ring));
    // Asking for 20 bytes gives the 8 that are there; a get does not wait for more.
    EXPECT_EQ("abcdefgh", Get(ring, 20));
    // An empty ring yields 0 bytes and not an error, so the result is "" and not "<-1>".
    EXPECT_EQ("", Get(ring, 4));
    EXPECT_TRUE(RingIsEmpty(ring));
    RingDelete(ring);
}

TEST(RingBuffer, WrapsAroundInOrder)
{
    RING_ID ring = RingCreate(8);
    EXPECT_EQ(5, Put(ring, "01234"));
    EXPECT_EQ("012", Get(ring, 3));
    // Two unread bytes, "34", are still in the ring, so these 6 fill it exactly.
    EXPECT_EQ(6, Put(ring, "567890"));  // 3 to the end, 3 from offset 0
    EXPECT_EQ(8, RingNBytes(ring));
    EXPECT_EQ("34567", Get(ring, 5));
    EXPECT_EQ("890", Get(ring, 3));
    // Rounds 0 to 9 write 4 bytes and rounds 10 to 19 write 5. A step of 5 shares no factor with
    // the size 8, so the later rounds come to each of the eight offsets.
    for (int round = 0; round < 20; ++round) {  // every start offset
        std::string record = "r" + std::to_string(round) + "xy";
        ASSERT_EQ(static_cast<int>(record.size()), Put(ring, record));
        ASSERT_EQ(record, Get(ring, static_cast<int32_t>(record.size())));
    }
    RingFlush(ring);
    EXPECT_EQ(0, RingNBytes(ring));
    // All 8 bytes fit after the flush, so the full capacity is available again.
    EXPECT_EQ(8, Put(ring, "ABCDEFGH"));
    EXPECT_EQ("ABCDEFGH", Get(ring, 8));
    RingDelete(ring);
}

TEST(RingBuffer, NullAndOddArguments)
{
    char byte = 0;
    EXPECT_EQ(-1, RingBufPut(nullptr, &byte, 1));
    EXPECT_EQ(-1, RingBufGet(nullptr, &byte, 1));
    EXPECT_EQ(-1, RingFreeBytes(nullptr));
    EXPECT_EQ(-1, RingNBytes(nullptr));
    // A null ring counts as neither empty nor full, although the byte counts above report -1 for
    // it.
    EXPECT_EQ(0, RingIsEmpty(nullptr));
    EXPECT_EQ(0, RingIsFull(nullptr));
    RingFlush(nullptr);
    RingDelete(nullptr);
    EXPECT_EQ(nullptr, RingCreate(-1));

    RING_ID ring = RingCreate(4);
    EXPECT_EQ(-1, RingBufPut(ring, nullptr, 2));
    // A negative count moves nothing and returns 0, while a null buffer with a positive count is
    // an error.
    EXPECT_EQ(0, RingBufPut(ring, &byte, -3));
    EXPECT_EQ(1, Put(ring, "z"));
    EXPECT_EQ(-1, RingBufGet(ring, nullptr, 1));
    EXPECT_EQ(0, RingBufGet(ring, &byte, -1));
    // The two gets above took nothing: "z" is still stored.
    EXPECT_EQ(1, RingNBytes(ring));
    RingDelete(ring);

    // A capacity of 0 is valid, unlike -1, and gives a ring that is full from the start.
    RING_ID empty = RingCreate(0);
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(0, Put(empty, "a"));
    EXPECT_TRUE(RingIsFull(empty));
    RingDelete(empty);
}

// The record convention between a writer and a reader thread: a 2-byte
// length prefix and its payload, written only when the whole record fits.
TEST(RingBuffer, RecordsCrossThreadsWhole)
{
    // The longest record is 2 + 29 = 31 bytes, so two of them fit and the writer often finds too
    // little room.
    RING_ID ring = RingCreate(64);
    constexpr int kRecords = 3000;
    std::atomic<bool> bad{false};
    std::thread writer([&] {
        // The loop header does not advance i; a record that found no room is tried again with the
        // same number.
        for (int i = 0; i < kRecords;) {
            // Length and letter follow from i alone, so the reader can rebuild each record: i = 30
            // gives 2 times 'e'. The pair repeats only after 29 * 26 = 754 records.
            std::string payload(static_cast<size_t>(1 + i % 29), static_cast<char>('a' + i % 26));
            uint16_t length = static_cast<uint16_t>(payload.size());
            EnterCriticalSection(&ring->lock);  // the writer's pieces stay together
            if (RingFreeBytes(ring) >= static_cast<int>(sizeof(length) + length)) {
                RingBufPut(ring, &length, sizeof(length));
                RingBufPut(ring, payload.data(), length);
                ++i;
            }
            LeaveCriticalSection(&ring->lock);
            // Yields after the lock is released, so that the reader can make room.
            std::this_thread::yield();
        }
    });
    std::thread reader([&] {
        for (int i = 0; i < kRecords;) {
            uint16_t length = 0;
            if (RingNBytes(ring) < static_cast<int>(sizeof(length))) {
                std::this_thread::yield();
                continue;
            }
            // Two readable bytes stand for a whole record, because the writer puts prefix and
            // payload under one hold of the lock. The payload is therefore read without a second
            // check.
            RingBufGet(ring, &length, sizeof(length));
            std::string payload(length, '\0');
            if (RingBufGet(ring, &payload[0], length) != length ||
                payload != std::string(static_cast<size_t>(1 + i % 29), static_cast<char>('a' + i % 26))) {
                // The thread only sets a flag, which the test checks after both joins.
                bad = true;
                return;
            }
            ++i;
        }
    });
    writer.join();
    reader.join();
    EXPECT_FALSE(bad.load());
    EXPECT_TRUE(RingIsEmpty(ring));
    RingDelete(ring);
}
