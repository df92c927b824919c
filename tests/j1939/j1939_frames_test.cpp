// The engine's byte forms: received CAN frames into J1939 messages, the
// engine's own frames, and the comparison of NAMEs.
#include <gtest/gtest.h>

#include <ostream>

#include <vector>

#include "j1939/j1939_frames.h"

namespace {

using namespace velko_rp1210::j1939;
using Bytes = std::vector<uint8_t>;

// A received CAN frame as the dispatcher hands it over: IDs, timestamp
// 00 00 01 02, type byte 1, the identifier (bit 7 of its first byte
// cleared), data.
Bytes RxFrame(Bytes id, Bytes data, Bytes ids = {0xFF, 0xFF, 0xFF})
{
    // The first byte is 1 and the second 3, and bytes 2 and 3 hold the length, which stays zero
    // until the whole frame is built.
    Bytes f = {1, 3, 0, 0};
    f.insert(f.end(), ids.begin(), ids.end());
    f.insert(f.end(), {0, 0, 1, 2, 1});
    f.insert(f.end(), id.begin(), id.end());
    f.insert(f.end(), data.begin(), data.end());
    // The length excludes the four header bytes, so it can be set only now. Four identifier bytes
    // and two data bytes give 18 bytes in all and a length of 14. The high length byte stays 0, so
    // a frame may not exceed 259 bytes.
    f[3] = static_cast<uint8_t>(f.size() - 4);
    return f;
}

struct Conversion {
    const char* what;
    Bytes id;
    Bytes data;
    Bytes message;  // from offset 11 of the J1939 message frame; empty: refused
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in place
// of a dump of the struct's bytes.
void PrintTo(const Conversion& c, std::ostream* os) { *os << c.what; }

class ConvertCan : public ::testing::TestWithParam<Conversion> {};

TEST_P(ConvertCan, ToJ1939Message)
{
    const Conversion& c = GetParam();
    // The three ID bytes differ from each other, so a swapped or dropped one shows in the
    // comparison below.
    const Bytes frame = RxFrame(c.id, c.data, {2, 5, 9});
    RxCanFrame can;
    ASSERT_TRUE(ReadRxCanFrame(frame.data(), &can));
    uint8_t out[64] = {};
    const size_t size = ConvertCanToJ1939(can, 14, out, sizeof out);
    if (c.message.empty()) {
        EXPECT_EQ(size, 0u);
        return;
    }
    // This has to be fatal: a size below 11 would make the last range below run backwards.
    ASSERT_EQ(size, 11 + c.message.size());
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 14) << "the engine's J1939 protocol";
    EXPECT_EQ((out[2] << 8) | out[3], static_cast<int>(size - 4));
    EXPECT_EQ(Bytes(out + 4, out + 11), (Bytes{2, 5, 9, 0, 0, 1, 2})) << "IDs and timestamp as received";
    EXPECT_EQ(Bytes(out + 11, out + size), c.message);
}

// In Pdu1 the second identifier byte, 0xEF, is below 0xF0, so 0x21 is the destination and the PGN
// ends in 00. In Pdu2 that byte is 0xFE, so 0xCA belongs to the PGN and the destination becomes
// 0xFF. Priority is bits 2 to 4 of the first byte: 0x18 gives 6. Its low two bits become the third
// PGN byte: 0x0F gives 3.
INSTANTIATE_TEST_SUITE_P(
    Frames, ConvertCan,
    ::testing::Values(
        Conversion{"Pdu1", {0x18, 0xEF, 0x21, 0x03}, {1, 2}, {0x00, 0xEF, 0x00, 6, 0x03, 0x21, 1, 2}},
        Conversion{"Pdu2", {0x18, 0xFE, 0xCA, 0x00}, {9}, {0xCA, 0xFE, 0x00, 6, 0x00, 0xFF, 9}},
        Conversion{"DataPages", {0x0F, 0xF0, 0x04, 0x11}, {}, {0x04, 0xF0, 0x03, 3, 0x11, 0xFF}},
        Conversion{"EightBytes", {0x1C, 0xEA, 0xFF, 0xF9}, {1, 2, 3, 4, 5, 6, 7, 8},
                   {0x00, 0xEA, 0x00, 7, 0xF9, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8}},
        Conversion{"Confirmation", {0x40, 0, 0, 0}, {0x21, 0x05, 0x00}, {0, 0, 0, 0x40, 0x21, 0x05, 0x00}},
        Conversion{"ConfirmationTooShort", {0x40, 0, 0, 0}, {0x21, 0x05}, {}},
        Conversion{"ConfirmationOtherIdentifier", {0x40, 0, 1, 0}, {0x21, 0x05, 0x00}, {}}),
    [](const ::testing::TestParamInfo<Conversion>& info) { return info.param.what; });

TEST(EngineFrame, NineteenBytesWithThe29BitMarkerAndPriority)
{
    const uint8_t name[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t out[kEngineFrameSize] = {};
    // Priority 6 shifted left by two is 0x18, and the marker bit 0x80 makes it 0x98. The length is
    // 19 - 4 = 15, written as 00 0F.
    WriteEngineFrame(out, 13, 0xFF, 4, 0xFF, 6, kPfAddressClaim, 0xFF, 0x80, name);
    EXPECT_EQ(Bytes(out, out + kEngineFrameSize),
              (Bytes{1, 13, 0x00, 0x0F, 0xFF, 4, 0xFF, 0x98, 0xEE, 0xFF, 0x80, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(CompareNames, TheMostSignificantDifferingByteDecides)
{
    struct Case {
        Bytes received, ours;
        int result;
    };
    // NAMEs are stored least significant byte first, so the last byte weighs most: in the first
    // row 2 beats 1 there although the seven lower bytes are all smaller.
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 2}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1}, 1},
        {{0xFF, 0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 2}, -1},
        {{5, 0, 0, 0, 0, 0, 0, 0}, {4, 0, 0, 0, 0, 0, 0, 0}, 1},
        {{1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}, 0},
        {{0, 0, 0, 0, 0, 0, 0, 0x80}, {0, 0, 0, 0, 0, 0, 0, 0x7F}, 1},  // unsigned
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CompareNames(c.received.data(), c.ours.data()), c.result);
    }
}

TEST(ReadRxCanFrame, RefusesAFrameWithoutAWholeIdentifier)
{
    // Two identifier bytes give a length of 10 where a whole identifier needs at least 12.
    // ReadRxCanFrame is passed no buffer size, so the length in the frame is what tells it.
    Bytes frame = RxFrame({0x18, 0xFE}, {});
    RxCanFrame can;
    EXPECT_FALSE(ReadRxCanFrame(frame.data(), &can));
}

}  // namespace
