// Frames the driver transmits go on the bus and come back as echoes with the
// sender's IDs; frames of other nodes are handed up with FF FF FF.
#include <chrono>

#include "sim_fixture.h"

using namespace sim_test;
using velko_sim::AdapterSim;
using velko_sim::CanFrame;

namespace {

// Checks both directions between the driver and the simulated links: what a transmitted message
// becomes on the bus and in its echo, and how frames from elsewhere are handed up. Traffic passes
// only after Open() and then Activate() for the adapter protocol in use. Handed-up messages hold a
// four-byte header, three ID bytes, a four-byte timestamp and the payload; whole-message
// comparisons leave out the timestamp, which varies from run to run.
class Transmit : public SimSession {};

}  // namespace

TEST_F(Transmit, CanFramesGoOnTheBusAndAreEchoed) {
    struct Case {
        const char* name;
        // Bit 31 of the word marks a 29-bit identifier: 00 CA FE 98 reads as 98FECA00, so 18FECA00
        // extended. An 11-bit identifier sits in the upper half: 00 00 FF 07 reads as 07FF0000, so
        // 7FF.
        Bytes payload;  // identifier word little-endian, data
        uint32_t id;
        bool extended;
        Bytes data;
    };
    const Case cases[] = {
        {"11-bit 7FF", {0x00, 0x00, 0xFF, 0x07, 0x11, 0x22}, 0x7FF, false, {0x11, 0x22}},
        {"29-bit 18FECA00", {0x00, 0xCA, 0xFE, 0x98, 1, 2, 3, 4, 5, 6, 7, 8}, 0x18FECA00, true, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"29-bit no data", {0x21, 0xFF, 0xEA, 0x98}, 0x18EAFF21, true, {}},
    };
    Open();
    Activate(215, 0xFF);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The predicate below accepts any record, so this starting index is what keeps a frame of
        // an earlier case from matching.
        const size_t before = sim->BusLog(1).size();
        SendVehicle(0xFF, Concat({0x01, 0x02, 0x03}, k.payload));
        auto echo = NextVehicleMessage();
        ASSERT_TRUE(echo);
        // 01 FF L, device 1, client 2, handle 3, timestamp, the same payload.
        const uint8_t l = static_cast<uint8_t>(7 + k.payload.size());
        // The length still counts the timestamp that was cut out: 3 IDs, 4 timestamp bytes and 6
        // payload bytes make 13 in the first case, though only 9 bytes follow the header here.
        EXPECT_EQ(WithoutTimestamp(*echo), Concat({0x01, 0xFF, l, 0x00, 0x01, 0x02, 0x03}, k.payload));
        auto rec = sim->WaitForBusFrame(1, [](const velko_sim::BusRecord&) { return true; }, 2000, before);
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->sender, AdapterSim::kAdapterNode);
        EXPECT_EQ(rec->frame.id, k.id);
        EXPECT_EQ(rec->frame.extended, k.extended);
        EXPECT_EQ(rec->frame.Bytes(), k.data);
    }
}

TEST_F(Transmit, TimestampsAreLittleEndianMillisecondsThatAdvance) {
    Open();
    Activate(215, 0xFF);
    SendVehicle(0xFF, {0x01, 0x02, 0x03, 0x00, 0x00, 0xFF, 0x07});
    auto first = NextVehicleMessage();
    ASSERT_TRUE(first);
    usleep(200 * 1000);
    SendVehicle(0xFF, {0x01, 0x02, 0x04, 0x00, 0x00, 0xFF, 0x07});
    auto second = NextVehicleMessage();
    ASSERT_TRUE(second);
    // The timestamp starts at index 7, after the four header bytes and three IDs.
    auto ts = [](const Bytes& m) { return uint32_t(m[7]) | uint32_t(m[8]) << 8 | uint32_t(m[9]) << 16 | uint32_t(m[10]) << 24; };
    // Unsigned subtraction stays right if the counter wraps between the two echoes. The 10 ms
    // below the sleep allow for jitter and rounding; the upper bound would catch microseconds,
    // which would give about 200000.
    EXPECT_GE(ts(*second) - ts(*first), 190u);
    EXPECT_LE(ts(*second) - ts(*first), 5000u);
}

TEST_F(Transmit, OtherLinksAreEchoedWithTheirPayload) {
    Open();
    Activate(254, 0xFE);  // J1708
    SendVehicle(0xFE, {0x01, 0x05, 0x09, 0x80, 0x54, 0x00, 0x2C});
    auto echo = NextVehicleMessage();
    ASSERT_TRUE(echo);
    // Length 0B is 3 IDs, 4 timestamp bytes and the 4 payload bytes, which come back unchanged.
    EXPECT_EQ(WithoutTimestamp(*echo), (Bytes{0x01, 0xFE, 0x0B, 0x00, 0x01, 0x05, 0x09, 0x80, 0x54, 0x00, 0x2C}));
}

TEST_F(Transmit, NothingIsSentWithoutAnActiveConnection) {
    Open();
    SendVehicle(0xFF, {0x01, 0x02, 0x03, 0x00, 0x00, 0xFF, 0x07, 0x11});
    // This wait also gives the simulator time to handle the message before the bus log is checked
    // for being empty.
    EXPECT_FALSE(NextVehicleMessage(400));
    EXPECT_TRUE(sim->BusLog(1).empty());
}

TEST_F(Transmit, BusFramesOfOtherNodesAreHandedUp) {
    Open();
    Activate(215, 0xFF);
    Activate(218, 0xF5);  // CAN_CH2 250000
    // Channel 1 is handed up under protocol FF and channel 2 under F5, so the protocol byte tells
    // the driver which bus a frame came from.
    sim->InjectBusFrame(1, CanFrame::Make(0x18FEF100, true, {0xAA, 0xBB}));
    auto m = NextVehicleMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(WithoutTimestamp(*m), (Bytes{0x01, 0xFF, 0x0D, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0xF1, 0xFE, 0x98, 0xAA, 0xBB}));
    sim->InjectBusFrame(2, CanFrame::Make(0x7E8, false, {0x02, 0x41, 0x00}));
    m = NextVehicleMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(WithoutTimestamp(*m), (Bytes{0x01, 0xF5, 0x0E, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xE8, 0x07, 0x02, 0x41, 0x00}));
    // A channel without a connection hands up nothing.
    sim->InjectBusFrame(3, CanFrame::Make(0x100, false, {0x01}));
    EXPECT_FALSE(NextVehicleMessage(300));
}

TEST_F(Transmit, AFrameWrittenAtOnceArrivesAsAHandedUpFrameAndReportsItsWriteTime) {
    Open();
    const CanFrame frame = CanFrame::Make(0x18FEF100, true, {0xAA, 0xBB});
    // No active connection on the channel: nothing written.
    EXPECT_EQ(sim->WriteFrameNow(1, frame), 0u);
    // A return of 0 means nothing was written; otherwise the result is the write time in
    // nanoseconds.
    EXPECT_EQ(sim->WriteFrameNow(5, frame), 0u);
    Activate(215, 0xFF);
    // Reads the steady clock in nanoseconds, because the write time can only be bracketed by
    // readings of the same clock.
    auto steadyNs = [] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    };
    const uint64_t before = steadyNs();
    const uint64_t written = sim->WriteFrameNow(1, frame);
    const uint64_t after = steadyNs();
    EXPECT_GE(written, before);
    EXPECT_LE(written, after);
    auto m = NextVehicleMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(WithoutTimestamp(*m), (Bytes{0x01, 0xFF, 0x0D, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0xF1, 0xFE, 0x98, 0xAA, 0xBB}));
    // Past the bus: no node and no bus log saw it.
    EXPECT_TRUE(sim->BusLog(1).empty());
    // A silent adapter writes nothing.
    sim->SetSilent(true);
    // The connection from above is still active, so the 0 here comes from the silence alone.
    EXPECT_EQ(sim->WriteFrameNow(1, frame), 0u);
}

TEST_F(Transmit, PacketsOfSeveralMessagesAreTakenInOrder) {
    Open();
    Activate(215, 0xFF);
    ASSERT_TRUE(client.Send(DriverPacket({
        Msg(0x01, 0xFF, {0x01, 0x02, 0x01, 0x00, 0x00, 0x00, 0x01}),
        Msg(0x01, 0xFF, {0x01, 0x02, 0x02, 0x00, 0x00, 0x00, 0x02}),
        Msg(0x0A, 0xFF, {0x00, 0x00, 0x00}),
    })));
    // Index 6 is the third ID byte, the handle, which tells the two echoes apart and shows their
    // order.
    for (uint8_t handle : {1, 2}) {
        auto m = NextVehicleMessage();
        ASSERT_TRUE(m);
        EXPECT_EQ((*m)[6], handle);
    }
    ASSERT_TRUE(sim->WaitForExactMessage({0x0A, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x00}, 1000));
}

TEST_F(Transmit, BadInputIsRecordedAsItCame) {
    Open();
    const size_t before = sim->MessageCount();
    // garbage, then a packet whose message size does not match its header
    ASSERT_TRUE(client.Send({0x33, 0x44}));
    // The inner message announces three data bytes (03 00), but the packet ends right after its
    // header.
    ASSERT_TRUE(client.Send({0x02, 0x02, 0x00, 0x07, 0x01, 0x00, 0x05, 0x0A, 0xFF, 0x03, 0x00}));
    // Both waits search from the same starting count, so neither depends on which record was
    // stored first.
    auto g = sim->WaitForMessage([](const velko_sim::DriverMessage& m) { return m.kind == velko_sim::DriverMessage::Kind::kGarbage; }, 2000, before);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->bytes, (Bytes{0x33, 0x44}));
    auto bad = sim->WaitForMessage([](const velko_sim::DriverMessage& m) { return m.kind == velko_sim::DriverMessage::Kind::kMalformed; }, 2000, before);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->bytes, (Bytes{0x02, 0x02, 0x00, 0x07, 0x01, 0x00, 0x05, 0x0A, 0xFF, 0x03, 0x00}));
    // The session goes on.
    ASSERT_TRUE(client.Send(ConnectPacket(215)));
    // A connection that still becomes active shows that the bad input did not end the session.
    EXPECT_TRUE(sim->WaitForActive(215, 2000));
}
