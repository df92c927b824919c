// Fault injection: dropped connections, delays, split packets, raw bytes,
// refused connections.
#include "sim_fixture.h"

using namespace sim_test;

namespace {

class Faults : public SimSession {};

}  // namespace

TEST_F(Faults, DroppedConnectionIsSeenByThePeer) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset);
        Open();
        sim->DropConnection(reset);
        int error = -1;
        EXPECT_TRUE(client.WaitClosed(3000, &error));
        if (reset) EXPECT_EQ(error, ECONNRESET);
        else EXPECT_EQ(error, 0);
        EXPECT_FALSE(sim->Connected());
        // The driver can come back.
        ASSERT_TRUE(client.Connect(options.address));
        EXPECT_TRUE(OpenSession(client));
        EXPECT_TRUE(sim->WaitForConnection(2000, 2));
        client.Close();
        sim.reset();
    }
}

TEST_F(Faults, SplitPacketsArriveInPieces) {
    Open();
    sim->SplitOutput({1, 5}, 150);
    const size_t readsBefore = client.Reads().size();
    ASSERT_TRUE(client.Send(ConnectPacket(215)));
    const uint64_t start = NowMs();
    EXPECT_EQ(client.ReadPacket(5000),
              (Bytes{0x02, 0x02, 0x00, 0x09, 0x01, 0x02, 0x00, 0x04, 0x00, 0x02, 0xFF, 0xD7, 0x00}));
    // Three pieces 150 ms apart: three reads, the last not before 300 ms.
    EXPECT_EQ(client.Reads().size() - readsBefore, 3u);
    EXPECT_GE(NowMs() - start, 290u);
    // Only the next packet was split: the one after it comes in one piece.
    const size_t readsOfTheNext = client.Reads().size();
    ASSERT_TRUE(client.Send(ConnectPacket(224)));
    EXPECT_EQ(client.ReadPacket(5000),
              (Bytes{0x02, 0x02, 0x00, 0x09, 0x01, 0x02, 0x00, 0x04, 0x00, 0x02, 0xF1, 0xE0, 0x00}));
    EXPECT_EQ(client.Reads().size() - readsOfTheNext, 1u);
}

TEST_F(Faults, OutputDelay) {
    Open();
    sim->SetOutputDelay(300);
    const uint64_t start = NowMs();
    ASSERT_TRUE(client.Send(kReset));
    EXPECT_EQ(client.ReadPacket(5000), kResetOk);
    EXPECT_GE(NowMs() - start, 290u);
}

TEST_F(Faults, RawBytesGoOutAsGiven) {
    Open();
    // garbage, then a packet header whose length is far beyond any real packet
    const Bytes garbage{0x02, 0x03, 0x99, 0x02, 0x02, 0xFF, 0xFF, 0x01};
    sim->SendRawBytes(garbage);
    EXPECT_EQ(client.Read(garbage.size(), 3000), garbage);
}

TEST_F(Faults, RefusedConnectionIsClosedAtOnce) {
    Open();
    sim->SetAcceptConnections(false);
    RawClient other;
    ASSERT_TRUE(other.Connect(options.address));
    EXPECT_TRUE(other.WaitClosed(3000));
    // The existing session is not touched.
    EXPECT_TRUE(sim->Connected());
    sim->SetAcceptConnections(true);
    ASSERT_TRUE(other.Connect(options.address));
    EXPECT_TRUE(OpenSession(other));
    // A new connection takes the place of the old one.
    EXPECT_TRUE(client.WaitClosed(3000));
}

TEST_F(Faults, StopsPromptlyWithAConnectedPeer) {
    Open();
    const uint64_t start = NowMs();
    sim->Stop();
    EXPECT_LT(NowMs() - start, 2000u);
    EXPECT_TRUE(client.WaitClosed(2000));
    sim->Stop();  // twice is harmless
}
