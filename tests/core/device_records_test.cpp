/*
 * Checks the byte layouts and length rules that device frames, transmit tokens and the two kinds
 * of ring record share. The helpers build raw byte vectors, so an expected layout is spelled out
 * independently of the functions under test and compared whole. Two byte orders meet here: a
 * frame's own length is big-endian, with the reply count of type 20 as the little-endian
 * exception, while record prefixes are in host order. Writers refuse a bad size before it is
 * stored, and the matching readers check the stored size again against the bytes present and the
 * buffer. The cases are pure calls on local data, so the tests need no order among themselves.
 */
#include "core/device_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace velko_rp1210;

namespace {

using Bytes = std::vector<uint8_t>;

// Host-order bytes of a 16-bit value, as the rings store record lengths.
Bytes Host16(uint16_t v)
{
    // Copied rather than shifted, so the expectation follows the host's byte order just as the
    // stored record does.
    Bytes b(2);
    std::memcpy(b.data(), &v, 2);
    return b;
}

// Joins the parts in order, so an expected record can be written as prefix, header and data.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// A frame of `size` bytes (at least 4) with the given first four bytes.
Bytes Frame(uint8_t type, uint8_t protocol, uint8_t len0, uint8_t len1, size_t size)
{
    // The filler is nonzero, so payload bytes taken for a length or a count would show up as a
    // wrong result.
    Bytes f(size, 0xAB);
    f[0] = type;
    f[1] = protocol;
    f[2] = len0;
    f[3] = len1;
    return f;
}

}  // namespace

// The top bit of the first length byte is a flag, not part of the length: 0x80 0x0C reads as 12.
// Writing 0x0114 over it must give 0x81 0x14, the new length with the old flag still set.
TEST(DeviceFrame, LengthMasksTheFlagAndARewriteKeepsIt)
{
    FrameHdr frame{};
    frame.length[0] = 0x80;
    frame.length[1] = 0x0C;
    EXPECT_EQ(FrameLength(&frame), 12);
    EXPECT_TRUE(FrameLengthFlag(&frame));
    ASSERT_TRUE(SetFrameLength(&frame, 0x0114));
    EXPECT_EQ(frame.length[0], 0x81);
    EXPECT_EQ(frame.length[1], 0x14);
    EXPECT_EQ(FrameLength(&frame), 0x114);

    // Starting with the flag clear shows the other half of the rule: a rewrite does not set the
    // flag either, even at the largest length.
    frame.length[0] = 0x00;
    ASSERT_TRUE(SetFrameLength(&frame, kMaxFrameLength));
    EXPECT_EQ(FrameLength(&frame), kMaxFrameLength);
    EXPECT_FALSE(FrameLengthFlag(&frame));
    // A length the frame buffer cannot hold is refused and changes nothing.
    EXPECT_FALSE(SetFrameLength(&frame, kMaxFrameLength + 1));
    // 0x8000 has only the flag bit set and would become length 0 if it were masked first, so the
    // limit has to be tested on the unmasked value.
    EXPECT_FALSE(SetFrameLength(&frame, 0x8000));
    EXPECT_EQ(FrameLength(&frame), kMaxFrameLength);
}

TEST(DeviceFrame, HeaderIsWrittenByteForByte)
{
    FrameHdr frame{};
    // The length 0x0F covers what follows the four-byte prefix, starting with the device, client
    // and handle bytes 0x02, 0x05 and 0x07. It is stored as given; the writer adds nothing to it.
    ASSERT_TRUE(WriteFrameHeader(&frame, kFrameData, RP1210_CAN_CH4, 0x0F, 0x02, 0x05, 0x07));
    const Bytes expected{0x01, 27, 0x00, 0x0F, 0x02, 0x05, 0x07};
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(&frame), reinterpret_cast<uint8_t*>(&frame) + 7), expected);
    // A length of 2 cannot cover the three ID bytes, so it is refused just like one above the
    // maximum.
    EXPECT_FALSE(WriteFrameHeader(&frame, kFrameData, 0, 2, 0, 0, 0));
    EXPECT_FALSE(WriteFrameHeader(&frame, kFrameData, 0, kMaxFrameLength + 1, 0, 0, 0));
    // The refused calls passed protocol 0; finding 27 still there shows that they did not write
    // it.
    EXPECT_EQ(frame.protocol, 27);
}

TEST(DeviceFrame, CheckedLengthRefusesWhatTheBufferDoesNotHold)
{
    // A frame fits when its four-byte prefix plus the masked length is within the available bytes:
    // 0x80 0x0C gives 12, and 4 + 12 = 16 passes. With all length bits set the masked value is
    // 32767, which 40000 bytes could hold, so there the frame maximum is what refuses it. For type
    // 20 the bytes 0x00 0x05 mean 1280, not 5, and nine bytes are too few.
    const struct {
        const char* what;
        Bytes frame;
        size_t available;  // 0: the frame's size
        int32_t expected;
    } cases[] = {
        {"data frame, whole", Frame(1, 3, 0x00, 0x03, 7), 0, 3},
        {"data frame, one byte missing", Frame(1, 3, 0x00, 0x04, 7), 0, -1},
        {"flag bit ignored", Frame(1, 3, 0x80, 0x0C, 16), 0, 12},
        {"link notification", Frame(4, 0xFF, 0x00, 0x00, 4), 0, 0},
        {"status report", Frame(6, 0xFF, 0x00, 0x18, 28), 0, 24},
        {"shorter than its prefix", Frame(1, 3, 0x00, 0x00, 4), 3, -1},
        {"largest frame", Frame(1, 3, 0x3F, 0xFC, kMaxFrameSize), 0, 16380},
        {"largest frame, cut", Frame(1, 3, 0x3F, 0xFC, kMaxFrameSize), kMaxFrameSize - 1, -1},
        {"beyond the frame buffer", Frame(1, 3, 0x3F, 0xFD, kMaxFrameSize + 1), 0, -1},
        {"all length bits set", Frame(1, 3, 0xFF, 0xFF, 40000), 0, -1},
        {"reply count little-endian", Frame(20, 0x10, 0x05, 0x00, 9), 0, 5},
        {"reply count flag masked", Frame(20, 0x10, 0x05, 0x80, 9), 0, 5},
        {"reply count read big-endian would fit", Frame(20, 0x10, 0x00, 0x05, 9), 0, -1},
        {"reply count beyond the frame", Frame(20, 0x10, 0x06, 0x00, 9), 0, -1},
    };
    for (const auto& c : cases) {
        const size_t available = c.available != 0 ? c.available : c.frame.size();
        EXPECT_EQ(CheckedFrameLength(c.frame.data(), available), c.expected) << c.what;
    }
    EXPECT_EQ(CheckedFrameLength(nullptr, 100), -1);
}

// The count is little-endian with its top bit masked off, so 0x02 0x80 is 2, and 4 + 2 = 6 bytes
// suffice. A count of 5 needs nine bytes and fails with eight. Zero is a valid count, which is why
// refusal is reported as -1.
TEST(DeviceFrame, ReplyCountIsMaskedAndBoundedByTheRecord)
{
    EXPECT_EQ(ReplyCount(Frame(20, 1, 0x05, 0x00, 9).data(), 9), 5);
    EXPECT_EQ(ReplyCount(Frame(20, 1, 0x05, 0x00, 9).data(), 8), -1);
    EXPECT_EQ(ReplyCount(Frame(20, 1, 0x00, 0x00, 4).data(), 4), 0);
    EXPECT_EQ(ReplyCount(Frame(20, 1, 0x02, 0x80, 6).data(), 6), 2);
    EXPECT_EQ(ReplyCount(Frame(20, 1, 0xFF, 0xFF, 64).data(), 64), -1);
    // Only type-20 frames carry a reply count.
    EXPECT_EQ(ReplyCount(Frame(1, 1, 0x00, 0x05, 9).data(), 9), -1);
    EXPECT_EQ(ReplyCount(nullptr, 9), -1);
}

TEST(DeviceFrame, TimestampIsBigEndian)
{
    FrameHdr frame{};
    const uint8_t stamp[] = {0x12, 0x34, 0x56, 0x78};
    // The timestamp is the first four bytes of the payload, directly after the length.
    std::memcpy(frame.payload, stamp, 4);
    EXPECT_EQ(FrameTimestamp(&frame), 0x12345678u);
}

TEST(TransmitToken, LayoutIsTwelveHostOrderBytes)
{
    // The whole struct is compared as raw bytes, so the two bytes after the status must be zero as
    // well. A fresh token starts with status 159 rather than 0.
    const MsgInfo token = MakeToken(kTokenMessage, 5, RP1210_J1939_CH2, 2, 0x81);
    Bytes raw(sizeof token);
    std::memcpy(raw.data(), &token, sizeof token);
    int32_t kind = 0;
    const Bytes status = Host16(159);
    const Bytes expected = Cat({Bytes(reinterpret_cast<uint8_t*>(&kind), reinterpret_cast<uint8_t*>(&kind) + 4),
                                {5, 14, 2, 0x81}, status, {0, 0}});
    EXPECT_EQ(raw, expected);

    // A flush-end token keeps the client and the protocol but drops the device and handle: 3 and
    // 44 are passed in, and both fields come out 0.
    const MsgInfo flush = MakeToken(kTokenFlushEnd, 9, RP1210_ISO15765, 3, 44);
    EXPECT_EQ(flush.nKind, kTokenFlushEnd);
    EXPECT_EQ(flush.clientId, 9);
    EXPECT_EQ(flush.protocol, 18);
    EXPECT_EQ(flush.deviceId, 0);
    EXPECT_EQ(flush.handle, 0);
    EXPECT_EQ(flush.nStatus, 159);
}

TEST(TransmitToken, TransportTokenAlwaysNamesCan)
{
    // Each of these four CAN protocol numbers must end up as the plain RP1210_CAN in the token,
    // while the device, client and handle are taken from the frame's ID bytes. Unlike MakeToken,
    // the status starts at 0.
    for (uint8_t can : {3, 13, 16, 27}) {
        FrameHdr frame{};
        ASSERT_TRUE(WriteFrameHeader(&frame, kFrameData, can, 0x0F, 0x02, 0x06, 0x33));
        const MsgInfo token = MakeTransportToken(&frame);
        EXPECT_EQ(token.nKind, kTokenTransportFrame);
        EXPECT_EQ(token.protocol, RP1210_CAN) << int(can);
        EXPECT_EQ(token.deviceId, 0x02);
        EXPECT_EQ(token.clientId, 0x06);
        EXPECT_EQ(token.handle, 0x33);
        EXPECT_EQ(token.nStatus, 0);
    }
}

TEST(ClientTxRecord, EncodesMessagesAndCommandsByteForByte)
{
    // A message record nests two lengths. For three data bytes the frame length is 3 IDs + 3 = 6,
    // big-endian, and the record length is 4 prefix bytes + 6 = 10, in host order, so the record
    // takes 12 bytes in all. A device command has no frame header: its record is the two-byte
    // length and the data.
    const struct {
        const char* what;
        RP1210_COMMAND kind;
        Bytes data;
        Bytes expected;  // the whole record
    } cases[] = {
        {"empty message", RP1210_COMMAND_MESSAGE, {}, Cat({Host16(7), {0x01, 0x00, 0x00, 0x03, 0x02, 0x05, 0x07}})},
        {"three-byte message", RP1210_COMMAND_MESSAGE, {0xAA, 0xBB, 0xCC},
         Cat({Host16(10), {0x01, 0x00, 0x00, 0x06, 0x02, 0x05, 0x07, 0xAA, 0xBB, 0xCC}})},
        {"device command", RP1210_COMMAND_DEVICE, {0x55}, Cat({Host16(1), {0x55}})},
        {"empty device command", RP1210_COMMAND_DEVICE, {}, Host16(0)},
    };
    for (const auto& c : cases) {
        // Only the header is written by the function; the caller appends the data, as the test
        // does below.
        uint8_t header[kMaxClientTxHeader];
        const int32_t written = WriteClientTxHeader(header, c.kind, RP1210_J1939, 0x02, 0x05, 0x07,
                                                    static_cast<int32_t>(c.data.size()));
        ASSERT_GT(written, 0) << c.what;
        Bytes record(header, header + written);
        record.insert(record.end(), c.data.begin(), c.data.end());
        EXPECT_EQ(record, c.expected) << c.what;
        EXPECT_EQ(ClientTxRecordSize(c.kind, static_cast<int32_t>(c.data.size())),
                  static_cast<int32_t>(c.expected.size()))
            << c.what;
        if (c.kind == RP1210_COMMAND_MESSAGE) {
            // The body check starts after the two-byte record length, at the frame's type byte.
            EXPECT_TRUE(IsClientTxMessageBody(record.data() + 2, record.size() - 2)) << c.what;
        }
    }
}

// The largest message follows from the frame limit: 16377 data bytes + 3 IDs + 4 prefix bytes =
// 16384, and the record's own length makes it 16386. A device command has no such overhead and may
// carry 16384 bytes. A message of 70000 would need 70007, which cut to 16 bits is 4471 and would
// look valid, so the check must come before narrowing.
TEST(ClientTxRecord, RefusesLengthsNoFrameCanHold)
{
    uint8_t header[kMaxClientTxHeader];
    std::memset(header, 0x5A, sizeof header);
    const struct {
        RP1210_COMMAND kind;
        int32_t length;
        int32_t size;
    } cases[] = {
        {RP1210_COMMAND_MESSAGE, -1, -1},
        {RP1210_COMMAND_MESSAGE, 16377, 16386},  // frame of exactly 16384 bytes
        {RP1210_COMMAND_MESSAGE, 16378, -1},
        {RP1210_COMMAND_MESSAGE, 70000, -1},     // would wrap the 16-bit length
        {RP1210_COMMAND_DEVICE, -5, -1},
        {RP1210_COMMAND_DEVICE, 16384, 16386},
        {RP1210_COMMAND_DEVICE, 16385, -1},
        {static_cast<RP1210_COMMAND>(3), 1, -1},
    };
    // The size function and the header writer must refuse the same inputs, since a caller may size
    // the record with one and fill it with the other.
    for (const auto& c : cases) {
        EXPECT_EQ(ClientTxRecordSize(c.kind, c.length), c.size) << c.kind << ' ' << c.length;
        const int32_t written = WriteClientTxHeader(header, c.kind, 0, 0, 0, 0, c.length);
        if (c.size < 0) {
            EXPECT_EQ(written, -1);
        } else {
            EXPECT_GT(written, 0);
        }
    }
    // A refused header leaves the buffer alone.
    uint8_t untouched[kMaxClientTxHeader];
    std::memset(untouched, 0x5A, sizeof untouched);
    EXPECT_EQ(WriteClientTxHeader(untouched, RP1210_COMMAND_MESSAGE, 0, 0, 0, 0, -1), -1);
    for (uint8_t b : untouched) {
        EXPECT_EQ(b, 0x5A);
    }
}

TEST(ClientTxRecord, ReaderChecksTheLengthAgainstRingAndBuffer)
{
    // The second argument is what the ring holds after the prefix and the third is the buffer's
    // capacity. Exactly 100 bytes are enough; being one short on either side refuses the record.
    const Bytes prefix = Host16(100);
    EXPECT_EQ(ReadClientTxLength(prefix.data(), 100, kMaxFrameSize), 100);
    EXPECT_EQ(ReadClientTxLength(prefix.data(), 99, kMaxFrameSize), -1);
    EXPECT_EQ(ReadClientTxLength(prefix.data(), 200, 99), -1);
    // The ring bound of 65535 would let 40000 through, so the frame buffer's capacity has to stop
    // it.
    const Bytes huge = Host16(40000);
    EXPECT_EQ(ReadClientTxLength(huge.data(), 65535, kMaxFrameSize), -1);

    // A message body whose frame length disagrees with the record is not a
    // message.
    const Bytes good{0x01, 0x00, 0x00, 0x04, 2, 5, 7, 0xEE};
    EXPECT_TRUE(IsClientTxMessageBody(good.data(), good.size()));
    Bytes bad = good;
    // A length of 5 declares 4 + 5 = 9 bytes where the record has eight.
    bad[3] = 0x05;
    EXPECT_FALSE(IsClientTxMessageBody(bad.data(), bad.size()));
    bad = good;
    bad[0] = 0x02;
    EXPECT_FALSE(IsClientTxMessageBody(bad.data(), bad.size()));
    // Six bytes cannot hold the seven-byte message header.
    EXPECT_FALSE(IsClientTxMessageBody(good.data(), 6));
    Bytes flagged = good;
    // The flag bit is masked here too, so 0x80 0x04 still matches the eight-byte record.
    flagged[2] = 0x80;
    EXPECT_TRUE(IsClientTxMessageBody(flagged.data(), flagged.size()));
}

// The prefix is one kind byte followed by the payload size in host order. For a device frame that
// size is the whole frame, here 4 + 24 = 28, not the length declared inside it. A stop record has
// no payload, so null with size 0 is valid for it.
TEST(DeviceRxRecord, PrefixesAreWrittenByteForByte)
{
    const Bytes status = Frame(6, 0xFF, 0x00, 0x18, 28);
    const MsgInfo token = MakeToken(kTokenMessage, 1, 0, 2, 3);
    const struct {
        const char* what;
        uint8_t kind;
        const void* payload;
        size_t n;
        Bytes expected;
    } cases[] = {
        {"status frame", kRxDeviceFrame, status.data(), status.size(), Cat({{0x01}, Host16(28)})},
        {"transmit started", kRxTxStarted, &token, sizeof token, Cat({{0x81}, Host16(12)})},
        {"transmit result", kRxTxResult, &token, sizeof token, Cat({{0x82}, Host16(12)})},
        {"stop", kRxStop, nullptr, 0, Cat({{0xFF}, Host16(0)})},
    };
    for (const auto& c : cases) {
        uint8_t prefix[kDeviceRxPrefixSize] = {};
        ASSERT_TRUE(WriteDeviceRxPrefix(prefix, c.kind, c.payload, c.n)) << c.what;
        EXPECT_EQ(Bytes(prefix, prefix + 3), c.expected) << c.what;
    }
}

TEST(DeviceRxRecord, RefusesRecordsTheDispatcherWouldHaveToDrop)
{
    const Bytes frame = Frame(1, 3, 0x00, 0x10, 20);
    // One byte longer than the maximum, yet its header declares a frame that just fits. The
    // record's size alone is therefore the reason for refusal.
    const Bytes big = Frame(1, 3, 0x3F, 0xFC, kMaxFrameSize + 1);
    const MsgInfo token{};
    const struct {
        const char* what;
        uint8_t kind;
        const void* payload;
        size_t n;
    } cases[] = {
        {"frame declaring more than the record", kRxDeviceFrame, frame.data(), 19},
        {"frame shorter than its prefix", kRxDeviceFrame, frame.data(), 3},
        {"record beyond the frame buffer", kRxDeviceFrame, big.data(), big.size()},
        {"null frame", kRxDeviceFrame, nullptr, 20},
        {"short token", kRxTxStarted, &token, 11},
        {"long token", kRxTxResult, &token, 13},
        {"stop with a payload", kRxStop, &token, 1},
        {"unknown kind", 7, frame.data(), frame.size()},
    };
    // Tokens must have exactly 12 bytes, so 11 and 13 both fail, and the unknown kind comes with a
    // valid frame so that only the kind can be at fault. The preset first byte shows that a
    // refusal does not write the kind.
    for (const auto& c : cases) {
        uint8_t prefix[kDeviceRxPrefixSize] = {0x11, 0x22, 0x33};
        EXPECT_FALSE(WriteDeviceRxPrefix(prefix, c.kind, c.payload, c.n)) << c.what;
        EXPECT_EQ(prefix[0], 0x11) << c.what;
    }
    uint8_t prefix[kDeviceRxPrefixSize];
    // The same two buffers are accepted once the size is right, which ties the refusals above to
    // the size and not to the contents.
    EXPECT_TRUE(WriteDeviceRxPrefix(prefix, kRxDeviceFrame, frame.data(), 20));
    EXPECT_TRUE(WriteDeviceRxPrefix(prefix, kRxDeviceFrame, big.data(), kMaxFrameSize));
}

// The three prefix bytes count toward the space: a payload of 100 needs 103 free bytes, and even
// an empty record needs 3. A negative amount of free space must be refused, not taken for a large
// one.
TEST(DeviceRxRecord, IsStoredOnlyWhenItFitsWhole)
{
    EXPECT_FALSE(DeviceRxRecordFits(100, 102));
    EXPECT_TRUE(DeviceRxRecordFits(100, 103));
    EXPECT_TRUE(DeviceRxRecordFits(0, 3));
    EXPECT_FALSE(DeviceRxRecordFits(0, 2));
    EXPECT_FALSE(DeviceRxRecordFits(0, -1));

    const Bytes n = Host16(12);
    EXPECT_EQ(ReadDeviceRxLength(n.data(), 12, kMaxFrameSize), 12);
    EXPECT_EQ(ReadDeviceRxLength(n.data(), 11, kMaxFrameSize), -1);
    // Even with the full ring size offered, 20000 is more than the 16384-byte frame buffer can
    // take.
    const Bytes tooBig = Host16(20000);
    EXPECT_EQ(ReadDeviceRxLength(tooBig.data(), kDeviceRxRingSize, kMaxFrameSize), -1);
}

// Counting and masking normally agree on a protocol's group, but 25 is counted with
// kStatusGroupObdSerial and masked with kStatusGroupOther, so the two lookups cannot be merged.
// Protocols 9 and 15 depend on the flag: without it both fall into kStatusGroupOther, with it each
// gets a group of its own. Numbers such as 30 and 255 belong to no group.
TEST(HardwareStatus, GroupsCountAndMaskTheirProtocols)
{
    const struct {
        int32_t protocol;
        bool kwp;
        StatusGroup count;
        StatusGroup mask;
    } cases[] = {
        {0, false, kStatusGroupJ1939, kStatusGroupJ1939},       {29, false, kStatusGroupJ1939, kStatusGroupJ1939},
        {1, false, kStatusGroupJ1708, kStatusGroupJ1708},       {27, false, kStatusGroupCan, kStatusGroupCan},
        {13, false, kStatusGroupCan, kStatusGroupCan},          {10, false, kStatusGroupJ1850, kStatusGroupJ1850},
        {2, false, kStatusGroupJ1850, kStatusGroupJ1850},       {4, false, kStatusGroupObdSerial, kStatusGroupObdSerial},
        {22, false, kStatusGroupObdSerial, kStatusGroupObdSerial},
        {25, false, kStatusGroupObdSerial, kStatusGroupOther},  {26, false, kStatusGroupAldl, kStatusGroupAldl},
        {8, false, kStatusGroupAldl, kStatusGroupAldl},         {23, false, kStatusGroupOther, kStatusGroupOther},
        {130, false, kStatusGroupOther, kStatusGroupOther},     {9, false, kStatusGroupOther, kStatusGroupOther},
        {15, false, kStatusGroupOther, kStatusGroupOther},      {9, true, kStatusGroupIso9141, kStatusGroupIso9141},
        {15, true, kStatusGroupKwp2000, kStatusGroupKwp2000},   {28, false, kStatusGroupIso15765, kStatusGroupIso15765},
        {30, false, kStatusGroupNone, kStatusGroupNone},        {255, false, kStatusGroupNone, kStatusGroupNone},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StatusCountGroup(c.protocol, c.kwp), c.count) << c.protocol << ' ' << c.kwp;
        EXPECT_EQ(StatusMaskGroup(c.protocol, c.kwp), c.mask) << c.protocol << ' ' << c.kwp;
    }
    // For kStatusGroupJ1939 the count byte directly follows the state byte, 2 and then 3.
    EXPECT_EQ(StatusStateByte(kStatusGroupJ1939), 2u);
    EXPECT_EQ(StatusCountByte(kStatusGroupJ1939), 3u);
    EXPECT_EQ(StatusStateByte(kStatusGroupOther), 14u);
    EXPECT_EQ(StatusCountByte(kStatusGroupKwp2000), 21u);
}
