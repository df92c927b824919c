// Bus-load statistics: bus bytes of received CAN frames (overhead and stuff
// bits), their attribution to other nodes or clients, and the smoothing of
// the periodic step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <ostream>
#include <vector>

#include "links/bus_load.h"

using velko_rp1210::BusLoadBlock;
using velko_rp1210::BusLoadCounter;

namespace {

// A received CAN frame as the receive conversion hands it on: type 1,
// protocol, big-endian length (bit 7 of byte 2 the flag), device ID, client
// ID, handle, timestamp, identifier (4 bytes for 29-bit, 2 for 11-bit), data.
std::vector<uint8_t> RxFrame(std::vector<uint8_t> identifier, std::vector<uint8_t> data, uint8_t client = 0xFF,
                             bool flag = false)
{
    std::vector<uint8_t> frame = {1, 3, 0, 0, client == 0xFF ? uint8_t(0xFF) : uint8_t(1), client,
                                  client == 0xFF ? uint8_t(0xFF) : uint8_t(7), 0, 0, 0, 0};
    frame.insert(frame.end(), identifier.begin(), identifier.end());
    frame.insert(frame.end(), data.begin(), data.end());
    const size_t length = frame.size() - 4;
    frame[2] = static_cast<uint8_t>((length >> 8) | (flag ? 0x80 : 0));
    frame[3] = static_cast<uint8_t>(length);
    return frame;
}

struct BusBytesCase {
    const char* what;
    std::vector<uint8_t> identifier;
    std::vector<uint8_t> data;
    bool flag;
    double busBytes;
};

// Test names from the case's words.
void PrintTo(const BusBytesCase& c, std::ostream* os)
{
    for (const char* p = c.what; *p != '\0'; ++p) {
        const char ch = *p;
        *os << ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ? ch : '_');
    }
}

class BusBytesTest : public ::testing::TestWithParam<BusBytesCase> {};

TEST_P(BusBytesTest, CountsOverheadDataAndStuffBits)
{
    const BusBytesCase& c = GetParam();
    const std::vector<uint8_t> frame = RxFrame(c.identifier, c.data, 0xFF, c.flag);
    EXPECT_DOUBLE_EQ(BusLoadCounter::BusBytes(frame.data(), frame.size()), c.busBytes) << c.what;
}

// Stuff-bit counts worked out bit by bit over the sequence without CRC.
INSTANTIATE_TEST_SUITE_P(
    Frames, BusBytesTest,
    ::testing::Values(
        BusBytesCase{"29-bit, 8 data bytes, alternating bits: no stuff bit", {0x95, 0x55, 0x55, 0x55},
                     std::vector<uint8_t>(8, 0xAA), false, 16.375},
        BusBytesCase{"29-bit identifier 0, no data: 7 stuff bits", {0x80, 0x00, 0x00, 0x00}, {}, false, 9.25},
        BusBytesCase{"11-bit 7FF, no data: prefix 101010 stuffs nothing, 3 stuff bits", {0x07, 0xFF}, {}, false,
                     6.25},
        BusBytesCase{"J1939 EEC1 0CF00400 with 8 x FF: 15 stuff bits", {0x8C, 0xF0, 0x04, 0x00},
                     std::vector<uint8_t>(8, 0xFF), false, 18.25},
        BusBytesCase{"11-bit 123 with 4 zero bytes: 6 stuff bits", {0x01, 0x23}, {0, 0, 0, 0}, false, 10.625},
        BusBytesCase{"29-bit, 1 data byte 00: 2 stuff bits", {0x95, 0x55, 0x55, 0x55}, {0x00}, false, 9.625},
        BusBytesCase{"the flag bit counts one byte less in the sequence", {0x95, 0x55, 0x55, 0x55}, {0x00}, true,
                     9.5},
        BusBytesCase{"29-bit, 10 data bytes (longest counted)", {0x95, 0x55, 0x55, 0x55},
                     std::vector<uint8_t>(10, 0xAA), false, 18.375}));

TEST(BusBytes, FramesThatAreNotCountedGiveNothing)
{
    struct {
        const char* what;
        std::vector<uint8_t> frame;
    } cases[] = {
        {"completion report 40 00 00 00", RxFrame({0x40, 0x00, 0x00, 0x00}, {0x01, 0x02})},
        {"29-bit with 11 data bytes (a J1939 message)", RxFrame({0x98, 0xEC, 0xFF, 0x00}, std::vector<uint8_t>(11))},
        {"11-bit with 11 data bytes", RxFrame({0x01, 0x00}, std::vector<uint8_t>(11))},
        {"shorter than a frame header", std::vector<uint8_t>{1, 3, 0, 3, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BusLoadCounter::BusBytes(c.frame.data(), c.frame.size()), 0.0) << c.what;
    }
    // A length that claims more than the buffer holds is not read.
    std::vector<uint8_t> lying = RxFrame({0x95, 0x55, 0x55, 0x55}, {0x00});
    lying[3] = 0x12;
    EXPECT_EQ(BusLoadCounter::BusBytes(lying.data(), lying.size()), 0.0);
}

TEST(BusBytes, BitStuffsCountsTheWholeSequenceOfNPlusOneBytes)
{
    const uint8_t zero29[] = {0x80, 0, 0, 0};
    EXPECT_EQ(BusLoadCounter::BitStuffs(zero29, 4), 7u);
    const uint8_t ones11[] = {0x07, 0xFF, 0x11, 0x22};
    EXPECT_EQ(BusLoadCounter::BitStuffs(ones11, 4), 3u);
}

// The stuff-bit count walked bit by bit over the same sequence, as the
// counter did before it went a byte at a time.
unsigned StuffsBitByBit(const uint8_t* identifier, int32_t n)
{
    std::vector<unsigned> bits;
    auto add = [&](uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) bits.push_back((value >> i) & 1u);
    };
    int32_t dataCount;
    const uint8_t* data;
    if (identifier[0] & 0x80) {
        const uint32_t id = ((uint32_t(identifier[0]) << 24) | (uint32_t(identifier[1]) << 16) |
                             (uint32_t(identifier[2]) << 8) | identifier[3]) & 0x1FFFFFFFu;
        add(0x2u, 2);
        add(id >> 18, 11);
        add(0x3u, 2);
        add(id & 0x3FFFFu, 18);
        dataCount = n - 4;
        data = identifier + 4;
    } else {
        add(0x2Au, 6);
        add(((uint32_t(identifier[0]) << 8) | identifier[1]) & 0x7FFu, 11);
        dataCount = n - 2;
        data = identifier + 2;
    }
    add(uint32_t(dataCount) & 0x7Fu, 7);
    for (int32_t i = 0; i < dataCount; ++i) add(data[i], 8);
    unsigned previous = bits[0];
    int run = 0;
    unsigned stuffs = 0;
    for (unsigned bit : bits) {
        if (bit == previous) {
            if (++run == 5) {
                ++stuffs;
                previous = bit ^ 1u;
                run = 1;
            }
        } else {
            previous = bit;
            run = 1;
        }
    }
    return stuffs;
}

TEST(BusBytes, BitStuffsMatchesTheBitByBitWalkOverManyFrames)
{
    // Every byte value after every run a data byte can start from (the
    // bytes before it set the run), then random frames of both identifier
    // forms and every data length.
    uint8_t frame[4 + 10];
    for (unsigned before = 0; before < 256; ++before) {
        for (unsigned byte = 0; byte < 256; ++byte) {
            for (uint8_t id0 : {uint8_t(0x80), uint8_t(0x9F), uint8_t(0x00), uint8_t(0x07)}) {
                const uint8_t bytes[] = {id0, uint8_t(before), uint8_t(before ^ 0x5A), uint8_t(before),
                                         uint8_t(before), uint8_t(byte), uint8_t(~byte)};
                std::copy(std::begin(bytes), std::end(bytes), frame);
                ASSERT_EQ(BusLoadCounter::BitStuffs(frame, 7), StuffsBitByBit(frame, 7))
                    << "before " << before << " byte " << byte << " id0 " << unsigned(id0);
            }
        }
    }
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return uint8_t(seed >> 16);
    };
    for (int i = 0; i < 200000; ++i) {
        const bool extended = (i & 1) != 0;
        const int32_t n = (extended ? 4 : 2) + i % 11;
        for (uint8_t& b : frame) b = (i & 2) != 0 ? next() : uint8_t((next() & 1) ? 0xFF : 0x00);
        frame[0] = extended ? uint8_t(frame[0] | 0x80) : uint8_t(frame[0] & 0x07);
        ASSERT_EQ(BusLoadCounter::BitStuffs(frame, n), StuffsBitByBit(frame, n)) << "frame " << i;
    }
}

TEST(BusLoadAttribution, OtherNodesAndClientsGoToTheirOwnSums)
{
    BusLoadCounter counter;
    const std::vector<uint8_t> others = RxFrame({0x95, 0x55, 0x55, 0x55}, std::vector<uint8_t>(8, 0xAA));
    const std::vector<uint8_t> client3 = RxFrame({0x95, 0x55, 0x55, 0x55}, std::vector<uint8_t>(8, 0xAA), 3);
    std::vector<uint8_t> neither = others;
    neither[4] = 0x01;  // device ID set but client ID 0xFF: not counted
    counter.CountFrame(others.data(), others.size(), 245);
    counter.CountFrame(client3.data(), client3.size(), 245);
    counter.CountFrame(neither.data(), neither.size(), 245);
    // Other nodes' traffic on 234 counts for channel 4, a client's does not.
    counter.CountFrame(others.data(), others.size(), 234);
    const std::vector<uint8_t> client5 = RxFrame({0x95, 0x55, 0x55, 0x55}, std::vector<uint8_t>(8, 0xAA), 5);
    counter.CountFrame(client5.data(), client5.size(), 234);

    EXPECT_DOUBLE_EQ(counter.OtherBytes(2), 16.375);
    EXPECT_DOUBLE_EQ(counter.OtherBytes(4), 16.375);
    EXPECT_DOUBLE_EQ(counter.ClientBytes(3), 16.375);
    EXPECT_EQ(counter.HighestClient(), 5);

    counter.SetByteTime(2, 32);
    counter.SetByteTime(4, 32);
    BusLoadBlock blocks[4] = {};
    counter.StartClock(1000);
    counter.Compute(blocks, 1000 + 131);
    // 16.375 bytes in 131 ms at 32 us a byte: trunc(4.0) = 4, halved to 2.
    EXPECT_EQ(blocks[1].others, 2);
    EXPECT_EQ(blocks[1].perClient[3], 2);
    EXPECT_EQ(blocks[1].clients, 2);
    EXPECT_EQ(blocks[1].total, 4);
    // Client 5's protocol 234 names no channel for clients.
    EXPECT_EQ(blocks[3].perClient[5], 0);
    EXPECT_EQ(blocks[3].clients, 0);
    EXPECT_EQ(blocks[3].others, 2);
    EXPECT_EQ(counter.ClientBytes(5), 0.0);
    EXPECT_EQ(counter.OtherBytes(2), 0.0);
}

// Feeds other-node traffic of 15.625 bytes per millisecond (half of a
// 250000 bit/s bus) for one computation interval.
void FeedHalfLoad(BusLoadCounter& counter, uint8_t adapterProtocol, uint8_t client = 0xFF)
{
    const std::vector<uint8_t> frame = RxFrame({0x95, 0x55, 0x55, 0x55}, std::vector<uint8_t>(8, 0xAA), client);
    for (int i = 0; i < 125; ++i) {  // 125 x 16.375 bytes in 131 ms
        counter.CountFrame(frame.data(), frame.size(), adapterProtocol);
    }
}

TEST(BusLoadSmoothing, HalfLoadApproachesFiveHundredByHalving)
{
    BusLoadCounter counter;
    counter.SetByteTime(2, 32);
    counter.StartClock(0);
    BusLoadBlock blocks[4] = {};
    const int32_t expected[] = {250, 375, 437, 468, 484, 492, 496, 498, 499, 499};
    uint32_t now = 0;
    for (int32_t figure : expected) {
        FeedHalfLoad(counter, 245);
        now += 131;
        counter.Compute(blocks, now);
        EXPECT_EQ(blocks[1].others, figure);
        EXPECT_EQ(blocks[1].total, figure);
        EXPECT_EQ(blocks[1].clients, 0);
    }
    EXPECT_EQ(blocks[0].total, 0);
}

TEST(BusLoadSmoothing, ClientLoadShowsInItsChannelsBlock)
{
    BusLoadCounter counter;
    counter.SetByteTime(1, 32);
    counter.StartClock(0);
    BusLoadBlock blocks[4] = {};
    FeedHalfLoad(counter, 255, 3);
    counter.Compute(blocks, 131);
    EXPECT_EQ(blocks[0].perClient[3], 250);
    EXPECT_EQ(blocks[0].clients, 250);
    EXPECT_EQ(blocks[0].others, 0);
    EXPECT_EQ(blocks[0].total, 250);
    // The client's value decays when it sends nothing; the sum follows.
    counter.Compute(blocks, 262);
    EXPECT_EQ(blocks[0].perClient[3], 125);
    EXPECT_EQ(blocks[0].clients, 125);
}

TEST(BusLoadSmoothing, ChannelWithoutByteTimeStaysAtZero)
{
    BusLoadCounter counter;
    counter.StartClock(0);
    BusLoadBlock blocks[4] = {};
    FeedHalfLoad(counter, 242);
    FeedHalfLoad(counter, 242, 9);
    counter.Compute(blocks, 131);
    EXPECT_EQ(blocks[2].others, 0);
    EXPECT_EQ(blocks[2].perClient[9], 0);
    EXPECT_EQ(blocks[2].total, 0);
}

TEST(BusLoadSmoothing, FloodOfFramesCannotOverflowTheFigures)
{
    BusLoadCounter counter;
    counter.SetByteTime(1, 64);
    counter.StartClock(0);
    BusLoadBlock blocks[4] = {};
    const std::vector<uint8_t> frame = RxFrame({0x95, 0x55, 0x55, 0x55}, std::vector<uint8_t>(10, 0xAA));
    for (int i = 0; i < 200000; ++i) {
        counter.CountFrame(frame.data(), frame.size(), 255);
    }
    counter.Compute(blocks, 1);  // 3.7 million bytes in 1 ms
    EXPECT_GT(blocks[0].others, 0);
    EXPECT_EQ(blocks[0].total, blocks[0].others);
}

TEST(BusLoadCadence, RunsAfterEveryFifthPacketOnceHalfASecondHasPassed)
{
    BusLoadCounter counter;
    counter.SetByteTime(1, 32);
    counter.StartClock(0);
    BusLoadBlock blocks[4] = {};
    // Packet 1 at 400 ms: too early, and packets 2 to 5 do not compute.
    FeedHalfLoad(counter, 255);
    counter.OnPacketProcessed(blocks, 400);
    for (int i = 0; i < 4; ++i) {
        counter.OnPacketProcessed(blocks, 700);
    }
    EXPECT_EQ(blocks[0].others, 0);
    // Packet 6 at 1048 ms: 1048 ms of data since the start.
    counter.OnPacketProcessed(blocks, 1048);
    // 2046.875 bytes over 1048 ms at 32 us: trunc(62.5) = 62, halved.
    EXPECT_EQ(blocks[0].others, 31);
}

}  // namespace
