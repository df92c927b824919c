/*
 * Checks the translation, in both directions, between client frames and little-endian adapter
 * messages, byte for byte. The transmit half sends table cases through CheckFrameToSend and then
 * ConvertFrameToMessage, since the second call needs the length and flag that the first one
 * extracts. The receive half gives ConvertVehicleMessage a buffer that it rewrites in place, then
 * drives AdapterMessageReceiver, which hands finished frames to a callback that stores copies.
 * Both directions look up protocols in a ConnectionTable, so a case that expects a real protocol
 * number needs its row activated first.
 */
#include "links/adapter_message.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture_scope.h"

namespace {

using namespace velko_link;
using Bytes = std::vector<uint8_t>;

// Each byte becomes two digits and a space, so 01 FF prints as "01 FF " and a failed comparison
// shows readable dumps.
std::string Hex(const Bytes& bytes) {
    std::string out;
    // Two digits, the space and the terminating NUL fill the four bytes exactly.
    char two[4];
    for (uint8_t b : bytes) {
        snprintf(two, sizeof(two), "%02X ", b);
        out += two;
    }
    return out;
}

// A table with the given connection IDs active.
void Activate(ConnectionTable& table, std::initializer_list<int> ids) {
    for (int id : ids) {
        int row = table.FindConnection(static_cast<uint8_t>(id));
        // A fatal assertion needs a function returning void and leaves just this helper, so the
        // calling test goes on with the rows activated so far. The streamed ID tells which one
        // failed.
        ASSERT_GE(row, 0) << id;
        table.SetActive(static_cast<size_t>(row), true);
    }
}

// ---- Transmit ----

struct TxCase {
    const char* name;
    // Type, protocol, a two-byte big-endian length, then the bytes that the length counts. The top
    // bit of the length is a flag: 80 05 means flag set and 5 bytes.
    Bytes frame;
    Bytes message;  // empty: nothing posted
    // Among the posted cases, J1939, CAN and ISO15765 give 0. The other protocols give the whole
    // frame size, as J1708 with length 6 gives 4 + 6 = 10, unless immediate is set, which gives 0.
    // With nothing posted the value is a negative code, or the length 3 for the FE marker.
    short result;
    // True in one case, identifier 98ECFF00. Identifier 98FECA00, also 29-bit, leaves it false.
    bool batchNow;
    // An input rather than an expectation: it is passed to ConvertFrameToMessage, where it decides
    // between 0 and the frame size for J1708.
    bool immediate;
};

// The identifier is what makes the families differ. An 11-bit one widens from two bytes to four,
// so length 7 becomes 9, while a 29-bit one is reversed in place and keeps its length. ISO15765
// leaves the byte before the identifier alone and reverses the four after it. J1939 travels on the
// adapter protocol of its CAN channel with the payload copied as it is.
TEST(FrameToMessage, EveryProtocolFamily) {
    // Active: CAN 216 (255), CAN_CH2 218 (245), CAN_CH4 157 (208), ISO15765
    // 224 (241), ISO15765_CH4 154 (176), J1708 254, KWP2000 247, J1850 VPW
    // 252, J1850 PWM 251, ISO9141 250.
    const TxCase cases[] = {
        {"J1939 on its CAN channel, payload unchanged",
         {0x01, 0x00, 0x00, 0x0C, 0x02, 0x05, 0x09, 0xEF, 0xFE, 0x00, 0x06, 0x80, 0x00, 0xAA, 0xBB, 0xCC},
         {0x01, 0xFF, 0x0C, 0x00, 0x02, 0x05, 0x09, 0xEF, 0xFE, 0x00, 0x06, 0x80, 0x00, 0xAA, 0xBB, 0xCC}, 0, false, false},
        {"J1939_CH2 on adapter protocol 245",
         {0x01, 0x0E, 0x00, 0x05, 0x02, 0x01, 0x02, 0x11, 0x22},
         {0x01, 0xF5, 0x05, 0x00, 0x02, 0x01, 0x02, 0x11, 0x22}, 0, false, false},
        {"CAN 11-bit 07FF becomes 00 00 FF 07, two bytes longer",
         {0x01, 0x03, 0x00, 0x07, 0x02, 0x01, 0x02, 0x07, 0xFF, 0x11, 0x22},
         {0x01, 0xFF, 0x09, 0x00, 0x02, 0x01, 0x02, 0x00, 0x00, 0xFF, 0x07, 0x11, 0x22}, 0, false, false},
        {"CAN 29-bit 98ECFF00 reversed, batch leaves at once",
         {0x01, 0x03, 0x00, 0x09, 0x02, 0x01, 0x02, 0x98, 0xEC, 0xFF, 0x00, 0x20, 0x0E},
         {0x01, 0xFF, 0x09, 0x00, 0x02, 0x01, 0x02, 0x00, 0xFF, 0xEC, 0x98, 0x20, 0x0E}, 0, true, false},
        {"CAN_CH4 29-bit on 208",
         {0x01, 0x1B, 0x00, 0x08, 0x02, 0x01, 0x02, 0x98, 0xFE, 0xCA, 0x00, 0x55},
         {0x01, 0xD0, 0x08, 0x00, 0x02, 0x01, 0x02, 0x00, 0xCA, 0xFE, 0x98, 0x55}, 0, false, false},
        {"CAN 11-bit without data",
         {0x01, 0x0D, 0x00, 0x05, 0x02, 0x01, 0x02, 0x01, 0x23},
         {0x01, 0xF5, 0x07, 0x00, 0x02, 0x01, 0x02, 0x00, 0x00, 0x23, 0x01}, 0, false, false},
        {"ISO15765 identifier behind the type byte reversed",
         {0x01, 0x12, 0x00, 0x0A, 0x02, 0x01, 0x02, 0x00, 0x00, 0x00, 0x07, 0xE0, 0x02, 0x01},
         {0x01, 0xF1, 0x0A, 0x00, 0x02, 0x01, 0x02, 0x00, 0xE0, 0x07, 0x00, 0x00, 0x02, 0x01}, 0, false, false},
        {"ISO15765_CH4 on 176 reversed too",
         {0x01, 0x1C, 0x00, 0x09, 0x02, 0x01, 0x02, 0x01, 0x18, 0xDA, 0x10, 0xF1, 0x3E},
         {0x01, 0xB0, 0x09, 0x00, 0x02, 0x01, 0x02, 0x01, 0xF1, 0x10, 0xDA, 0x18, 0x3E}, 0, false, false},
        {"J1708 unconverted, the adapter reports it",
         {0x01, 0x01, 0x00, 0x06, 0x02, 0x01, 0x02, 0x80, 0xC2, 0x08},
         {0x01, 0xFE, 0x06, 0x00, 0x02, 0x01, 0x02, 0x80, 0xC2, 0x08}, 10, false, false},
        {"J1708 with immediate completion",
         {0x01, 0x01, 0x00, 0x04, 0x02, 0x01, 0x02, 0x80},
         {0x01, 0xFE, 0x04, 0x00, 0x02, 0x01, 0x02, 0x80}, 0, false, true},
        {"KWP2000", {0x01, 0x0F, 0x00, 0x05, 0x02, 0x01, 0x02, 0x81, 0x10},
         {0x01, 0xF7, 0x05, 0x00, 0x02, 0x01, 0x02, 0x81, 0x10}, 9, false, false},
        {"ISO9141", {0x01, 0x09, 0x00, 0x04, 0x02, 0x01, 0x02, 0x68},
         {0x01, 0xFA, 0x04, 0x00, 0x02, 0x01, 0x02, 0x68}, 8, false, false},
        {"J1850 VPW", {0x01, 0x02, 0x00, 0x05, 0x02, 0x01, 0x02, 0x68, 0x6A},
         {0x01, 0xFC, 0x05, 0x00, 0x02, 0x01, 0x02, 0x68, 0x6A}, 9, false, false},
        {"J1850 PWM", {0x01, 0x0A, 0x00, 0x04, 0x02, 0x01, 0x02, 0x61},
         {0x01, 0xFB, 0x04, 0x00, 0x02, 0x01, 0x02, 0x61}, 8, false, false},
        {"flag of length bytes 80 05 goes out as 05 80",
         {0x01, 0x01, 0x80, 0x05, 0x02, 0x01, 0x02, 0x80, 0xC2},
         {0x01, 0xFE, 0x05, 0x80, 0x02, 0x01, 0x02, 0x80, 0xC2}, 9, false, false},
        {"no active connection", {0x01, 0x10, 0x00, 0x07, 0x02, 0x01, 0x02, 0x00, 0x00, 0x07, 0xDF}, {}, -136, false, false},
        {"OBDII has no connection of its own", {0x01, 0x04, 0x00, 0x04, 0x02, 0x01, 0x02, 0x01}, {}, -136, false, false},
        {"handle FE marker carries nothing", {0x01, 0x03, 0x00, 0x03, 0x02, 0x01, 0xFE}, {}, 3, false, false},
        {"CAN frame shorter than its identifier", {0x01, 0x03, 0x00, 0x04, 0x02, 0x01, 0x02, 0x07}, {}, -266, false, false},
        {"CAN 29-bit frame shorter than its identifier",
         {0x01, 0x03, 0x00, 0x06, 0x02, 0x01, 0x02, 0x98, 0xEC, 0xFF}, {}, -266, false, false},
        {"ISO15765 frame shorter than its identifier",
         {0x01, 0x12, 0x00, 0x07, 0x02, 0x01, 0x02, 0x00, 0x00, 0x07, 0xE0}, {}, -266, false, false},
    };
    ConnectionTable table;
    // Protocols 0x10 and 0x04 match none of these rows, which is what gives their cases -136. With
    // ten rows active at once, a lookup that picks the wrong row shows as a wrong second byte.
    Activate(table, {216, 218, 157, 224, 154, 254, 247, 252, 251, 250});
    for (const TxCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because the calls below clear the flag bit in the frame they get, and the last
        // check compares against the original.
        Bytes frame = c.frame;
        uint16_t length = 0;
        bool flag = false;
        ASSERT_EQ(CheckFrameToSend(frame.data(), LinkKind::kWifi, true, &length, &flag), 0);
        // The length must come back without the flag bit: 80 05 has to give 5, and 5 + 4 is the 9
        // bytes of that frame. A table row with a mistyped length also stops here.
        ASSERT_EQ(length + 4u, frame.size());
        AdapterMessage mailbox;
        // The filler makes a byte that the conversion counts but never writes show up as EE in the
        // dump, instead of passing by chance as a zero.
        memset(&mailbox, 0xEE, sizeof(mailbox));
        TxConversion tx = ConvertFrameToMessage(frame.data(), length, flag, table, c.immediate, &mailbox);
        EXPECT_EQ(tx.result, c.result);
        // Posting is a separate answer from the result: the FE marker gives 3 and the short frames
        // give -266, yet nothing may be posted for either.
        EXPECT_EQ(tx.post, !c.message.empty());
        EXPECT_EQ(tx.sendBatchNow, c.batchNow);
        if (tx.post) {
            const uint8_t* m = reinterpret_cast<const uint8_t*>(&mailbox);
            // The conversion's own byte count sets how much of the mailbox is compared, so a wrong
            // count fails just like a wrong byte.
            EXPECT_EQ(Hex(Bytes(m, m + tx.messageBytes)), Hex(c.message));
        }
        // The caller's frame keeps its content, with the flag bit cleared.
        EXPECT_EQ(frame[2], c.frame[2] & 0x7F);
    }
}

// Covers the order of the checks and the length limits. Where two reasons for refusal apply at
// once, the code returned shows which check comes first.
TEST(FrameToMessage, FirstChecksPerLinkKind) {
    // These arrays hold the four header bytes and no payload, so the check has to decide from the
    // header alone.
    Bytes empty = {0x01, 0x01, 0x00, 0x00};
    Bytes huge = {0x01, 0x01, 0x10, 0x69};  // 4201
    uint16_t length = 0;
    bool flag = false;
    EXPECT_EQ(CheckFrameToSend(static_cast<uint8_t*>(nullptr), LinkKind::kWifi, true, &length, &flag), -284);
    // The length is zero here too, so getting -142 and not -141 shows that the false third
    // argument is judged before the length.
    EXPECT_EQ(CheckFrameToSend(empty.data(), LinkKind::kWifi, false, &length, &flag), -142);
    EXPECT_EQ(CheckFrameToSend(empty.data(), LinkKind::kWifi, true, &length, &flag), -141);
    // A zero length is accepted on Bluetooth although Wi-Fi refuses the same frame one line up.
    // The upper limit is not relaxed in that way: 4201 gives -141 on Bluetooth as well.
    EXPECT_EQ(CheckFrameToSend(empty.data(), LinkKind::kBluetooth, true, &length, &flag), 0);
    EXPECT_EQ(CheckFrameToSend(huge.data(), LinkKind::kBluetooth, true, &length, &flag), -141);
    // The limit is inclusive: 0x1068 is 4200 and passes, one more does not.
    Bytes most = {0x01, 0x01, 0x10, 0x68};  // 4200
    EXPECT_EQ(CheckFrameToSend(most.data(), LinkKind::kWifi, true, &length, &flag), 0);
}

// A length of 4200 passes CheckFrameToSend, so the two bytes that an 11-bit identifier adds have
// to be caught by the conversion itself. It answers with the same -141 as the earlier length
// check, and nothing may be posted.
TEST(FrameToMessage, ElevenBitFrameThatWouldOverflowTheMailboxIsRefused) {
    ConnectionTable table;
    Activate(table, {216});
    Bytes frame(4 + 4200, 0x00);
    frame[0] = 0x01;
    frame[1] = 0x03;
    frame[2] = 0x10;
    frame[3] = 0x68;
    frame[7] = 0x07;  // 11-bit identifier: the message would be 4202 bytes long
    AdapterMessage mailbox;
    TxConversion tx = ConvertFrameToMessage(frame.data(), 4200, false, table, false, &mailbox);
    EXPECT_EQ(tx.result, -141);
    EXPECT_FALSE(tx.post);
}

// A command message is type 0x14, the protocol, a little-endian length and the command bytes, so 3
// command bytes give 4 + 3 = 7. The return value is that total or a negative code.
TEST(AdapterCommand, BuiltLittleEndianAndBounded) {
    uint8_t out[16];
    const uint8_t command[] = {0x99, 0x00, 0x01};
    ASSERT_EQ(BuildAdapterCommand(0xFF, command, 3, out, sizeof(out)), 7);
    EXPECT_EQ(Hex(Bytes(out, out + 7)), Hex({0x14, 0xFF, 0x03, 0x00, 0x99, 0x00, 0x01}));
    std::vector<uint8_t> big(4097);
    // Larger than 4 + 4097, so the refusal below can only come from the limit on the command
    // length and not from a lack of room.
    std::vector<uint8_t> room(5000);
    EXPECT_EQ(BuildAdapterCommand(0xFF, big.data(), 4097, room.data(), room.size()), -143);
    EXPECT_EQ(BuildAdapterCommand(0xFF, big.data(), 4096, room.data(), room.size()), 4100);
    // One byte less than the 7 needed. The output size counts the header too, not just the
    // command.
    EXPECT_EQ(BuildAdapterCommand(0xFF, command, 3, out, 6), -284);

    const uint8_t on[] = {0x99, 0x05, 0x01}, off[] = {0x99, 0x05, 0x00}, other[] = {0x53};
    // The last argument is the setting in force before the command. 99 05 followed by 1 switches
    // it on, followed by 0 switches it off, and an unrelated command such as 53 returns the old
    // value.
    EXPECT_TRUE(ImmediateCompletionAfter(on, 3, false));
    EXPECT_FALSE(ImmediateCompletionAfter(off, 3, true));
    EXPECT_TRUE(ImmediateCompletionAfter(other, 1, true));
    // The result is false although true went in, so a cut-off 99 05 is not treated like an
    // unrelated command that keeps the setting.
    EXPECT_FALSE(ImmediateCompletionAfter(on, 2, true));  // no third byte
}

// ---- Receive ----

struct RxCase {
    const char* name;
    // Type, adapter protocol, little-endian length, three bytes that pass unchanged, a
    // little-endian timestamp and then the payload. The length counts from the fifth byte, so 0x0D
    // stands for a message of 17 bytes.
    Bytes message;
    Bytes frame;  // empty: not handed up
    // True for the CAN frames from the vehicle. A completion report leaves it false although it
    // has CAN's adapter protocol, and so do J1939 messages that share 245 or 208 with CAN.
    bool countCan;
};

// Besides swapping byte order, the conversion has to choose between two client protocols that
// share one adapter protocol: on 245 the sample with 15 data bytes becomes CAN_CH2, the one with
// 23 becomes J1939_CH2. An 11-bit identifier shrinks from four bytes to two, so length 13 becomes
// 11.
TEST(MessageToFrame, EveryProtocolFamily) {
    const RxCase cases[] = {
        {"CAN 11-bit 00 00 FF 07 becomes 07 FF, two bytes shorter",
         {0x01, 0xFF, 0x0D, 0x00, 0xFF, 0xFF, 0xFF, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x07, 0x11, 0x22},
         {0x01, 0x03, 0x00, 0x0B, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x10, 0x07, 0xFF, 0x11, 0x22}, true},
        {"CAN 29-bit reversed to big-endian on CAN_CH2",
         {0x01, 0xF5, 0x0F, 0x00, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x00, 0xFE, 0xCA, 0x98, 0xAA, 0xBB, 0xCC, 0xDD},
         {0x01, 0x0D, 0x00, 0x0F, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01, 0x98, 0xCA, 0xFE, 0x00, 0xAA, 0xBB, 0xCC, 0xDD}, true},
        {"completion report 00 00 00 40 reversed, not counted",
         {0x01, 0xFF, 0x0D, 0x00, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0xF9, 0x00},
         {0x01, 0x03, 0x00, 0x0D, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0xF9, 0x00}, false},
        {"23 data bytes on 245 are a J1939_CH2 message",
         {0x01, 0xF5, 0x17, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xEC, 0xFE, 0x00, 0x06, 0x00, 0xFF,
          1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         {0x01, 0x0E, 0x00, 0x17, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xEC, 0xFE, 0x00, 0x06, 0x00, 0xFF,
          1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, false},
        {"23 data bytes on 208 are J1939_CH4",
         {0x01, 0xD0, 0x17, 0x00, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xEC, 0xFE, 0x00, 0x06, 0x00, 0xFF,
          1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         {0x01, 0x1D, 0x00, 0x17, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xEC, 0xFE, 0x00, 0x06, 0x00, 0xFF,
          1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, false},
        {"ISO15765 identifier reversed",
         {0x01, 0xF1, 0x0F, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE8, 0x07, 0x00, 0x00, 0x41, 0x00},
         {0x01, 0x12, 0x00, 0x0F, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0xE8, 0x41, 0x00}, false},
        {"ISO15765_CH4 on 176 reversed as on the other channels",
         {0x01, 0xB0, 0x0E, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF1, 0x10, 0xDA, 0x18, 0x7E},
         {0x01, 0x1C, 0x00, 0x0E, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18, 0xDA, 0x10, 0xF1, 0x7E}, false},
        {"J1708 timestamp turned big-endian, protocol 1",
         {0x01, 0xFE, 0x09, 0x00, 0xFF, 0xFF, 0xFF, 0x78, 0x56, 0x34, 0x12, 0x80, 0xC2},
         {0x01, 0x01, 0x00, 0x09, 0xFF, 0xFF, 0xFF, 0x12, 0x34, 0x56, 0x78, 0x80, 0xC2}, false},
        {"J1850 VPW", {0x01, 0xFC, 0x08, 0x00, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x48},
         {0x01, 0x02, 0x00, 0x08, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x48}, false},
        {"KWP2000", {0x01, 0xF7, 0x08, 0x00, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x83},
         {0x01, 0x0F, 0x00, 0x08, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x83}, false},
        {"ISO9141", {0x01, 0xFA, 0x08, 0x00, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x48},
         {0x01, 0x09, 0x00, 0x08, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x48}, false},
        {"flag kept, moved to bit 7 of byte 2",
         {0x01, 0xFE, 0x08, 0x80, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x80},
         {0x01, 0x01, 0x80, 0x08, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x80}, false},
        {"no active connection gives protocol 255",
         {0x01, 0xF8, 0x07, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00},
         {0x01, 0xFF, 0x00, 0x07, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}, false},
        {"four to six data bytes: handed up, timestamp left alone",
         {0x01, 0xFE, 0x05, 0x00, 0x01, 0x02, 0x03, 0xAA, 0xBB},
         {0x01, 0x01, 0x00, 0x05, 0x01, 0x02, 0x03, 0xAA, 0xBB}, false},
        {"below four data bytes: not handed up", {0x01, 0xFE, 0x03, 0x00, 0x01, 0x02, 0x03}, {}, false},
    };
    ConnectionTable table;
    // 248 is not in this list, which is why the message with protocol byte F8 is handed up under
    // protocol 255 instead of being dropped.
    Activate(table, {216, 218, 157, 224, 154, 254, 247, 252, 250});
    for (const RxCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes message = c.message;
        // Bytes past the message must stay as they were.
        message.push_back(0x5A);
        // The size passed includes the guard byte, so the end of the message has to be taken from
        // its length field. The final 0 is the timestamp offset, which leaves the value alone
        // while its bytes are reversed.
        RxConversion rx = ConvertVehicleMessage(message.data(), message.size(), table, 0);
        EXPECT_EQ(rx.countCan, c.countCan);
        EXPECT_EQ(message.back(), 0x5A);
        if (c.frame.empty()) {
            EXPECT_EQ(rx.frameBytes, 0);
        } else {
            // The frame is read from the start of the same buffer, since the conversion leaves its
            // result there. For an 11-bit identifier it ends two bytes before the message did.
            EXPECT_EQ(Hex(Bytes(message.begin(), message.begin() + rx.frameBytes)), Hex(c.frame));
        }
    }
}

// The timestamp bytes FE FF FF FF are 0xFFFFFFFE in little-endian order. Adding 3 wraps past zero
// to 1, which is then stored big-endian as 00 00 00 01. Saturating, or adding before the byte
// order is resolved, would give other bytes.
TEST(MessageToFrame, TimestampOffsetIsAddedModuloTwoToThe32) {
    ConnectionTable table;
    Activate(table, {254});
    Bytes message = {0x01, 0xFE, 0x08, 0x00, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0x80};
    RxConversion rx = ConvertVehicleMessage(message.data(), message.size(), table, 3);
    ASSERT_EQ(rx.frameBytes, 12);
    EXPECT_EQ(Hex(Bytes(message.begin() + 7, message.begin() + 11)), Hex({0x00, 0x00, 0x00, 0x01}));
}

TEST(MessageToFrame, MessagesOutsideTheirBufferOrTooLongForAFrameAreDropped) {
    velko_test::LogCaptureScope capture;
    ConnectionTable table;
    // The length field asks for 4 + 9 = 13 bytes while the buffer holds 8, so reading on would
    // leave the buffer.
    Bytes message = {0x01, 0xFE, 0x09, 0x00, 0xFF, 0xFF, 0xFF, 0x00};
    EXPECT_EQ(ConvertVehicleMessage(message.data(), message.size(), table, 0).frameBytes, 0);
    // 16381 data bytes make a frame of 16385.
    Bytes big(4 + 16381, 0);
    big[0] = 0x01;
    big[1] = 0xFE;
    // FD 3F is 0x3FFD, or 16381. The buffer really is that long, so the three refusals that follow
    // come from the frame limit. Just the type byte changes between them, to reach all three
    // conversions with one length.
    big[2] = 0xFD;
    big[3] = 0x3F;
    EXPECT_EQ(ConvertVehicleMessage(big.data(), big.size(), table, 0).frameBytes, 0);
    big[0] = 0x14;
    EXPECT_EQ(AdapterReplyBytes(big.data(), big.size()), 0);
    big[0] = 0x07;
    EXPECT_EQ(ConvertPauseMessage(big.data(), big.size(), table), 0);
    // Four calls have been refused by now, but three lines are expected under this tag. The count
    // has to follow if a refusal gains or loses its log line.
    EXPECT_EQ(capture.Texts("debug_tag").size(), 3u);
    big[2] = 0xFC;  // 16380: a frame of exactly 16384
    big[0] = 0x14;
    EXPECT_EQ(AdapterReplyBytes(big.data(), big.size()), 16384);
}

// The receive dispatch and the frames it hands up.
class Receiver : public ::testing::Test, public IConnectionPort, public ICanFrameCounter {
protected:
    // The fixture itself serves as connection port and CAN counter. m_frames and m_counted are
    // constructed after m_receiver, so nothing may be reported to them until the constructor body
    // registers the callback.
    Receiver()
        : m_control(LinkKind::kWifi, m_table, m_event, m_connectedId, *this, 50),
          m_receiver(LinkKind::kWifi, m_control, this) {
        m_receiver.SetCallback(&Receiver::Callback, this);
    }
    // Returning the full length reports the write as complete.
    int WriteConnectMessage(const uint8_t*, size_t length) override { return static_cast<int>(length); }
    void PostDisconnectMessage(const uint8_t*, size_t) override {}
    // Keeps the length as the message states it, without the four header bytes.
    void CountCanFrame(const uint8_t*, uint16_t messageLength, bool) override { m_counted.push_back(messageLength); }

    // Static, because the receiver takes a plain function pointer and passes the fixture back as
    // context. The bytes are copied so that the tests can look at a frame after the dispatch
    // buffer has changed or gone.
    static short Callback(void* context, void* frame, unsigned short length) {
        auto* self = static_cast<Receiver*>(context);
        const uint8_t* bytes = static_cast<const uint8_t*>(frame);
        self->m_frames.emplace_back(bytes, bytes + length);
        return 0;
    }

    // Declaration order matters: m_control refers to the three members above it and m_receiver
    // refers to m_control, and members are initialised in this order whatever the initialiser list
    // says.
    ConnectionTable m_table;
    DEvent m_event;
    std::atomic<uint8_t> m_connectedId{0};
    ConnectionControl m_control;
    AdapterMessageReceiver m_receiver;
    std::vector<Bytes> m_frames;
    std::vector<uint16_t> m_counted;
};

TEST_F(Receiver, FirstVehicleMessageAfterComingOnlineHandsUpTheFrameThenTheStatus) {
    Activate(m_table, {216});
    Bytes message = {0x01, 0xFF, 0x0F, 0x00, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x00, 0xFE, 0xCA, 0x98, 1, 2, 3, 4};
    // A single dispatch produces two callbacks. The converted frame of 4 + 15 = 19 bytes must come
    // first, and the status record that announces the link as online follows it.
    EXPECT_EQ(m_receiver.Dispatch(message.data(), message.size()), AdapterMessageReceiver::Handled::kVehicle);
    ASSERT_EQ(m_frames.size(), 2u);
    EXPECT_EQ(m_frames[0].size(), 19u);
    Bytes status(28, 0);
    // The record has 28 bytes: a header whose big-endian length 0x18 is 24, then 24 status bytes.
    // Bit 0 of the first status byte means online.
    status[0] = 0x06; status[1] = 0xFF; status[3] = 0x18; status[4] = 0x01;
    EXPECT_EQ(Hex(m_frames[1]), Hex(status));
    EXPECT_EQ(m_counted, std::vector<uint16_t>{15});
    // Online now: the next message hands up only itself.
    Bytes again = {0x01, 0xFF, 0x0F, 0x00, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x00, 0xFE, 0xCA, 0x98, 1, 2, 3, 4};
    m_receiver.Dispatch(again.data(), again.size());
    EXPECT_EQ(m_frames.size(), 3u);
}

// Shows from which message offset each status byte is taken. Bytes 10 and 11 depend on the active
// connection, while the message needs at least the 30 data bytes used here to be mapped.
TEST_F(Receiver, HardwareStatusIsMappedIntoTheRecord) {
    Activate(m_table, {253});  // CCD: bytes 10, 11 from message offsets 26, 27
    Bytes message(34, 0);
    message[0] = 0x06; message[1] = 0x00; message[2] = 30;
    // Each byte from 4 on holds its own offset, so the expected values below can be read directly
    // as source positions.
    for (int i = 4; i < 34; ++i) message[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(m_receiver.Dispatch(message.data(), message.size()), AdapterMessageReceiver::Handled::kHardwareStatus);
    ASSERT_EQ(m_frames.size(), 1u);
    const Bytes& r = m_frames[0];
    // Some sources serve more than one target: offsets 22 and 23 appear three times, 24 and 25
    // twice. The first value, 12, has bit 0 clear, so a hardware status alone does not mark the
    // link online.
    Bytes expectedStatus = {12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 26, 27, 24, 25, 22, 23, 30, 31,
                            22, 23, 22, 23, 24, 25};
    EXPECT_EQ(Hex(Bytes(r.begin(), r.begin() + 4)), Hex({0x06, 0xFF, 0x00, 0x18}));
    EXPECT_EQ(Hex(Bytes(r.begin() + 4, r.end())), Hex(expectedStatus));

    // 29 data bytes change nothing.
    Bytes shorter(33, 0x77);
    shorter[0] = 0x06; shorter[1] = 0x00; shorter[2] = 29; shorter[3] = 0;
    // One data byte too few turns the message into another kind of status, and on Wi-Fi no frame
    // goes up for it.
    EXPECT_EQ(m_receiver.Dispatch(shorter.data(), shorter.size()), AdapterMessageReceiver::Handled::kOtherStatus);
    EXPECT_EQ(m_frames.size(), 1u);
}

TEST_F(Receiver, OtherTypes) {
    Activate(m_table, {254});
    Bytes pause = {0x07, 0xFE, 0x04, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    Bytes reply = {0x14, 0xFE, 0x02, 0x00, 0x53, 0x00};
    Bytes heartbeat = {0x0A, 0x00, 0x01, 0x00, 0x00};
    Bytes unknown = {0x33, 0x00, 0x00, 0x00};
    EXPECT_EQ(m_receiver.Dispatch(pause.data(), pause.size()), AdapterMessageReceiver::Handled::kTransmitPause);
    EXPECT_EQ(m_receiver.Dispatch(reply.data(), reply.size()), AdapterMessageReceiver::Handled::kAdapterReply);
    EXPECT_EQ(m_receiver.Dispatch(heartbeat.data(), heartbeat.size()), AdapterMessageReceiver::Handled::kHeartbeat);
    EXPECT_EQ(m_receiver.Dispatch(unknown.data(), unknown.size()), AdapterMessageReceiver::Handled::kUnknown);
    // One frame each for the pause and the reply, two for the heartbeat and none for the unknown
    // type. Pause and reply therefore do not bring the link online, or a status record would sit
    // between them.
    ASSERT_EQ(m_frames.size(), 4u);
    // A pause is converted like a vehicle message, to client protocol 1 and a big-endian length,
    // whereas the reply keeps its adapter protocol FE.
    EXPECT_EQ(Hex(m_frames[0]), Hex({0x07, 0x01, 0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Hex(m_frames[1]), Hex({0x14, 0xFE, 0x02, 0x00, 0x53, 0x00}));  // length stays little-endian
    EXPECT_EQ(Hex(m_frames[2]), Hex({0x04, 0xFF, 0x00, 0x00}));
    EXPECT_EQ(m_frames[3].size(), 28u);  // heartbeat brought the link online
    EXPECT_EQ(m_frames[3][4] & 0x01, 1);
    // Claims 9 data bytes but carries one.
    Bytes truncated = {0x14, 0xFE, 0x09, 0x00, 0x53};
    EXPECT_EQ(m_receiver.Dispatch(truncated.data(), truncated.size()), AdapterMessageReceiver::Handled::kMalformed);
    m_receiver.GoOffline();
    // The last record handed up before this had the bit set, so the check passes only if GoOffline
    // delivered a new one.
    EXPECT_EQ(m_frames.back()[4] & 0x01, 0);
}

// Bluetooth differs from Wi-Fi in two ways: its first status byte starts at 4 instead of 0, and a
// type 06 message with a single data byte counts as a sign of life and not as a status too short
// to use.
TEST(ReceiverBluetooth, StatusStartsAtFourAndShortStatusIsALinkNotification) {
    struct Port : IConnectionPort {
        int WriteConnectMessage(const uint8_t*, size_t n) override { return static_cast<int>(n); }
        void PostDisconnectMessage(const uint8_t*, size_t) override {}
    } port;
    ConnectionTable table;
    DEvent event;
    std::atomic<uint8_t> id{0};
    ConnectionControl control(LinkKind::kBluetooth, table, event, id, port, 50);
    // No CAN counter is attached here, and the test sends no vehicle messages.
    AdapterMessageReceiver receiver(LinkKind::kBluetooth, control, nullptr);
    std::vector<Bytes> frames;
    receiver.SetCallback(
        [](void* context, void* frame, unsigned short length) -> short {
            auto* out = static_cast<std::vector<Bytes>*>(context);
            const uint8_t* bytes = static_cast<const uint8_t*>(frame);
            out->emplace_back(bytes, bytes + length);
            return 0;
        },
        &frames);
    EXPECT_EQ(receiver.Status().status.bytes[0], 4);
    Bytes ready = {0x06, 0x00, 0x01, 0x00, 0x03};
    receiver.Dispatch(ready.data(), ready.size());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), 28u);
    // The starting value 4 with the online bit added. This first message yields the status record
    // alone, without a link notification.
    EXPECT_EQ(frames[0][4], 5);
    receiver.Dispatch(ready.data(), ready.size());
    ASSERT_EQ(frames.size(), 2u);
    // Already online, so the same message now yields the four-byte notification that a heartbeat
    // gives on Wi-Fi.
    EXPECT_EQ(Hex(frames[1]), Hex({0x04, 0xFF, 0x00, 0x00}));
}

}  // namespace
