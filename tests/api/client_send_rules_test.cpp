// The send path's rules: lengths per protocol, J1939 address state, and the
// checks made before anything is queued.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/client.h"
#include "support/client_under_test.h"
#include "support/param_name.h"

namespace velko_rp1210 {
namespace {

using velko_test::ClientUnderTest;

// The client modes a rule depends on.
enum Mode { kPlain, kJ1850Framing, kKwp2000, kKwp2000Raw, kJ1708Raw, kFlowControl };

// One row of the length table: a message of the given length, the client mode it is sent in and
// the answer expected, where 0 means accepted.
struct LengthCase {
    RP1210_PROTOCOL protocol;
    std::vector<uint8_t> start;  // the first bytes; the rest are 0
    int length;
    short result;
    // Has a default, so rows that need no special mode leave it out.
    Mode mode = kPlain;
};

class SendLengthRules : public ::testing::TestWithParam<LengthCase> {};

// Serves both the test name and the failure text. Byte 0 is mentioned only if the row sets it,
// which keeps rows apart that differ in nothing else.
std::string LengthCaseText(const LengthCase& c)
{
    // Indexed by Mode, so the entries must stay in the order of the enum, and a new mode needs an
    // entry here.
    static const char* const kModes[] = {"", " framing", " kwp2000", " kwp2000raw", " j1708raw", " flowcontrol"};
    std::string text = "protocol " + std::to_string(c.protocol) + " length " + std::to_string(c.length);
    if (!c.start.empty()) text += " byte0 " + std::to_string(c.start[0]);
    return text + kModes[c.mode] + " gives " + std::to_string(c.result);
}

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of LengthCase.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const LengthCase& c, std::ostream* os) { *os << LengthCaseText(c); }

// gtest accepts only unique names made of letters, digits and underscores, so the text, which has
// spaces, goes through ParamName together with the row's index.
std::string LengthCaseName(const ::testing::TestParamInfo<LengthCase>& info)
{
    return velko_test::ParamName(info.index, LengthCaseText(info.param));
}

TEST_P(SendLengthRules, PerProtocol)
{
    const LengthCase& c = GetParam();
    ClientUnderTest* client = new ClientUnderTest(c.protocol);
    client->SetJ1850Modes(c.mode == kJ1850Framing, false);
    // Raw is a variant of the KWP2000 mode, so kKwp2000Raw switches on both settings.
    client->SetKwp2000Mode(c.mode == kKwp2000 || c.mode == kKwp2000Raw);
    client->SetKwp2000Raw(c.mode == kKwp2000Raw);
    client->SetJ1708Raw(c.mode == kJ1708Raw);
    client->SetFlowControlSet(c.mode == kFlowControl);
    // One byte more than the length, so that a row of length 0 still passes a valid pointer with a
    // readable first byte.
    std::vector<char> message(static_cast<size_t>(c.length) + 1, 0);
    for (size_t i = 0; i < c.start.size() && i < message.size(); ++i) message[i] = static_cast<char>(c.start[i]);
    EXPECT_EQ(c.result, client->ValidSendLength(message.data(), static_cast<short>(c.length)))
        << "protocol " << c.protocol << " length " << c.length << " mode " << c.mode;
    client->Release();
}

// Many rows sit on both sides of a limit: J1708 takes 506 bytes and refuses 507 with 141. For CAN,
// byte 0 selects the id size: type 1 allows 1 + 4 + 8 = 13 bytes, while type 0, with a 2-byte id,
// already refuses 12. ISO15765 with byte 0 at 0 takes 13 bytes, and 14 only once flow control is
// set. J1939 with 15 bytes gives 157 because no address is claimed.
INSTANTIATE_TEST_SUITE_P(
    Table, SendLengthRules,
    ::testing::Values(LengthCase{RP1210_J1939, {}, 5, 144}, LengthCase{RP1210_J1939, {}, 14, 0},
                      LengthCase{RP1210_J1939, {}, 1792, 141}, LengthCase{RP1210_J1939, {}, 15, 157},
                      LengthCase{RP1210_J1708, {}, 506, 0}, LengthCase{RP1210_J1708, {}, 507, 141},
                      LengthCase{RP1210_J1708, {}, 1, 144}, LengthCase{RP1210_J1850_VPW, {}, 0, 144},
                      LengthCase{RP1210_J1850_VPW, {}, 5000, 0}, LengthCase{RP1210_CAN, {1}, 4, 144},
                      LengthCase{RP1210_CAN, {1}, 13, 0}, LengthCase{RP1210_CAN, {1}, 14, 141},
                      LengthCase{RP1210_CAN, {0}, 12, 141}, LengthCase{RP1210_CAN, {0}, 3, 0},
                      LengthCase{RP1210_CAN, {}, 0, 144}, LengthCase{RP1210_ISO15765, {0}, 14, 144},
                      LengthCase{RP1210_ISO15765, {0}, 13, 0}, LengthCase{RP1210_ISO15765, {2}, 13, 144},
                      LengthCase{RP1210_ISO15765, {5}, 8, 144}, LengthCase{RP1210_ISO15765, {}, 4103, 141},
                      LengthCase{RP1210_ISO15765, {}, 5, 144}, LengthCase{RP1210_ISO15765, {0}, 14, 0, kFlowControl},
                      LengthCase{RP1210_ISO15765_CH4, {0x83}, 13, 0, kFlowControl},
                      LengthCase{RP1210_J1939_CH3, {}, 5, 144}, LengthCase{RP1210_CAN_CH4, {0}, 2, 144},
                      LengthCase{RP1210_J1708, {}, 600, 0, kJ1708Raw},
                      LengthCase{RP1210_J1850_PWM, {}, 2, 144, kJ1850Framing},
                      LengthCase{RP1210_J1850_PWM, {}, 4099, 0, kJ1850Framing},
                      LengthCase{RP1210_J1850_VPW, {}, 4100, 141, kJ1850Framing},
                      LengthCase{RP1210_KWP2000, {2}, 1, 141, kKwp2000}, LengthCase{RP1210_KWP2000, {0}, 1, 144, kKwp2000},
                      LengthCase{RP1210_KWP2000, {5}, 8, 141, kKwp2000}, LengthCase{RP1210_KWP2000, {4}, 8, 0, kKwp2000},
                      LengthCase{RP1210_KWP2000, {0}, 4131, 141, kKwp2000},
                      LengthCase{RP1210_KWP2000, {0}, 4131, 0, kKwp2000Raw},
                      LengthCase{RP1210_ISO9141, {}, 0, 0},
                      LengthCase{RP1210_OBDII, {}, 0, 0}, LengthCase{RP1210_NULL, {}, 8, 136},
                      LengthCase{RP1210_ANALOG_IN_1, {}, 8, 136}),
    LengthCaseName);

// Byte 4 of the message is the source address and byte 5 the destination. At 20 bytes the message
// is too long for a single frame, so the source has to be the address that the client has claimed.
TEST(SendAddressRules, LongJ1939MessagesNeedTheClaimedAddress)
{
    ClientUnderTest* client = new ClientUnderTest(RP1210_J1939);
    std::vector<char> message(20, 0);
    message[3] = 0x06;
    message[4] = 0x21;
    message[5] = static_cast<char>(0xFF);
    EXPECT_EQ(157, client->ValidSendLength(message.data(), 20));
    client->SetClaim(0x21, 3);
    EXPECT_EQ(0, client->ValidSendLength(message.data(), 20));
    // Sent to everyone: it goes out as a broadcast transfer.
    EXPECT_EQ(static_cast<char>(0x86), message[3]);
    // The accepted call set the top bit of this byte in the caller's buffer, 0x06 becoming 0x86,
    // so it is put back before the next check.
    message[3] = 0x06;
    message[5] = static_cast<char>(0xFE);
    // The claim still holds, so it is the destination 0xFE that is refused here, with the same
    // code as a missing claim.
    EXPECT_EQ(157, client->ValidSendLength(message.data(), 20));
    client->SetClaim(0x21, 5);
    // In claim state 5 even a 6-byte message is refused, although the table above accepts a
    // 14-byte one from a client with no claim at all.
    EXPECT_EQ(153, client->ValidSendLength(message.data(), 6));
    client->Release();
}

TEST(SendChecks, NullNegativeAndOverlongMessagesAreRefusedBeforeQueueing)
{
    ClientUnderTest* client = new ClientUnderTest(RP1210_ISO9141);
    ASSERT_TRUE(client->CreateQueues());
    // SendMessage returns its error codes as positive numbers, whereas ReadMessage returns them
    // negated.
    EXPECT_EQ(601, client->SendMessage(nullptr, 8, 0, 0));
    std::vector<char> message(5000, 0);
    EXPECT_EQ(144, client->SendMessage(message.data(), -1, 0, 0));
    // No protocol rule limits this client, but the links carry at most
    // 4200 bytes of frame length (message + 3).
    EXPECT_EQ(141, client->SendMessage(message.data(), 4198, 0, 0));
    // The refused calls must not leave an entry behind, since nothing would ever complete it.
    EXPECT_EQ(0, client->BlockedList()->PendingCount());
    EXPECT_EQ(158, client->SendMessage(message.data(), 8, 1, 0));
    int handle = 1;
    // With a handle set, the missing-handle answer 158 no longer applies, so the next call shows
    // the conflict between notifying and blocking.
    client->SetNotificationHandle(&handle);
    EXPECT_EQ(155, client->SendMessage(message.data(), 8, 1, 1));
    client->Release();
}

// The protocol's answers come first: a notified send without a handle gives
// 158 and one that also blocks 155 whatever the message; a protocol with no
// send rules gives 136 before the link's own length limit is looked at.
struct CheckOrderCase {
    // Also used unchanged as the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* what;
    RP1210_PROTOCOL protocol;
    bool nullMessage;
    int length;
    short notify;
    short blocking;
    // Whether a notification handle is set on the client before the send.
    bool handle;
    short result;
};

void PrintTo(const CheckOrderCase& c, std::ostream* os) { *os << c.what; }

class SendCheckOrder : public ::testing::TestWithParam<CheckOrderCase> {};

TEST_P(SendCheckOrder, ThePartsAnswersComeFirst)
{
    const CheckOrderCase& c = GetParam();
    ClientUnderTest* client = new ClientUnderTest(c.protocol);
    ASSERT_TRUE(client->CreateQueues());
    // Only its address is handed over. It is declared outside the if, so it exists until the
    // client is released.
    int handle = 1;
    if (c.handle) client->SetNotificationHandle(&handle);
    // Longer than the largest length in the table, 4198, so an overlong row still describes memory
    // that exists.
    std::vector<char> message(5000, 0);
    EXPECT_EQ(c.result, client->SendMessage(c.nullMessage ? nullptr : message.data(),
                                            static_cast<short>(c.length), c.notify, c.blocking))
        << c.what;
    // Each row is a refusal, so none may leave a pending transmit.
    EXPECT_EQ(0, client->BlockedList()->PendingCount()) << c.what;
    client->Release();
}

// Most rows break two rules at once, and the result shows which is checked first. A null message
// with notify set gives 158 without a handle and 601 with one; adding blocking turns that into
// 155. The length 4198 makes 4201 with the 3 bytes added, above the link's 4200, yet RP1210_NULL
// answers 136 because its missing send rules count first.
INSTANTIATE_TEST_SUITE_P(
    Table, SendCheckOrder,
    ::testing::Values(CheckOrderCase{"null_notified_without_handle", RP1210_ISO9141, true, 8, 1, 0, false, 158},
                      CheckOrderCase{"overlong_notified_without_handle", RP1210_ISO9141, false, 4198, 1, 0, false, 158},
                      CheckOrderCase{"negative_notified_without_handle", RP1210_ISO9141, false, -1, 1, 0, false, 158},
                      CheckOrderCase{"null_notified_and_blocking", RP1210_ISO9141, true, 8, 1, 1, true, 155},
                      CheckOrderCase{"overlong_notified_and_blocking", RP1210_J1939, false, 4198, 1, 1, true, 155},
                      CheckOrderCase{"overlong_without_send_rules", RP1210_NULL, false, 4198, 0, 0, false, 136},
                      CheckOrderCase{"overlong_j1939", RP1210_J1939, false, 4198, 1, 0, true, 141},
                      CheckOrderCase{"null_notified_with_handle", RP1210_ISO9141, true, 8, 1, 0, true, 601}),
    [](const ::testing::TestParamInfo<CheckOrderCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace velko_rp1210
