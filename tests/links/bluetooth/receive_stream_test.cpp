// The Bluetooth receive stream: the messages handed up do not depend on how
// the stream was cut into reads, a bad header drops the buffer and the input
// up to the adapter's AA 55, and condensed messages of a slot not in the
// table are not handed up.
#include <atomic>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "links/bluetooth/bt_receive_stream.h"

using namespace velko_bt;
using Bytes = std::vector<uint8_t>;

namespace {

class Collector : public BtReceiveStream::IOwner {
public:
    bool ConnectPending() const override { return connectPending; }
    void OnMessage(uint8_t* message, size_t size) override { messages.emplace_back(message, message + size); }

    bool connectPending = false;
    std::vector<Bytes> messages;
};

class ReceiveStream : public ::testing::Test {
protected:
    void SetUp() override { slots.Append(255); }
    // Feeds the bytes in reads of at most `piece` bytes; the outcomes.
    std::vector<BtReceiveStream::Outcome> Feed(const Bytes& bytes, size_t piece)
    {
        std::vector<BtReceiveStream::Outcome> outcomes;
        for (size_t at = 0; at < bytes.size();) {
            size_t n = std::min(piece, bytes.size() - at);
            n = std::min(n, stream.FreeSize());
            std::memcpy(stream.FreeSpace(), bytes.data() + at, n);
            at += n;
            outcomes.push_back(stream.Received(n));
        }
        return outcomes;
    }

    EntryTable slots;
    EntryTable dictionary;
    std::atomic<uint32_t> kept{0x12345600};
    Collector owner;
    BtReceiveStream stream{slots, dictionary, kept, owner};
};

const Bytes kHeartbeat = {10, 0, 3, 0, 1, 2, 3};
// Type 1 on slot 0 (CAN channel 1), two data bytes, timestamp 0x9A.
const Bytes kCondensed = {0x88, 0x02, 0x9A, 0xD1, 0xD2};
const Bytes kExpanded = {1, 255, 9, 0, 0xFF, 0xFF, 0xFF, 0x9A, 0x56, 0x34, 0x12, 0xD1, 0xD2};

TEST_F(ReceiveStream, TheSameMessagesWhateverTheReads)
{
    Bytes input = kHeartbeat;
    input.insert(input.end(), kCondensed.begin(), kCondensed.end());
    const Bytes status(4 + 30, 0);
    input.insert(input.end(), {6, 0, 30, 0});
    input.insert(input.end(), status.begin() + 4, status.end());
    input.insert(input.end(), kHeartbeat.begin(), kHeartbeat.end());
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{4096}}) {
        owner.messages.clear();
        Feed(input, piece);
        ASSERT_EQ(owner.messages.size(), 4u) << "reads of " << piece;
        EXPECT_EQ(owner.messages[0], kHeartbeat);
        EXPECT_EQ(owner.messages[1], kExpanded);
        EXPECT_EQ(owner.messages[2].size(), 34u);
        EXPECT_EQ(owner.messages[3], kHeartbeat);
        EXPECT_FALSE(stream.Seeking());
    }
}

TEST_F(ReceiveStream, ABadHeaderDropsEverythingUpToTheAdaptersMarker)
{
    // Type 3 has no place in the format; what follows it in the same read
    // goes too, then the input up to AA 55 (one AA alone is no marker).
    Bytes bad = {3, 0, 1, 0, 9};
    bad.insert(bad.end(), kHeartbeat.begin(), kHeartbeat.end());
    EXPECT_EQ(Feed(bad, 4096).back(), BtReceiveStream::Outcome::kBadHeader);
    EXPECT_TRUE(stream.Seeking());
    Feed({0x10, 0xAA, 0x20, 0xAA}, 4096);
    EXPECT_TRUE(stream.Seeking());
    Bytes rest = {0x55};
    rest.insert(rest.end(), kHeartbeat.begin(), kHeartbeat.end());
    Feed(rest, 4096);
    EXPECT_FALSE(stream.Seeking());
    ASSERT_EQ(owner.messages.size(), 1u);
    EXPECT_EQ(owner.messages[0], kHeartbeat);
}

TEST_F(ReceiveStream, AStandardMessageAwaitedWholeIsReportedWaiting)
{
    EXPECT_EQ(Feed({10, 0, 3, 0, 1}, 4096).back(), BtReceiveStream::Outcome::kParsed);
    EXPECT_EQ(Feed({2}, 4096).back(), BtReceiveStream::Outcome::kWaiting);
    EXPECT_EQ(Feed({3}, 4096).back(), BtReceiveStream::Outcome::kParsed);
    ASSERT_EQ(owner.messages.size(), 1u);
    EXPECT_EQ(owner.messages[0], kHeartbeat);
}

TEST_F(ReceiveStream, ACondensedMessageOfAnUnknownSlotPassesOnlyWhileAConnectIsPendingAndIsNotHandedUp)
{
    // Slot 1 is not in the table.
    const Bytes unknown = {0x89, 0x02, 0x9A, 0xD1, 0xD2};
    owner.connectPending = true;
    Bytes input = unknown;
    input.insert(input.end(), kHeartbeat.begin(), kHeartbeat.end());
    EXPECT_EQ(Feed(input, 4096).back(), BtReceiveStream::Outcome::kParsed);
    ASSERT_EQ(owner.messages.size(), 1u);
    EXPECT_EQ(owner.messages[0], kHeartbeat);

    owner.connectPending = false;
    EXPECT_EQ(Feed(unknown, 4096).back(), BtReceiveStream::Outcome::kBadHeader);
    EXPECT_TRUE(stream.Seeking());
}

}  // namespace
