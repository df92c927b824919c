// The command channel: reset, identification per family, refusals.
#include <gtest/gtest.h>

#include "adapter_sim.h"
#include "raw_client.h"
#include "support/loopback_address.h"

using namespace sim_test;
using velko_sim::AdapterSim;
using velko_sim::AdapterSimOptions;
using velko_sim::CommandChannelAnswer;

namespace {

// Gives each simulator its own loopback address, which the tests read back through sim.Options()
// to connect.
AdapterSimOptions Options(int family = 1) {
    AdapterSimOptions o;
    o.address = velko_test::UniqueLoopbackAddress();
    o.family = family;
    return o;
}

Bytes TextBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(CommandChannel, ResetIsAnsweredWithOneZeroByte) {
    AdapterSim sim(Options());
    ASSERT_TRUE(sim.Start());
    RawClient c;
    ASSERT_TRUE(c.Connect(sim.Options().address));
    ASSERT_TRUE(c.Send(kReset));
    EXPECT_EQ(c.ReadPacket(3000), kResetOk);
    // The recording holds the command byte for byte.
    EXPECT_TRUE(sim.WaitForBytes(kReset, 2000));
    // The recording is checked in two forms: the raw bytes as sent, and the decoded command, which
    // is just 0x01 without its framing.
    auto m = sim.WaitForMessage([](const velko_sim::DriverMessage& d) {
        return d.kind == velko_sim::DriverMessage::Kind::kCommand;
    }, 2000);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->bytes, Bytes{0x01});
}

TEST(CommandChannel, EachFamilyIdentifiesWithItsOwnText) {
    struct Case {
        int family;
        std::string text;
        uint16_t port;
    };
    // The name is padded to 8 characters before the version, so "FRD3" is followed by four spaces
    // and the separating one.
    const Case cases[] = {
        {1, "\x01VehicleAdapter Pexaron2 v0.0170\\SIM00001 adapter-sim", 9295},
        {2, "\x01VehicleAdapter Kovara7  v0.0170\\SIM00001 adapter-sim", 9297},
        {3, "\x01VehicleAdapter FRD3     v0.0170\\SIM00001 adapter-sim", 9296},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.family);
        AdapterSim sim(Options(k.family));
        ASSERT_TRUE(sim.Start());
        EXPECT_EQ(AdapterSim::DiscoveryPort(k.family), k.port);
        RawClient c;
        ASSERT_TRUE(c.Connect(sim.Options().address));
        ASSERT_TRUE(c.Send(kIdentify));
        // The header is 05 05 and the text length, high byte first. The texts here have 53 bytes,
        // so one length byte is enough and the answer fits a single piece.
        Bytes expected{0x05, 0x05, 0x00, static_cast<uint8_t>(k.text.size())};
        expected = Concat(expected, TextBytes(k.text));
        EXPECT_EQ(c.ReadPacket(3000), expected);
        EXPECT_TRUE(sim.WaitForIdentified(1000));
    }
}

TEST(CommandChannel, LongIdentityComesInPiecesOf64) {
    // 74 bytes: one piece of 64 announcing another of 10. 128 bytes: 64, 64
    // and an empty piece that ends the text.
    for (size_t length : {size_t{74}, size_t{128}}) {
        SCOPED_TRACE(length);
        AdapterSimOptions o = Options();
        o.identity = "\x01VehicleAdapter Pexaron2 v2.5\\12345678 ";
        // The text above has 39 bytes, so resize pads it with 'x' to the wanted length and cuts
        // nothing.
        o.identity.resize(length, 'x');
        AdapterSim sim(o);
        ASSERT_TRUE(sim.Start());
        RawClient c;
        ASSERT_TRUE(c.Connect(o.address));
        ASSERT_TRUE(c.Send(kIdentify));
        std::vector<size_t> pieces;
        std::string text;
        for (;;) {
            auto p = c.ReadPacket(3000);
            ASSERT_TRUE(p);
            ASSERT_EQ((*p)[0], 0x05);
            ASSERT_EQ((*p)[1], 0x05);
            // The length counts the bytes after the 4-byte header: a full piece has 00 40, the
            // empty one 00 00.
            ASSERT_EQ(static_cast<size_t>(((*p)[2] << 8) | (*p)[3]), p->size() - 4);
            pieces.push_back(p->size() - 4);
            text.append(p->begin() + 4, p->end());
            // Only a piece shorter than 64 ends the text. Without the empty piece after 128 bytes
            // the loop would read once more, time out and fail at ASSERT_TRUE(p).
            if (p->size() - 4 != 64) break;
        }
        EXPECT_EQ(text, o.identity);
        if (length == 74) EXPECT_EQ(pieces, (std::vector<size_t>{64, 10}));
        else EXPECT_EQ(pieces, (std::vector<size_t>{64, 64, 0}));
    }
}

TEST(CommandChannel, ScriptedRefusalsAndSilence) {
    AdapterSim sim(Options());
    // The first argument is the command number: 1 is answered for kReset, 2 for kIdentify.
    sim.SetCommandChannelAnswer(1, CommandChannelAnswer{CommandChannelAnswer::Mode::kRefuse, {}});
    sim.SetCommandChannelAnswer(2, CommandChannelAnswer{CommandChannelAnswer::Mode::kNone, {}});
    ASSERT_TRUE(sim.Start());
    RawClient c;
    ASSERT_TRUE(c.Connect(sim.Options().address));
    ASSERT_TRUE(c.Send(kReset));
    // A refusal has the same framing as an answer, with the single byte 0x95 as its content.
    EXPECT_EQ(c.ReadPacket(3000), (Bytes{0x05, 0x05, 0x00, 0x01, 0x95}));
    ASSERT_TRUE(c.Send(kIdentify));
    // The unanswered identification must leave the connection usable, since the next reset goes
    // over the same one.
    EXPECT_TRUE(c.Quiet(300));
    // A custom answer goes out as given: here a reset answer of 0x01.
    sim.SetCommandChannelAnswer(1, CommandChannelAnswer{CommandChannelAnswer::Mode::kCustom, {5, 5, 0, 1, 1}});
    ASSERT_TRUE(c.Send(kReset));
    EXPECT_EQ(c.ReadPacket(3000), (Bytes{0x05, 0x05, 0x00, 0x01, 0x01}));
}

TEST(CommandChannel, NothingButAnswersBeforeIdentification) {
    AdapterSimOptions o = Options();
    // Both intervals are far below the 400 ms of silence checked later: at 50 ms about eight
    // heartbeats would fall into it if they did not wait for identification.
    o.heartbeatIntervalMs = 50;
    o.statusIntervalMs = 50;
    AdapterSim sim(o);
    ASSERT_TRUE(sim.Start());
    RawClient c;
    ASSERT_TRUE(c.Connect(o.address));
    EXPECT_TRUE(c.Quiet(400));
    ASSERT_TRUE(OpenSession(c));
    // After identification the adapter's heartbeat starts: 0A 00 00 00.
    auto hb = c.ReadMessage([](const Bytes& m) { return m[0] == 0x0A; }, 3000);
    EXPECT_EQ(hb, (Bytes{0x0A, 0x00, 0x00, 0x00}));
}
