// The Bluetooth stream format: header checks, condensed expansion,
// resynchronisation on AA 55, the slot and dictionary tables, and the
// adapter identity text.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "links/bluetooth/bt_identity.h"
#include "links/bluetooth/bt_stream_format.h"

using namespace velko_bt;
using Bytes = std::vector<uint8_t>;

TEST(BtEntryTable, TakesEightDistinctEntriesInOrderAndNoNinth)
{
    EntryTable table;
    // The order of appending sets the index: 10 lands at index 0 and 80 at index 7.
    for (uint8_t v = 1; v <= 8; ++v) EXPECT_TRUE(table.Append(static_cast<uint8_t>(v * 10)));
    EXPECT_FALSE(table.Append(90));
    EXPECT_FALSE(table.Append(30));  // already there
    EXPECT_EQ(table.Count(), 8u);
    EXPECT_EQ(table.At(0), 10);
    EXPECT_EQ(table.At(7), 80);
    // An index past the entries gives 0 instead of reading beyond them, so a caller cannot tell a
    // missing entry from a stored 0 without Count.
    EXPECT_EQ(table.At(8), 0);
    table.Clear();
    EXPECT_EQ(table.At(0), 0);
}

TEST(BtStandardHeader, AcceptsOnlyTheTypesLengthsAndProtocolsOfTheFormat)
{
    struct Case {
        // The length in the header may be larger than the data present, since a message can arrive
        // in pieces. A check on a data byte applies once that byte is buffered.
        Bytes bytes;  // header and the data buffered
        bool valid;
        const char* what;
    };
    // The length is in bytes 2 and 3, low byte first: 0x68, 0x10 is 0x1068 = 4200, and 0x90 in
    // place of 0x10 sets just the top bit, which is not part of the length. For type 20 with 4 1
    // the next four data bytes are a count, high byte first, and the length must be 8 x count + 6.
    // A count of 0x20000000 makes 8 x count exactly 2 to the 32nd, which is 0 in 32 bits, so the
    // sum would come out as the stated 6; the row fails unless the arithmetic is wider.
    const Case cases[] = {
        {{1, 5, 2, 0}, false, "adapter protocol 5"},
        {{1, 11, 2, 0}, true, "adapter protocol 11"},
        {{1, 255, 0x68, 0x10}, true, "type 1 of 4200"},
        {{1, 255, 0x69, 0x10}, false, "type 1 of 4201"},
        {{1, 255, 0x68, 0x90}, true, "type 1 with the flag"},
        {{2, 0, 30, 0}, true, "type 2 of 30"},
        {{2, 0, 31, 0}, false, "type 2 of 31"},
        {{6, 255, 30, 0}, false, "type 6 on another protocol"},
        {{10, 0, 1, 0, 3}, true, "adapter ready"},
        {{7, 255, 30, 0}, true, "type 7 of 30"},
        {{8, 255, 31, 0}, false, "type 8 of 31"},
        {{3, 0, 1, 0}, false, "type 3"},
        {{20, 255, 0, 0}, false, "type 20 of 0"},
        {{20, 255, 64, 0}, true, "type 20, header only"},
        {{20, 255, 2, 0, 0}, false, "type 20, data byte 0 = 0"},
        {{20, 255, 0xFF, 0x7F, 6}, false, "type 20 that can never fit the buffer"},
        {{20, 255, 0xBC, 0x5D, 6}, true, "type 20 of 23996, data byte 0 = 6"},
        {{20, 255, 0xBD, 0x5D, 6}, false, "type 20 of 23997, data byte 0 = 6"},
        {{20, 255, 64, 0, 4}, true, "type 20, 4 only"},
        {{20, 255, 64, 0, 4, 0}, false, "type 20, 4 then 0"},
        {{20, 255, 64, 0, 4, 2}, true, "type 20, 4 2 of 64"},
        {{20, 255, 65, 0, 4, 2}, false, "type 20, 4 2 of 65"},
        {{20, 255, 22, 0, 4, 1, 0, 0, 0}, true, "type 20, 4 1, count not yet there"},
        {{20, 255, 22, 0, 4, 1, 0, 0, 0, 2}, true, "type 20, 4 1 of 8 x 2 + 6"},
        {{20, 255, 23, 0, 4, 1, 0, 0, 0, 2}, false, "type 20, 4 1 of another length"},
        {{20, 255, 0x06, 0x00, 4, 1, 0x20, 0x00, 0x00, 0x00}, false, "type 20, 4 1, count that overflows 32 bits"},
        {{20, 255, 65, 0, 9}, false, "type 20, other byte 0 of 65"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VerifyHeader(c.bytes.data(), c.bytes.size()), c.valid) << c.what;
    }
}

class CondensedMessages : public ::testing::Test {
protected:
    // Condensed messages name a protocol and a route by index, so the order of these calls decides
    // what the test bytes mean.
    void SetUp() override
    {
        slots.Append(255);  // slot 0: CAN channel 1
        slots.Append(254);  // slot 1: J1708
        dictionary.Append(0x11);
        dictionary.Append(0x22);  // index 1
    }
    EntryTable slots;
    EntryTable dictionary;
};

TEST_F(CondensedMessages, RoutedMessageExpandsToTheStandardForm)
{
    // Type index 1 (type 1), slot 0; F = 4 (routing), L = 2; route byte:
    // dictionary index 1, client 5; handle 7; one-byte timestamp 0x9A.
    const Bytes m = {0x88, 0x42, 0x25, 0x07, 0x9A, 0xD1, 0xD2};
    // The length covers the whole condensed message: two header bytes, route, handle, one
    // timestamp byte and two data bytes make 7.
    const CondensedCheck check = VerifyCondensedHeader(m.data(), slots, dictionary, false);
    EXPECT_EQ(check.length, 7u);
    EXPECT_FALSE(check.unknownSlot);
    // The kept timestamp goes in and comes out: the short form replaces its low byte, so
    // 0x12345678 with 0x9A becomes 0x1234569A, and that is the base for the next message.
    uint32_t kept = 0x12345678;
    uint8_t out[32];
    ASSERT_EQ(TranslateCondensedMsg(m.data(), slots, dictionary, &kept, out, sizeof out), 13u);
    // The standard length 9 counts what follows the four header bytes: three routing bytes, four
    // timestamp bytes, low byte first, and two data bytes. The route byte 0x25 splits into index 1
    // in its top three bits, looked up as 0x22, and client 5 in the lower five.
    EXPECT_EQ(Bytes(out, out + 13), (Bytes{1, 255, 9, 0, 0x22, 5, 7, 0x9A, 0x56, 0x34, 0x12, 0xD1, 0xD2}));
    EXPECT_EQ(kept, 0x1234569Au);
}

TEST_F(CondensedMessages, FourByteTimestampAndLongLengthWithoutRouting)
{
    // F = 3: long length (0x001 << 8 | 0x02 = 258), four-byte timestamp.
    Bytes m = {0x89, 0x31, 0x02, 0x44, 0x33, 0x22, 0x11};
    // Seven bytes come before the data: two of header, one for the low part of the length and four
    // of timestamp.
    m.resize(7 + 258, 0xEE);
    const CondensedCheck check = VerifyCondensedHeader(m.data(), slots, dictionary, false);
    EXPECT_EQ(check.length, 7u + 258u);
    uint32_t kept = 0;
    std::vector<uint8_t> out(300);
    ASSERT_EQ(TranslateCondensedMsg(m.data(), slots, dictionary, &kept, out.data(), out.size()), 258u + 11u);
    // Without routing the three routing bytes are filled with 0xFF. The length 0x0109 = 265 is 258
    // data bytes plus these three and the four of the timestamp.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 11),
              (Bytes{1, 254, 0x09, 0x01, 0xFF, 0xFF, 0xFF, 0x44, 0x33, 0x22, 0x11}));
    // A four-byte timestamp replaces the kept value whole, so the 0 it started from leaves no
    // trace.
    EXPECT_EQ(kept, 0x11223344u);
    EXPECT_EQ(out[11], 0xEE);
}

TEST_F(CondensedMessages, BadHeaders)
{
    struct Case {
        Bytes header;
        bool pending;
        bool valid;
        const char* what;
    };
    // In byte 0 the low three bits are the slot and the bits above them the type index: 0x98 is
    // type index 3 on slot 0, and 0x8B is type index 1 on slot 3. The data limit depends on the
    // protocol found through the slot, which is why 13 bytes fail on slot 0 and pass on slot 1.
    const Case cases[] = {
        {{0x88, 0x0C, 0, 0}, false, true, "CAN slot, 12 bytes"},
        {{0x88, 0x0D, 0, 0}, false, false, "CAN slot, 13 bytes"},
        {{0x89, 0x0D, 0, 0}, false, true, "J1708 slot, 13 bytes"},
        {{0x88, 0x00, 0, 0}, false, false, "length 0"},
        {{0x80, 0x01, 0, 0}, false, false, "type index 0"},
        {{0x98, 0x01, 0, 0}, false, false, "type index 3"},
        {{0x88, 0x81, 0, 0}, false, false, "byte 1 bit 7"},
        {{0x8B, 0x01, 0, 0}, false, false, "slot 3 of 2, no connect pending"},
        {{0x8B, 0x01, 0, 0}, true, true, "slot 3 of 2, a connect pending"},
        {{0x88, 0x41, 0x45, 0}, false, false, "route to dictionary index 2 of 2"},
        {{0x88, 0x41, 0x25, 0}, false, true, "route to dictionary index 1"},
    };
    for (const Case& c : cases) {
        const CondensedCheck check = VerifyCondensedHeader(c.header.data(), slots, dictionary, c.pending);
        // A length of 0 is how a bad header is reported; there is no separate flag for it.
        EXPECT_EQ(check.length != 0, c.valid) << c.what;
    }
    EXPECT_TRUE(VerifyCondensedHeader(Bytes{0x8B, 0x01, 0, 0}.data(), slots, dictionary, true).unknownSlot);
}

TEST(BtResynchroniser, DiscardsUpToTheAdaptersMarker)
{
    Resynchroniser r;
    r.Start();
    const Bytes a = {0x12, 0x34, 0xAA, 0x55, 0x01, 0x02};
    // The result counts the discarded bytes with the marker included, so the stream goes on at
    // offset 4, with 0x01.
    EXPECT_EQ(r.Consume(a.data(), a.size()), 4u);
    EXPECT_EQ(r.state(), Resynchroniser::kInStep);

    // A marker split across two reads.
    r.Start();
    const Bytes b = {0x01, 0xAA};
    EXPECT_EQ(r.Consume(b.data(), b.size()), 2u);
    // The state carries the AA over to the next read; without it a marker cut in two would be
    // missed.
    EXPECT_EQ(r.state(), Resynchroniser::kAfterAA);
    const Bytes c = {0x55, 0x07};
    EXPECT_EQ(r.Consume(c.data(), c.size()), 1u);
    EXPECT_EQ(r.state(), Resynchroniser::kInStep);

    // AA AA 55: the first pair is not a marker and the 55 stands alone.
    r.Start();
    const Bytes d = {0xAA, 0xAA, 0x55, 0x09};
    // The second AA is used up as the failed partner of the first and does not open a new pair, so
    // all four bytes are discarded.
    EXPECT_EQ(r.Consume(d.data(), d.size()), 4u);
    EXPECT_EQ(r.state(), Resynchroniser::kSeeking);

    // After a lone AA, a byte other than 55 goes on seeking.
    r.Start();
    const Bytes e = {0xAA};
    r.Consume(e.data(), e.size());
    const Bytes f = {0x10, 0xAA, 0x55};
    // 0x10 breaks the pair begun in the read before, then AA 55 completes a marker at the third
    // byte.
    EXPECT_EQ(r.Consume(f.data(), f.size()), 3u);
    EXPECT_EQ(r.state(), Resynchroniser::kInStep);
}

TEST(BtIdentityText, ReadsVersionAndSerialOfTheFamilysClass)
{
    struct Case {
        int family;
        std::string text;
        bool valid;
        const char* version;  // null: none
        const char* serial;   // null: none
    };
    // The bytes before the bracket stand for whatever precedes the text. The escape ends after 01
    // because x is not a hex digit.
    const std::string roduvo = "\x01xx(VehicleAdapter RODuvo   v1.234 build\\ABCDEFGHIJ)";
    // The version ends at the first character that is not part of the number, and the serial
    // starts after the backslash and is cut at 8 characters: ABCDEFGHIJ gives ABCDEFGH. A shorter
    // serial runs to the end of the text, closing bracket included. A text without a version is
    // still valid, so callers have to look at hasVersion and hasSerial before using the values.
    const Case cases[] = {
        {4, roduvo, true, "1.234", "ABCDEFGH"},
        {6, roduvo, false, nullptr, nullptr},
        {5, "(VehicleAdapter Tamvanex v2.5\\S1)", true, "2.5", "S1)"},
        {5, "(VehicleAdapter DIDave   v3.0)", true, "3.0", nullptr},
        {1, "(VehicleAdapter Pexaron2 v0.0170\\SIM00001)", true, "0.017", "SIM00001"},
        {4, "VehicleAdapter RODuvo   v1.0", false, nullptr, nullptr},          // no '('
        {4, "RODuvo (VehicleAdapter v1.0)", false, nullptr, nullptr},         // class before '('
        {4, "(VehicleAdapter RODuvo", true, nullptr, nullptr},                // version outside the bytes
        {0, "(VehicleAdapter Pexaron2 v1.0)", false, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const BtIdentity id = ParseBtIdentity(c.text.data(), c.text.size(), c.family);
        EXPECT_EQ(id.valid, c.valid) << c.text;
        if (!c.valid) continue;
        EXPECT_EQ(id.hasVersion, c.version != nullptr) << c.text;
        if (c.version) {
            EXPECT_DOUBLE_EQ(id.firmwareVersion, std::stod(c.version)) << c.text;
        }
        EXPECT_EQ(id.hasSerial, c.serial != nullptr) << c.text;
        if (c.serial) {
            EXPECT_STREQ(id.serial, c.serial) << c.text;
        }
    }
    // A serial cut by the end of the bytes read keeps only what was read.
    const std::string text = "(VehicleAdapter RODuvo   v1.2\\ABCDEFGH";
    // The four letters left out are still in memory just past the given size, so a parser that ran
    // over it would return more than ABCD.
    const BtIdentity cut = ParseBtIdentity(text.data(), text.size() - 4, 4);
    EXPECT_STREQ(cut.serial, "ABCD");
}

TEST(BtIdentityText, TheAnswerEndsAfterTheRefusalTheReadyMessageOrTheIdentity)
{
    const Bytes refusal = {0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0xFF};
    const Bytes ready = {0x0A, 0x00, 0x01, 0x00, 0x03};
    const auto text = [](const std::string& t) { return Bytes(t.begin(), t.end()); };
    const auto join = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        Bytes bytes;
        size_t end;  // 0: the answer may go on
        const char* what;
    };
    const Case cases[] = {
        {refusal, 9, "the refusal"},
        {Bytes(refusal.begin(), refusal.begin() + 4), 0, "the refusal's first piece"},
        {join(refusal, ready), 9, "the refusal, then more"},
        {ready, 5, "the ready message in place of the identity"},
        {Bytes(ready.begin(), ready.begin() + 3), 0, "the ready message's first piece"},
        {text("(VehicleAdapter RODuvo   v1.2 \\ABCDEFGH)"), 40, "an identity"},
        {join(text("\x01(VehicleAdapter RODuvo   v1.2)"), ready), 31, "an identity, then the ready message"},
        {join(text("(VehicleAdapter RODuvo   v1.2 \\ABCD"), ready), 35, "one without its parenthesis, then ready"},
        {text("(VehicleAdapter RODuvo   v1."), 0, "an identity's first piece"},
        {text("VehicleAdapter RODuvo)"), 0, "no opening parenthesis"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BtAnswerEnd(c.bytes.data(), c.bytes.size()), c.end) << c.what;
    }
}
