/*
 * Checks two record formats laid over a plain byte ring: device records of a kind byte, a two-byte
 * length and a payload, and client records of a two-byte length and a body. The tests write with a
 * Put function, then compare the raw bytes through Drain or the parsed result of the matching Get.
 * A put must store a whole record or nothing, and a dropped record must still be consumed, or the
 * next length would be read from the middle of a payload.
 */
#include "core/record_rings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace velko_rp1210;

namespace {

using Bytes = std::vector<uint8_t>;

// Record lengths are in host byte order, so expected bytes are built with memcpy, not written as
// constants.
Bytes Host16(uint16_t v)
{
    Bytes b(2);
    std::memcpy(b.data(), &v, 2);
    return b;
}

// A data frame of `size` bytes whose length field covers it.
Bytes DataFrame(size_t size, uint8_t fill)
{
    Bytes f(size, fill);
    f[0] = kFrameData;
    f[1] = RP1210_CAN;
    // The length leaves out the four header bytes and goes high byte first: size 200 gives 196,
    // stored as 0x00 0xC4. Size must be at least 4, or the subtraction wraps and the header writes
    // run past the vector.
    f[2] = static_cast<uint8_t>((size - 4) >> 8);
    f[3] = static_cast<uint8_t>((size - 4) & 0xFF);
    return f;
}

// Takes exactly the bytes now stored, which leaves the ring empty for the checks that follow.
Bytes Drain(RING_ID ring)
{
    Bytes all(static_cast<size_t>(RingNBytes(ring)));
    RingBufGet(ring, all.data(), static_cast<int32_t>(all.size()));
    return all;
}

// Deletes the ring at scope end, also when an ASSERT returns early. Do not copy it: both copies
// would delete the same id.
struct Ring {
    explicit Ring(int32_t size) : id(RingCreate(size)) {}
    ~Ring() { RingDelete(id); }
    RING_ID id;
};

}  // namespace

TEST(DeviceRxRing, RecordIsStoredWholeOrNotAtAll)
{
    const Bytes frame = DataFrame(100, 0x11);
    {
        // The record needs 100 + 3 = 103 bytes, so this ring is one byte short; the 103-byte ring
        // below shows that the full capacity is usable.
        Ring ring(102);
        EXPECT_FALSE(PutDeviceRxRecord(ring.id, kRxDeviceFrame, frame.data(), frame.size()));
        EXPECT_EQ(RingNBytes(ring.id), 0);
    }
    Ring ring(103);
    ASSERT_TRUE(PutDeviceRxRecord(ring.id, kRxDeviceFrame, frame.data(), frame.size()));
    Bytes expected{kRxDeviceFrame};
    const Bytes n = Host16(100);
    expected.insert(expected.end(), n.begin(), n.end());
    expected.insert(expected.end(), frame.begin(), frame.end());
    EXPECT_EQ(Drain(ring.id), expected);
}

TEST(DeviceRxRing, RecordsComeBackInOrderAcrossTheWrap)
{
    Ring ring(64);
    uint8_t buffer[kMaxFrameSize];
    for (int round = 0; round < 20; ++round) {
        // A round stores a frame record of 23 to 29 bytes and a 15-byte token record, then reads
        // both. Round 0 takes 38 bytes and round 1 takes 39, so the 64-byte ring already wraps in
        // round 1.
        const Bytes frame = DataFrame(20 + static_cast<size_t>(round % 7), static_cast<uint8_t>(round));
        const MsgInfo token = MakeToken(kTokenMessage, static_cast<uint8_t>(round), 0, 2, 9);
        ASSERT_TRUE(PutDeviceRxRecord(ring.id, kRxDeviceFrame, frame.data(), frame.size()));
        ASSERT_TRUE(PutDeviceRxRecord(ring.id, kRxTxResult, &token, sizeof token));
        uint8_t kind = 0;
        ASSERT_EQ(GetDeviceRxRecord(ring.id, &kind, buffer, sizeof buffer), static_cast<int32_t>(frame.size()));
        EXPECT_EQ(kind, kRxDeviceFrame);
        EXPECT_EQ(Bytes(buffer, buffer + frame.size()), frame);
        ASSERT_EQ(GetDeviceRxRecord(ring.id, &kind, buffer, sizeof buffer), 12);
        EXPECT_EQ(kind, kRxTxResult);
        EXPECT_EQ(std::memcmp(buffer, &token, sizeof token), 0);
    }
    ASSERT_TRUE(PutDeviceRxRecord(ring.id, kRxStop, nullptr, 0));
    uint8_t kind = 0;
    // Zero is a valid payload length, so the kind has to tell the reader what arrived.
    EXPECT_EQ(GetDeviceRxRecord(ring.id, &kind, buffer, sizeof buffer), 0);
    EXPECT_EQ(kind, kRxStop);
    EXPECT_EQ(GetDeviceRxRecord(ring.id, &kind, buffer, sizeof buffer), kRingEmpty);
}

TEST(DeviceRxRing, UntrustedLengthsAreNeverCopied)
{
    Ring ring(static_cast<int32_t>(kDeviceRxRingSize));
    // A frame larger than the dispatcher's buffer, or one that claims more
    // than it carries, is refused at the door.
    const Bytes huge = DataFrame(kMaxFrameSize + 1, 0x22);
    EXPECT_FALSE(PutDeviceRxRecord(ring.id, kRxDeviceFrame, huge.data(), huge.size()));
    Bytes liar = DataFrame(40, 0x33);
    // The length byte was 36 for these 40 bytes; 60 claims a 64-byte frame.
    liar[3] = 60;
    EXPECT_FALSE(PutDeviceRxRecord(ring.id, kRxDeviceFrame, liar.data(), liar.size()));
    EXPECT_EQ(RingNBytes(ring.id), 0);

    // A record longer than the reader's buffer is dropped whole and the next
    // one is read intact.
    const Bytes big = DataFrame(200, 0x44);
    const Bytes small = DataFrame(10, 0x55);
    ASSERT_TRUE(PutDeviceRxRecord(ring.id, kRxDeviceFrame, big.data(), big.size()));
    ASSERT_TRUE(PutDeviceRxRecord(ring.id, kRxDeviceFrame, small.data(), small.size()));
    uint8_t buffer[64];
    std::memset(buffer, 0, sizeof buffer);
    uint8_t kind = 0;
    EXPECT_EQ(GetDeviceRxRecord(ring.id, &kind, buffer, sizeof buffer), kRecordDropped);
    EXPECT_EQ(buffer[10], 0);  // nothing of the dropped record was copied
    EXPECT_EQ(GetDeviceRxRecord(ring.id, &kind, buffer, sizeof buffer), 10);
    EXPECT_EQ(Bytes(buffer, buffer + 10), small);

    // A length beyond what the ring holds (a broken ring) empties it.
    const Bytes broken{kRxDeviceFrame, 0xF4, 0x01, 1, 2, 3};
    RingBufPut(ring.id, broken.data(), static_cast<int32_t>(broken.size()));
    EXPECT_EQ(GetDeviceRxRecord(ring.id, &kind, buffer, sizeof buffer), kRecordDropped);
    EXPECT_EQ(RingNBytes(ring.id), 0);
    EXPECT_EQ(GetDeviceRxRecord(nullptr, &kind, buffer, sizeof buffer), kRingEmpty);
    EXPECT_FALSE(PutDeviceRxRecord(nullptr, kRxStop, nullptr, 0));
}

TEST(ClientTxRing, MessagesAndCommandsRoundTripByteForByte)
{
    Ring ring(64);
    const Bytes message{0xEE, 0xFE, 0x00, 0x06, 0x21, 0x05, 0x01, 0x02};
    ASSERT_TRUE(PutClientTxRecord(ring.id, RP1210_COMMAND_MESSAGE, RP1210_J1939, 2, 5, 7, message.data(), 8));
    // 15 is a 7-byte header plus 8 message bytes. The header's own length is high byte first and
    // counts 11: the bytes 2, 5, 7 and the message.
    Bytes expected = Host16(15);
    const Bytes header{0x01, 0x00, 0x00, 0x0B, 0x02, 0x05, 0x07};
    expected.insert(expected.end(), header.begin(), header.end());
    expected.insert(expected.end(), message.begin(), message.end());
    EXPECT_EQ(Drain(ring.id), expected);

    // An empty message still makes a 9-byte record and a 7-byte body.
    ASSERT_TRUE(PutClientTxRecord(ring.id, RP1210_COMMAND_MESSAGE, RP1210_CAN, 2, 5, 8, nullptr, 0));
    EXPECT_EQ(RingNBytes(ring.id), 9);
    const char command[] = {'S'};
    // A command gets no message header; its body is the bare 'S'.
    ASSERT_TRUE(PutClientTxRecord(ring.id, RP1210_COMMAND_DEVICE, RP1210_CAN, 2, 5, 0, command, 1));
    uint8_t buffer[kMaxFrameSize];
    ASSERT_EQ(GetClientTxRecord(ring.id, buffer, sizeof buffer), 7);
    EXPECT_EQ(Bytes(buffer, buffer + 7), (Bytes{0x01, 0x03, 0x00, 0x03, 0x02, 0x05, 0x08}));
    EXPECT_TRUE(IsClientTxMessageBody(buffer, 7));
    ASSERT_EQ(GetClientTxRecord(ring.id, buffer, sizeof buffer), 1);
    EXPECT_EQ(buffer[0], 'S');
    EXPECT_EQ(GetClientTxRecord(ring.id, buffer, sizeof buffer), kRingEmpty);
}

TEST(ClientTxRing, RefusedAndOversizedRecordsLeaveTheRingAligned)
{
    Ring ring(40);
    const Bytes message(30, 0x66);
    // 30 + 9 = 39 bytes fit; a second record does not and writes nothing.
    ASSERT_TRUE(PutClientTxRecord(ring.id, RP1210_COMMAND_MESSAGE, 0, 2, 1, 1, message.data(), 30));
    // One command byte needs 3 with its length, and only 1 is free.
    EXPECT_FALSE(PutClientTxRecord(ring.id, RP1210_COMMAND_DEVICE, 0, 2, 1, 0, message.data(), 1));
    EXPECT_EQ(RingNBytes(ring.id), 39);
    EXPECT_FALSE(PutClientTxRecord(ring.id, RP1210_COMMAND_MESSAGE, 0, 2, 1, 1, message.data(), -1));
    EXPECT_FALSE(PutClientTxRecord(ring.id, RP1210_COMMAND_MESSAGE, 0, 2, 1, 1, nullptr, 3));

    uint8_t small[16];
    // The 37-byte body exceeds the 16-byte buffer, so all 39 bytes are consumed and the next put
    // starts on a clean boundary.
    EXPECT_EQ(GetClientTxRecord(ring.id, small, sizeof small), kRecordDropped);
    EXPECT_EQ(RingNBytes(ring.id), 0);
    ASSERT_TRUE(PutClientTxRecord(ring.id, RP1210_COMMAND_DEVICE, 0, 2, 1, 0, message.data(), 4));
    EXPECT_EQ(GetClientTxRecord(ring.id, small, sizeof small), 4);

    Ring big(static_cast<int32_t>(2 * kMaxFrameSize));
    const Bytes tooLong(kMaxClientTxMessage + 1, 0x77);
    EXPECT_FALSE(PutClientTxRecord(big.id, RP1210_COMMAND_MESSAGE, 0, 2, 1, 1, tooLong.data(),
                                   static_cast<int32_t>(tooLong.size())));
    EXPECT_EQ(RingNBytes(big.id), 0);
}
