// Replies to the raw adapter commands the clients send (type 20 messages).
#include "sim_fixture.h"

using namespace sim_test;

namespace {

// Checks which bytes the simulator returns for raw adapter commands, or that it stays silent.
// Command wraps the bytes in a type 0x14 message, waits for the next message of that type and
// strips its header; an empty optional means that nothing came back. Open() has to run first,
// since it creates the simulator and the session.
class RawCommand : public SimSession {
protected:
    std::optional<Bytes> Command(const Bytes& command, int timeoutMs = 3000) {
        if (!client.Send(DriverPacket({Msg(0x14, 0xFF, command)}))) return std::nullopt;
        auto r = client.ReadMessage([](const Bytes& m) { return m[0] == 0x14; }, timeoutMs);
        if (!r) return std::nullopt;
        EXPECT_EQ((*r)[1], 0xFF);  // the command's adapter protocol
        // The header is type, protocol and a two-byte length, low byte first: 14 FF 02 00 09 00
        // comes back as 09 00.
        return Bytes(r->begin() + 4, r->end());
    }
};

}  // namespace

TEST_F(RawCommand, AdapterReplies) {
    struct Case {
        const char* name;
        Bytes command;
        std::optional<Bytes> reply;
    };
    // The order matters because the cases share one session. The second J1939 filter gets number
    // 02 because the first took 01, and the read-back expects the value 2 stored for parameter
    // 0x16 just before.
    const Case cases[] = {
        {"ISO 15765 filter", {0x09, 0x01, 0, 0, 0, 0, 0x07, 0xFF, 0, 0, 0, 0x07, 0xE8, 0}, Bytes{0x09, 0x00}},
        {"flow control", Concat({0x22, 0x01}, Bytes(15, 0)), Bytes{0x22, 0x00}},
        {"J1939 filter", {'P', 0x01, 0xCA, 0xFE, 0x00, 0x06, 0x00, 0xFF}, Bytes{'P', 0x01}},
        {"second J1939 filter", {'P', 0x01, 0xCB, 0xFE, 0x00, 0x06, 0x00, 0xFF}, Bytes{'P', 0x02}},
        {"discard filters", {'Q', 0x01, 0x02}, Bytes{'Q', 0x00}},
        {"get configuration", {0x04, 0x01, 0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 0x0A},
         Bytes{0x04, 0x01, 0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0}},
        {"set configuration", {0x04, 0x02, 0, 0, 0, 1, 0, 0, 0, 0x16, 0, 0, 0, 2}, Bytes{0x04, 0x02, 0x01}},
        {"read it back", {0x04, 0x01, 0, 0, 0, 1, 0, 0, 0, 0x16}, Bytes{0x04, 0x01, 0, 0, 0, 1, 0, 0, 0, 0x16, 0, 0, 0, 2}},
        {"automatic identification", {0x06, 0x00, 0x01, 0x00, 0x02, 0x01}, Bytes{0x06, 0x00, 0x01, 0x00, 0x02, 0x01, 0x04}},
        {"statistics", {0x06, 0x00, 0x01, 0x00, 0x00, 0, 0, 0, 1, 0, 0, 0x01, 0x50},
         Bytes{0x06, 0x00, 0x01, 0x00, 0x00, 0, 0, 0, 1, 0, 0, 0x01, 0x50, 0, 0, 0, 0}},
        {"production test", {0xE1, 0x07}, Bytes{0xE1, 0x07, 0x00}},
        {"address claimed", {'T', 0x80, 0x01}, std::nullopt},
        {"baud", {0x15, 0x00, 0x06}, std::nullopt},
        {"pass-through", {0x99, 0x00, 0x01}, std::nullopt},
    };
    Open();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A silent case sits out its whole timeout, hence 300 ms instead of 3000.
        EXPECT_EQ(Command(k.command, k.reply ? 3000 : 300), k.reply);
    }
}

TEST_F(RawCommand, OldFirmwareDoesNotConfirmFiltersAndFlowControl) {
    // Must precede Open(), which builds the simulator from the options.
    options.firmwareVersion = "0.0121";
    Open();
    EXPECT_FALSE(Command(Concat({0x22, 0x01}, Bytes(15, 0)), 300));
    EXPECT_FALSE(Command({0x09, 0x01}, 300));
}

TEST_F(RawCommand, ScriptedRepliesWinByLongestPrefix) {
    Open();
    // 04 02 matches only this one-byte prefix, while 04 01 matches both scripts and takes the
    // longer one.
    sim->SetCommandReply({0x04}, {0xE1, 0x02, 0x8F});
    sim->SetCommandReply({0x04, 0x01}, {0x04, 0x01, 0xFF});
    sim->SetCommandReply({'P'}, {});  // no reply at all
    EXPECT_EQ(Command({0x04, 0x02, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 0}), (Bytes{0xE1, 0x02, 0x8F}));
    EXPECT_EQ(Command({0x04, 0x01, 0, 0, 0, 0}), (Bytes{0x04, 0x01, 0xFF}));
    EXPECT_FALSE(Command({'P', 0x01, 0, 0, 0, 0, 0, 0}, 300));
    // Every command is recorded as sent.
    EXPECT_TRUE(sim->WaitForExactMessage({0x14, 0xFF, 0x08, 0x00, 'P', 0x01, 0, 0, 0, 0, 0, 0}, 1000));
    // With the scripts gone the built-in reply returns, still with number 01.
    sim->ClearCommandReplies();
    EXPECT_EQ(Command({'P', 0x01, 0, 0, 0, 0, 0, 0}), (Bytes{'P', 0x01}));
}
