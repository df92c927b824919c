// Heartbeats and hardware status from the adapter, silence, and the adapter
// dropping a driver that says nothing.
#include "sim_fixture.h"

using namespace sim_test;

namespace {

class Liveness : public SimSession {};

// A whole packet: length 0x000A, one message, its size 0x0007, then the seven message bytes that
// the simulator is expected to record in DriverHeartbeatsKeepTheConnection.
const Bytes kDriverHeartbeat{0x02, 0x02, 0x00, 0x0A, 0x01, 0x00, 0x07, 0x0A, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x00};

}  // namespace

TEST_F(Liveness, HeartbeatsAndStatusArriveAtTheirIntervals) {
    // The intervals must be set before Open, which starts the simulator with these options.
    options.heartbeatIntervalMs = 100;
    options.statusIntervalMs = 150;
    Open();
    Activate(215, 0xFF);
    size_t heartbeats = 0, statuses = 0;
    // Three of each need about 450 ms; the 5 s limit only ends the loop when one kind stops
    // coming.
    const uint64_t end = NowMs() + 5000;
    while ((heartbeats < 3 || statuses < 3) && NowMs() < end) {
        auto p = client.ReadPacket(2000);
        ASSERT_TRUE(p);
        for (const Bytes& m : SplitAdapterPacket(*p)) {
            if (m[0] == 0x0A) {
                EXPECT_EQ(m, (Bytes{0x0A, 0x00, 0x00, 0x00}));
                ++heartbeats;
            } else if (m[0] == 0x06) {
                // 06 00 1E 00 and 30 data bytes; status byte 0 (message offset 12)
                // online, the J1939 and CAN state bytes (14, 18) set by the CAN connection.
                ASSERT_EQ(m.size(), 34u);
                EXPECT_EQ(Bytes(m.begin(), m.begin() + 4), (Bytes{0x06, 0x00, 0x1E, 0x00}));
                EXPECT_EQ(m[12], 0x01);
                EXPECT_EQ(m[14], 0x01);
                EXPECT_EQ(m[18], 0x01);
                EXPECT_EQ(m[30], 0x00);
                ++statuses;
            }
        }
    }
    EXPECT_GE(heartbeats, 3u);
    EXPECT_GE(statuses, 3u);
}

TEST_F(Liveness, ScriptedStatusIsSentAsGiven) {
    Open();
    Bytes status(30, 0);
    // Index 8 here is message offset 12, behind the four header bytes; index 26 is offset 30.
    status[8] = 0x00;  // offline
    status[26] = 0x07;
    sim->SetHardwareStatus(status);
    sim->SendHardwareStatusNow();
    auto m = client.ReadMessage([](const Bytes& b) { return b[0] == 0x06; }, 3000);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, Concat({0x06, 0x00, 0x1E, 0x00}, status));
}

TEST_F(Liveness, SilentAdapterSendsNothingButStillRecords) {
    // At 50 ms, the 500 ms of silence checked below would otherwise hold about ten heartbeats.
    options.heartbeatIntervalMs = 50;
    Open();
    ASSERT_TRUE(client.ReadMessage([](const Bytes& b) { return b[0] == 0x0A; }, 3000));
    sim->SetSilent(true);
    client.Quiet(100);  // what was on its way
    const size_t before = sim->MessageCount();
    ASSERT_TRUE(client.Send(ConnectPacket(215)));
    EXPECT_TRUE(client.Quiet(500));
    // The connect message got no response but must still have been recorded.
    EXPECT_GT(sim->MessageCount(), before);
    sim->SetSilent(false);
    EXPECT_TRUE(client.ReadMessage([](const Bytes& b) { return b[0] == 0x0A; }, 3000));
}

TEST_F(Liveness, AdapterDropsASilentDriver) {
    options.driverTimeoutMs = 300;
    Open();
    const uint64_t start = NowMs();
    EXPECT_TRUE(client.WaitClosed(5000));
    // The driver's last bytes went out inside Open, before start was taken, so slightly less than
    // 300 ms may be measured.
    EXPECT_GE(NowMs() - start, 250u);
}

TEST_F(Liveness, DriverHeartbeatsKeepTheConnection) {
    options.driverTimeoutMs = 300;
    Open();
    // Ten rounds of 100 ms span about 1 s, more than three times the driver timeout.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(client.Send(kDriverHeartbeat));
        // Quiet serves as the pause and fails on any incoming byte, so this test relies on default
        // heartbeat and status intervals longer than the loop.
        ASSERT_TRUE(client.Quiet(100));
    }
    EXPECT_TRUE(sim->Connected());
    EXPECT_TRUE(sim->WaitForExactMessage({0x0A, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x00}, 1000));
}
