// The J1939 ECU behind the adapter: address claim and defence, requests,
// BAM and RTS/CTS in both directions, and the long messages the adapter
// carries out for the driver.
#include "sim_fixture.h"

using namespace sim_test;
using velko_sim::AdapterSim;
using velko_sim::BusRecord;
using velko_sim::ClaimState;
using velko_sim::J1939EcuConfig;

namespace {

constexpr uint64_t kEcuName = 0x0000900000000017ull;
// The same NAME least significant byte first, as it stands in the data of a claim frame: 0x17
// leads and 0x90 lands in byte 5. The two constants must be changed together.
const Bytes kEcuNameBytes{0x17, 0x00, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00};

class J1939 : public SimSession {
protected:
    int ecu = 0;

    // The connection is activated before the ECU is added, so the driver is already listening when
    // the ECU sends its first frame. The stored ecu belongs to the current sim and is what
    // EcuFrame compares senders with.
    void OpenWithEcu(J1939EcuConfig c = Config()) {
        Open();
        Activate(215, 0xFF);
        ecu = sim->AddJ1939Ecu(c);
    }
    static J1939EcuConfig Config() {
        J1939EcuConfig c;
        c.channel = 1;
        c.address = 0x17;
        c.j1939Name = kEcuName;
        // The ECU stays unclaimed until a test calls J1939EcuClaim, so each test decides when the
        // claim goes out.
        c.claimAtStart = false;
        // 17 bytes do not fit the 8 data bytes of a CAN frame, so this answer needs the transport
        // protocol: 7 + 7 + 3 bytes in three packets. The next answer has exactly 8 bytes and goes
        // out as one frame.
        c.responses[0xFEEC] = Bytes{'1', 'V', 'E', 'L', 'K', 'O', 'S', 'I', 'M', '0', '0', '0', '0', '0', '0', '1', '*'};
        c.responses[0xFEE5] = Bytes{0x10, 0x27, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
        return c;
    }
    // A CAN frame as the driver sends it on adapter protocol 255: IDs, identifier word, data.
    void DriverFrame(uint32_t id29, const Bytes& data) {
        Bytes p{0x01, 0x7F, 0x01};
        // Bit 31 marks a 29-bit identifier. The word goes out low byte first: 0x18EEFF17 becomes
        // 0x98EEFF17 and is sent as 17 FF EE 98.
        const uint32_t w = 0x80000000u | id29;
        for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(w >> (8 * i)));
        SendVehicle(0xFF, Concat(p, data));
    }
    // The next frame an ECU (not the adapter) put on channel 1 from position from.
    std::optional<BusRecord> EcuFrame(const std::function<bool(const velko_sim::CanFrame&)>& pred, size_t from = 0,
                                      int timeoutMs = 3000) {
        // Frames the driver sends appear on the bus with the adapter as sender, so without the
        // sender check a test could match its own request. Tests take from as the log size before
        // they send, which keeps earlier ECU frames out.
        return sim->WaitForBusFrame(
            1, [&](const BusRecord& r) { return r.sender == ecu && pred(r.frame); }, timeoutMs, from);
    }
};

}  // namespace

TEST_F(J1939, ClaimIsHandedUpAndCompletesAfter250ms) {
    OpenWithEcu();
    sim->J1939EcuClaim(ecu);
    auto m = NextVehicleMessage();
    ASSERT_TRUE(m);
    // 01 FF 13 00, FF FF FF, timestamp, identifier 18EEFF17 as 17 FF EE 98, the NAME.
    EXPECT_EQ(WithoutTimestamp(*m), Concat({0x01, 0xFF, 0x13, 0x00, 0xFF, 0xFF, 0xFF, 0x17, 0xFF, 0xEE, 0x98}, kEcuNameBytes));
    // This holds only while the 250 ms claim time is still running, so nothing slow may be put
    // between the message above and this check.
    EXPECT_EQ(sim->J1939EcuState(ecu).state, ClaimState::kClaiming);
    EXPECT_TRUE(sim->WaitForJ1939Claimed(ecu, 3000));
}

TEST_F(J1939, ContestedAddressIsDefendedOrLost) {
    struct Case {
        const char* name;
        uint64_t rival;
        bool arbitrary;
        ClaimState state;
        uint8_t address;
        uint8_t answerSource;
    };
    // The smaller NAME wins an address. A loser without arbitrary addressing answers from the null
    // address 0xFE, while one with it claims 128 and has to wait out the claim time again, hence
    // kClaiming.
    const Case cases[] = {
        {"greater NAME: defended", kEcuName + 1, false, ClaimState::kClaimed, 0x17, 0x17},
        {"smaller NAME: cannot claim", kEcuName - 1, false, ClaimState::kLost, 0x17, 0xFE},
        {"smaller NAME, arbitrary: moves", kEcuName - 1, true, ClaimState::kClaiming, 128, 128},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        J1939EcuConfig c = Config();
        c.arbitraryAddress = k.arbitrary;
        OpenWithEcu(c);
        sim->J1939EcuClaim(ecu);
        ASSERT_TRUE(sim->WaitForJ1939Claimed(ecu, 3000));
        // Taken after the first claim has completed, so that claim cannot pass for the answer to
        // the rival.
        const size_t from = sim->BusLog(1).size();
        Bytes name;
        for (int i = 0; i < 8; ++i) name.push_back(static_cast<uint8_t>(k.rival >> (8 * i)));
        // The rival claims from the ECU's own address 0x17, with its NAME low byte first. For
        // kEcuName + 1 the data starts with 0x18, for kEcuName - 1 with 0x16.
        DriverFrame(0x18EEFF17, name);
        auto answer = EcuFrame([](const velko_sim::CanFrame& f) { return f.Pf() == 0xEE; }, from);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->frame.Sa(), k.answerSource);
        EXPECT_EQ(answer->frame.Bytes(), kEcuNameBytes);
        const auto st = sim->J1939EcuState(ecu);
        EXPECT_EQ(st.state, k.state);
        EXPECT_EQ(st.address, k.address);
        // The next round opens a new simulator with a fresh ECU, so the connection and the old
        // simulator go first.
        client.Close();
        sim.reset();
    }
}

TEST_F(J1939, RequestsAreAnswered) {
    OpenWithEcu();
    sim->J1939EcuClaim(ecu);
    ASSERT_TRUE(sim->WaitForJ1939Claimed(ecu, 3000));
    // Request for address claim to global: the claim again.
    size_t from = sim->BusLog(1).size();
    // A request carries the wanted PGN low byte first, so 00 EE 00 asks for 0xEE00. In the
    // identifier FF is the destination (global) and F9 the source.
    DriverFrame(0x18EAFFF9, {0x00, 0xEE, 0x00});
    EXPECT_TRUE(EcuFrame([](const velko_sim::CanFrame& f) { return f.Pf() == 0xEE && f.Sa() == 0x17; }, from));
    // Engine hours (8 bytes) to the ECU: one frame.
    from = sim->BusLog(1).size();
    DriverFrame(0x18EA17F9, {0xE5, 0xFE, 0x00});
    auto hours = EcuFrame([](const velko_sim::CanFrame& f) { return f.Pgn() == 0xFEE5; }, from);
    ASSERT_TRUE(hours);
    EXPECT_EQ(hours->frame.id, 0x18FEE517u);
    // An unknown PGN to the ECU: NACK with the requester and the PGN.
    from = sim->BusLog(1).size();
    DriverFrame(0x18EA17F9, {0x34, 0x12, 0x00});
    auto nack = EcuFrame([](const velko_sim::CanFrame& f) { return f.Pf() == 0xE8; }, from);
    ASSERT_TRUE(nack);
    // Control byte 01 means NACK; F9 is the requester's address and 34 12 00 is PGN 0x1234.
    EXPECT_EQ(nack->frame.Bytes(), (Bytes{0x01, 0xFF, 0xFF, 0xFF, 0xF9, 0x34, 0x12, 0x00}));
    // The same to global: nothing.
    from = sim->BusLog(1).size();
    DriverFrame(0x18EAFFF9, {0x34, 0x12, 0x00});
    // A NACK to a global request would make every node without the PGN answer, so any frame at all
    // from the ECU fails here. The test always waits the full 300 ms when it passes.
    EXPECT_FALSE(EcuFrame([](const velko_sim::CanFrame&) { return true; }, from, 300));
}

TEST_F(J1939, GlobalRequestForALongAnswerIsSentByBam) {
    OpenWithEcu();
    sim->J1939EcuClaim(ecu);
    ASSERT_TRUE(sim->WaitForJ1939Claimed(ecu, 3000));
    const size_t from = sim->BusLog(1).size();
    DriverFrame(0x18EAFFF9, {0xEC, 0xFE, 0x00});
    auto bam = EcuFrame([](const velko_sim::CanFrame& f) { return f.Pf() == 0xEC; }, from);
    ASSERT_TRUE(bam);
    EXPECT_EQ(bam->frame.id, 0x1CECFF17u);
    // 0x20 announces a BAM of 0x0011 = 17 bytes in 3 packets, with the PGN FEEC low byte first at
    // the end.
    EXPECT_EQ(bam->frame.Bytes(), (Bytes{0x20, 0x11, 0x00, 0x03, 0xFF, 0xEC, 0xFE, 0x00}));
    uint64_t last = bam->timeMs;
    // Each packet holds its sequence number and seven data bytes; the last has three left and is
    // filled up with FF.
    const Bytes expected[3] = {{0x01, '1', 'V', 'E', 'L', 'K', 'O', 'S'},
                               {0x02, 'I', 'M', '0', '0', '0', '0', '0'},
                               {0x03, '0', '1', '*', 0xFF, 0xFF, 0xFF, 0xFF}};
    size_t pos = from;
    for (const Bytes& e : expected) {
        auto dt = sim->WaitForBusFrame(1, [&](const BusRecord& r) { return r.sender == ecu && r.frame.Pf() == 0xEB; },
                                       3000, pos);
        ASSERT_TRUE(dt);
        EXPECT_EQ(dt->frame.Bytes(), e);
        // The limit is 5 ms below the required gap to allow for the granularity of the time
        // stamps.
        EXPECT_GE(dt->timeMs - last, 45u);  // J1939-21: at least 50 ms apart
        last = dt->timeMs;
        const auto log = sim->BusLog(1);
        // WaitForBusFrame returns the record but not its position, so the frame is found again by
        // its time and pos is set behind it. Otherwise the next round would match the same packet
        // once more.
        for (size_t i = pos; i < log.size(); ++i)
            if (log[i].sender == ecu && log[i].frame.Pf() == 0xEB && log[i].timeMs == dt->timeMs) pos = i + 1;
    }
    // The driver sees the same frames handed up.
    EXPECT_TRUE(client.ReadMessage([](const Bytes& m) { return m.size() > 15 && m[13] == 0xEB && m[11] == 0x17 && m[15] == 0x03; }, 3000));
}

TEST_F(J1939, SpecificRequestForALongAnswerRunsRtsCts) {
    OpenWithEcu();
    sim->J1939EcuClaim(ecu);
    ASSERT_TRUE(sim->WaitForJ1939Claimed(ecu, 3000));
    size_t from = sim->BusLog(1).size();
    DriverFrame(0x18EA17F9, {0xEC, 0xFE, 0x00});
    auto rts = EcuFrame([](const velko_sim::CanFrame& f) { return f.Pf() == 0xEC; }, from);
    ASSERT_TRUE(rts);
    // F9 is now the destination and 17 the source: the answer goes to the requester alone, which
    // must grant the packets.
    EXPECT_EQ(rts->frame.id, 0x1CECF917u);
    EXPECT_EQ(rts->frame.Bytes(), (Bytes{0x10, 0x11, 0x00, 0x03, 0xFF, 0xEC, 0xFE, 0x00}));
    // Clear to send 2 packets from 1, then 1 from 3, then the acknowledgement.
    from = sim->BusLog(1).size();
    DriverFrame(0x1CEC17F9, {0x11, 0x02, 0x01, 0xFF, 0xFF, 0xEC, 0xFE, 0x00});
    ASSERT_TRUE(EcuFrame([](const velko_sim::CanFrame& f) { return f.Pf() == 0xEB && f.data[0] == 2; }, from));
    // The clear-to-send allowed two packets, so the third must wait. The 200 ms also stay well
    // below the 1250 ms after which the ECU would give up the transfer.
    EXPECT_FALSE(EcuFrame([](const velko_sim::CanFrame& f) { return f.Pf() == 0xEB && f.data[0] == 3; }, from, 200));
    DriverFrame(0x1CEC17F9, {0x11, 0x01, 0x03, 0xFF, 0xFF, 0xEC, 0xFE, 0x00});
    ASSERT_TRUE(EcuFrame([](const velko_sim::CanFrame& f) { return f.Pf() == 0xEB && f.data[0] == 3; }, from));
    DriverFrame(0x1CEC17F9, {0x13, 0x11, 0x00, 0x03, 0xFF, 0xEC, 0xFE, 0x00});
    // The acknowledgement puts no further frame on the bus to wait for, so the ECU's state is
    // polled for up to 1 s (100 times 10 ms).
    for (int i = 0; i < 100 && sim->J1939EcuState(ecu).sent.empty(); ++i) usleep(10000);
    const auto st = sim->J1939EcuState(ecu);
    ASSERT_EQ(st.sent.size(), 1u);
    EXPECT_TRUE(st.sent[0].second);
    EXPECT_EQ(st.sent[0].first.pgn, 0xFEECu);
}

TEST_F(J1939, RtsCtsWithoutAnswerIsAborted) {
    OpenWithEcu();
    sim->J1939EcuClaim(ecu);
    ASSERT_TRUE(sim->WaitForJ1939Claimed(ecu, 3000));
    const size_t from = sim->BusLog(1).size();
    // The RTS that follows is left unanswered on purpose. RTS and abort share PF 0xEC, so the wait
    // below tells them apart by the first byte, 0x10 against 0xFF.
    DriverFrame(0x18EA17F9, {0xEC, 0xFE, 0x00});
    // T3 (1250 ms) without a clear-to-send: abort, reason 3 (time-out).
    auto abort = EcuFrame([](const velko_sim::CanFrame& f) { return f.Pf() == 0xEC && f.data[0] == 0xFF; }, from, 4000);
    ASSERT_TRUE(abort);
    EXPECT_EQ(abort->frame.Bytes(), (Bytes{0xFF, 0x03, 0xFF, 0xFF, 0xFF, 0xEC, 0xFE, 0x00}));
}

TEST_F(J1939, AdapterCarriesOutTheDriversLongMessage) {
    OpenWithEcu();
    sim->J1939EcuClaim(ecu);
    ASSERT_TRUE(sim->WaitForJ1939Claimed(ecu, 3000));
    // J1939 layout on adapter protocol 255: PGN 00 EF 00, how 06, source F9,
    // destination 17, 20 data bytes.
    Bytes data;
    for (uint8_t i = 0; i < 20; ++i) data.push_back(i);
    // The nine leading bytes are the header and only data travels on the bus. 20 bytes to a
    // specific address force an RTS/CTS transfer, which the adapter runs without further help from
    // the client.
    SendVehicle(0xFF, Concat({0x01, 0x05, 0x09, 0x00, 0xEF, 0x00, 0x06, 0xF9, 0x17}, data));
    // The adapter reports completion: identifier 40 00 00 00, source, destination.
    auto done = client.ReadMessage([](const Bytes& m) { return m.size() >= 15 && m[14] == 0x40 && m[11] == 0; }, 5000);
    ASSERT_TRUE(done);
    // Removing the timestamp shifts later bytes down by four: the 0x40 tested at index 14 above
    // stands at index 10 here.
    EXPECT_EQ(WithoutTimestamp(*done), (Bytes{0x01, 0xFF, 0x0D, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x40, 0xF9, 0x17}));
    // Read once without polling, because the adapter can report completion only after the ECU has
    // acknowledged the whole message.
    const auto st = sim->J1939EcuState(ecu);
    bool got = false;
    for (const auto& m : st.received)
        if (m.pgn == 0xEF00 && m.source == 0xF9 && m.data == data) got = true;
    EXPECT_TRUE(got);
    // On the bus: RTS from F9 to 17 with 20 bytes in 3 packets.
    const auto log = sim->BusLog(1);
    // Only the adapter's own RTS counts: 0x14 is 20 bytes, and 20 bytes at seven per packet make 3
    // packets.
    bool rts = false;
    for (const auto& r : log)
        if (r.sender == AdapterSim::kAdapterNode && r.frame.id == 0x1CEC17F9 && r.frame.data[0] == 0x10)
            rts = r.frame.Bytes() == Bytes{0x10, 0x14, 0x00, 0x03, 0xFF, 0x00, 0xEF, 0x00};
    EXPECT_TRUE(rts);
}

TEST_F(J1939, EcuReassemblesTheDriversBam) {
    OpenWithEcu();
    sim->J1939EcuClaim(ecu);
    ASSERT_TRUE(sim->WaitForJ1939Claimed(ecu, 3000));
    DriverFrame(0x1CECFFF9, {0x20, 0x0A, 0x00, 0x02, 0xFF, 0xCA, 0xFE, 0x00});
    DriverFrame(0x1CEBFFF9, {0x01, 1, 2, 3, 4, 5, 6, 7});
    // The BAM announced 0x0A = 10 bytes, so only 8, 9 and 10 belong to the message and the ECU
    // must drop the FF filling.
    DriverFrame(0x1CEBFFF9, {0x02, 8, 9, 10, 0xFF, 0xFF, 0xFF, 0xFF});
    bool got = false;
    // A BAM is never acknowledged, so there is no frame to wait for and the received list is
    // polled for up to 2 s.
    for (int i = 0; i < 200 && !got; ++i) {
        for (const auto& m : sim->J1939EcuState(ecu).received)
            if (m.pgn == 0xFECA && m.data == Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}) got = true;
        if (!got) usleep(10000);
    }
    EXPECT_TRUE(got);
}

TEST_F(J1939, ObdPresetBroadcastsDm1) {
    Open();
    Activate(215, 0xFF);
    ecu = sim->AddJ1939Ecu(velko_sim::J1939ObdEcuConfig(1, 0x00));
    // The search starts at position 0 because this preset transmits without a call to
    // J1939EcuClaim, possibly before a log position could be taken.
    auto dm1 = EcuFrame([](const velko_sim::CanFrame& f) { return f.Pgn() == 0xFECA; }, 0, 4000);
    ASSERT_TRUE(dm1);
    EXPECT_EQ(dm1->frame.id, 0x18FECA00u);
}
