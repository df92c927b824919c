// RP1210_SendCommand through a family library against the adapter
// simulator: which commands each protocol takes, the raw adapter commands
// they send, and the client modes they set.
// The libraries are loaded from VELKO_TEST_LIBRARY_DIR.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "command_session.h"

namespace {

using namespace velko_test;

// The tests send a command through the session, check its result, and look for what reached the
// adapter among the raw commands logged since a mark.
class Commands : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_session.started); }

    CommandSession m_session;
};

// One row of the refusal table: the record is sent to a client of the named protocol, and the
// expected value is the call's result.
struct CommandCase {
    const char* protocol;
    short command;
    Bytes data;
    short expected;
};

// Commands that belong to another protocol family answer 136; unknown
// numbers 144; the commands the adapter does not support 143.
TEST_F(Commands, EachCommandIsCheckedAgainstTheClientsProtocol)
{
    // The protocol decides before the record does. Command 305 gives 136 for a J1939 client, but
    // 144 for a J1708 client, whose command it is, because of the values 0 and 4. Likewise 47 is a
    // CAN client's command, and its rows fail with 144 on their records.
    const std::vector<CommandCase> cases = {
        {"J1939", 20, {1}, 136},  {"J1939", 21, {1}, 136},  {"J1939", 23, {1}, 136},    {"J1939", 24, {0}, 136},
        {"J1939", 26, {0}, 136},  {"J1939", 32, {0}, 136},  {"J1939", 33, {1}, 136},    {"J1939", 38, {0, 4}, 136},
        {"J1939", 41, {1}, 136},  {"J1939", 42, {1}, 136},  {"J1939", 46, {1}, 136},    {"J1939", 47, {0, 4}, 136},
        {"J1939", 305, {0, 0}, 136}, {"J1939", 8, {}, 136}, {"J1939", 30, {0}, 136},   {"J1939", 28, {}, 143},
        {"J1939", 14, {32}, 143}, {"J1939", 999, {}, 144},  {"J1939", 1, {}, 144},      {"J1939", 14, {}, 144},
        {"J1939", 256, {1}, 144}, {"J1939", 5, {0, 0, 0, 0, 0, 0, 0, 0, 0}, 144},
        {"J1939", 9, Bytes(11, 0), 144}, {"J1939", 15, {0}, 144}, {"J1939", 34, Bytes(15, 0), 144},
        {"J1939", 35, {}, 144},   {"CAN", 19, Bytes(10, 0), 136}, {"CAN", 22, {1}, 136},  {"CAN", 25, {0}, 136},
        {"CAN", 27, {0, 0, 0, 0}, 136}, {"CAN", 31, {}, 136}, {"CAN", 37, {0, 4}, 136},  {"CAN", 14, {32}, 143},
        {"CAN", 4, Bytes(7, 1), 144}, {"J1708", 305, {0, 4}, 144}, {"CAN", 47, {0, 2}, 144},
        {"CAN", 47, {0, 8}, 144}, {"CAN", 47, {0}, 144},
    };
    // Each row expects a refusal, so one client per protocol can serve the whole table.
    const std::map<std::string, short> clients = {{"J1939", m_session.Open("J1939")}, {"CAN", m_session.Open("CAN")},
                                                  {"J1708", m_session.Open("J1708")}};
    for (const CommandCase& c : cases) {
        // The rows are const, while a command may write into its record, as command 45 does; each
        // call gets a copy.
        Bytes data = c.data;
        EXPECT_EQ(m_session.Command(c.command, clients.at(c.protocol), data), c.expected)
            << c.protocol << " command " << c.command;
    }
    for (const auto& client : clients) EXPECT_EQ(m_session.disconnect(client.second), 0);
}

// The last field is the complete raw command expected on the link; its first byte also serves to
// find it in the log.
struct RawCase {
    const char* protocol;
    short command;
    Bytes data;
    Bytes sent;
};

TEST_F(Commands, RawCommandsOfTheHandlersGoToTheAdapter)
{
    // Commands 37, 47 and 305 belong to different protocols but end in the same raw command 0x15,
    // followed by their record. Command 27 puts an R in front of its four bytes, and command 14
    // passes its record on unchanged, the first byte being the adapter's command.
    const std::vector<RawCase> cases = {
        {"J1939", 37, {0, 5}, {0x15, 0, 5}},
        {"CAN", 47, {0, 6}, {0x15, 0, 6}},
        {"J1708", 305, {3, 1}, {0x15, 3, 1}},
        {"J1939", 27, {1, 2, 3, 4}, {'R', 1, 2, 3, 4}},
        {"J1939", 14, {0x77, 1, 2}, {0x77, 1, 2}},
        {"CAN", 14, {0x40}, {0x40}},
        {"J1708", 14, {153, 0, 1}, {153, 0, 1}},
    };
    for (const RawCase& c : cases) {
        // A fresh client for each row keeps a setting made by one command from reaching the next
        // row.
        const short client = m_session.Open(c.protocol);
        // Marked after the connect, so raw commands sent while connecting, or by an earlier row
        // with the same first byte, are not taken for this one.
        const size_t mark = m_session.Mark();
        Bytes data = c.data;
        EXPECT_EQ(m_session.Command(c.command, client, data), 0) << c.protocol << " command " << c.command;
        const auto sent = m_session.RawCommand({c.sent[0]}, 3000, mark);
        ASSERT_TRUE(sent.has_value()) << c.protocol << " command " << c.command;
        EXPECT_EQ(*sent, c.sent) << c.protocol << " command " << c.command;
        EXPECT_EQ(m_session.disconnect(client), 0);
    }
}

TEST_F(Commands, TheSpeedIsTheLinksUntilABaudCommandSetsIt)
{
    const short client = m_session.Open("CAN");
    // Filled with x, so the end of the text has to be written by the call.
    Bytes speed(17, 'x');
    EXPECT_EQ(m_session.Command(45, client, speed, 17), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(speed.data()), "250000");
    // The size must be 17 even though the text is far shorter.
    EXPECT_EQ(m_session.Command(45, client, speed, 16), 144);
    EXPECT_EQ(m_session.command(45, client, nullptr, 17), 601);
    EXPECT_EQ(m_session.Command(47, client, {0, 6}), 0);
    // The earlier answer already left zeros in the buffer; the refill makes sure that the padding
    // checked next is new: six digits and 11 zeros.
    speed.assign(17, 'x');
    EXPECT_EQ(m_session.Command(45, client, speed, 17), 0);
    // Padded with zeros to the whole 17 bytes.
    EXPECT_EQ(speed, (Bytes{'5', '0', '0', '0', '0', '0', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(m_session.disconnect(client), 0);
}

// Most pairs of calls here set a wrong record beside a right one. The mode byte of commands 16 and
// 18 is accepted as a character, and the length is checked too: command 18 refuses '0' followed by
// another byte.
TEST_F(Commands, ModesAndTheirRecords)
{
    const short j1939 = m_session.Open("J1939");
    EXPECT_EQ(m_session.Command(48, j1939, {}), 1);  // connected as RP1210 device 2
    EXPECT_EQ(m_session.Command(48, j1939, {0}), 144);
    EXPECT_EQ(m_session.Command(215, j1939, {100, 50}), 0);
    EXPECT_EQ(m_session.Command(215, j1939, {100}), 144);
    EXPECT_EQ(m_session.Command(16, j1939, {2}), 144);
    EXPECT_EQ(m_session.Command(16, j1939, {'1'}), 0);
    EXPECT_EQ(m_session.Command(18, j1939, {'0', 0}), 144);
    EXPECT_EQ(m_session.Command(18, j1939, {'0'}), 0);
    EXPECT_EQ(m_session.Command(39, j1939, {0}), 144);
    EXPECT_EQ(m_session.Command(39, j1939, {}), 0);
    EXPECT_EQ(m_session.Command(14, j1939, {228, 1, 0}), 144);
    EXPECT_EQ(m_session.Command(14, j1939, {228, 1}), 0);
    // One byte short: command 27 takes four, as in the table of raw commands.
    EXPECT_EQ(m_session.Command(27, j1939, {1, 2, 3}), 144);
    // The only client may disallow further connections; a second connect
    // is then refused until the last client has gone.
    EXPECT_EQ(m_session.Command(29, j1939, {0}), 144);
    EXPECT_EQ(m_session.Command(29, j1939, {}), 0);
    // The refusal meets the newcomer; the client that asked for it stays connected and can still
    // disconnect normally.
    EXPECT_EQ(m_session.Connect("CAN", 2), 455);
    EXPECT_EQ(m_session.disconnect(j1939), 0);
    // Both connects succeed again, since the ban ended with the last client.
    const short can = m_session.Open("CAN");
    const short other = m_session.Open("J1939");
    // With two clients connected, commands 29 and 0 are refused with 156.
    EXPECT_EQ(m_session.Command(29, can, {}), 156);
    EXPECT_EQ(m_session.Command(0, can, {}), 156);
    // The record is checked before the other clients are: two are still connected, yet the extra
    // byte gives 144 and not 156.
    EXPECT_EQ(m_session.Command(0, can, {0}), 144);
    EXPECT_EQ(m_session.disconnect(other), 0);
    EXPECT_EQ(m_session.disconnect(can), 0);
}

TEST_F(Commands, RawModeAndPassThroughOfAJ1708Client)
{
    const short client = m_session.Open("J1708");
    ASSERT_EQ(m_session.PassAll(client), 0);
    // Mode byte 0: the application's bytes go out without a checksum.
    EXPECT_EQ(m_session.Command(15, client, {2}), 144);
    EXPECT_EQ(m_session.Command(15, client, {}), 144);
    EXPECT_EQ(m_session.Command(15, client, {'0'}), 0);
    Bytes message = {0x80, 0x01, 0x02};
    size_t mark = m_session.Mark();
    EXPECT_EQ(m_session.send(client, reinterpret_cast<char*>(message.data()), 3, 0, 0), 0);
    auto sent = m_session.sim->WaitForMessage([](const velko_sim::DriverMessage& m) { return m.IsMessage(1); }, 3000,
                                              mark);
    ASSERT_TRUE(sent.has_value());
    const Bytes raw = sent->Data();
    // Needed before the next line, which steps back three bytes from the end.
    ASSERT_GE(raw.size(), 3u);
    // Just the tail is compared, as other bytes may come before the message. A checksum would
    // follow the 0x02 and shift the three bytes, so equality shows that none was added.
    EXPECT_EQ(Bytes(raw.end() - 3, raw.end()), message);
    // Pass-through: the selector names another protocol: nothing happens.
    mark = m_session.Mark();
    EXPECT_EQ(m_session.Command(14, client, {153, 1, 1}), 0);
    EXPECT_EQ(m_session.Command(14, client, {153, 0, 2}), 144);
    EXPECT_EQ(m_session.Command(14, client, {153, 0}), 144);
    EXPECT_EQ(m_session.Command(14, client, {153, 0, '1'}), 0);
    // The mark was set before the call with the other selector, so the search covers that call as
    // well.
    ASSERT_TRUE(m_session.RawCommand({153}, 3000, mark).has_value());
    EXPECT_EQ(*m_session.RawCommand({153}, 3000, mark), (Bytes{153, 0, '1'}));
    EXPECT_EQ(m_session.disconnect(client), 0);
}

TEST_F(Commands, AGenericCommandOverTheLinksLimitIsRefusedAndNotSent)
{
    const short client = m_session.Open("J1939");
    // The two records are filled with different bytes, and the first byte tells them apart in the
    // log. 4097 is one over the limit; 4096 must arrive whole.
    Bytes big(4097, 0x5A);
    const size_t mark = m_session.Mark();
    EXPECT_EQ(m_session.Command(14, client, big, 4097), 143);
    Bytes largest(4096, 0x5B);
    EXPECT_EQ(m_session.Command(14, client, largest, 4096), 0);
    const auto sent = m_session.RawCommand({0x5B}, 3000, mark);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->size(), 4096u);
    // No pause is needed here: the larger record was tried first, and the later one has already
    // arrived.
    for (const Bytes& command : m_session.RawCommands(mark)) EXPECT_NE(command[0], 0x5A);
    EXPECT_EQ(m_session.disconnect(client), 0);
}

TEST_F(Commands, AKwp2000ClientsFastInitialisationCarriesItsChecksum)
{
    const short client = m_session.Open("KWP2000");
    const size_t mark = m_session.Mark();
    // The sum covers the bytes after the leading 2 and 1: 0x10 + 0x20 = 0x30.
    EXPECT_EQ(m_session.Command(14, client, {2, 1, 0x10, 0x20}), 0);
    const auto sent = m_session.RawCommand({2, 1}, 3000, mark);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(*sent, (Bytes{2, 1, 0x10, 0x20, 0x30}));
    // KWP mode 0 (raw): the application's bytes as they are.
    EXPECT_EQ(m_session.Command(46, client, {0}), 0);
    // A new mark keeps the first command, which starts with the same two bytes, out of this
    // search.
    const size_t later = m_session.Mark();
    EXPECT_EQ(m_session.Command(14, client, {2, 1, 0x10, 0x20}), 0);
    const auto raw = m_session.RawCommand({2, 1}, 3000, later);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(*raw, (Bytes{2, 1, 0x10, 0x20}));
    EXPECT_EQ(m_session.disconnect(client), 0);
}

}  // namespace
