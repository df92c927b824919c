// The OBD-II ECU on ISO 15765: functional and physical requests on 11-bit and
// 29-bit identifiers, single and segmented answers the adapter reassembles,
// negative answers with "response pending", and segmented requests the
// adapter carries out.
#include "sim_fixture.h"

using namespace sim_test;
using velko_sim::ObdAnswer;
using velko_sim::ObdEcuConfig;

namespace {

class Obd : public SimSession {
protected:
    int ecu = 0;
    void OpenWithEcu(bool extended) {
        Open();
        Activate(224, 0xF1);  // ISO15765, 250000, channel 1
        ObdEcuConfig c;
        c.channel = 1;
        c.extended = extended;
        ecu = sim->AddObdEcu(c);
    }
    // An ISO 15765 request as the driver sends it: IDs, type, identifier
    // little-endian, extended address, request bytes.
    void Request(uint32_t id, bool extended, const Bytes& request) {
        Bytes d{0x01, 0x7E, 0x00, static_cast<uint8_t>(extended ? 1 : 0)};
        for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(id >> (8 * i)));
        d.push_back(0xFF);
        SendVehicle(0xF1, Concat(d, request));
    }
    // The next ISO 15765 message with indication byte indication.
    std::optional<Bytes> NextIso(uint8_t indication, int timeoutMs = 3000) {
        return client.ReadMessage([&](const Bytes& m) { return m[0] == 0x01 && m.size() >= 18 && m[11] == indication; },
                                  timeoutMs);
    }
    // An ISO 15765 message from the adapter, with a zero timestamp.
    static Bytes Answer(const Bytes& id, const Bytes& data, uint8_t type = 0, uint8_t indication = 0) {
        Bytes head{0x01, 0xF1, static_cast<uint8_t>(14 + data.size()), 0x00, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, indication, type};
        return Concat(Concat(Concat(head, id), {0x00}), data);
    }
};

const Bytes kId7E8{0xE8, 0x07, 0x00, 0x00};

}  // namespace

TEST_F(Obd, FunctionalRequestGetsASingleFrameAnswer) {
    OpenWithEcu(false);
    Request(0x7DF, false, {0x01, 0x00});
    auto m = NextIso(0);
    ASSERT_TRUE(m);
    // PIDs 01 05 0C 0D 11 1C and the next group (2F): 88 18 80 11.
    EXPECT_EQ(WithoutTimestamp(*m), WithoutTimestamp(Answer(kId7E8, {0x41, 0x00, 0x88, 0x18, 0x80, 0x11})));
    EXPECT_EQ(sim->ObdEcuRequests(ecu), (std::vector<Bytes>{{0x01, 0x00}}));
    // On the bus: the adapter's single frame 02 01 00, padded.
    const auto log = sim->BusLog(1);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].frame.id, 0x7DFu);
    EXPECT_EQ(log[0].frame.Bytes(), (Bytes{0x02, 0x01, 0x00, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}));
}

TEST_F(Obd, SegmentedAnswerIsAnnouncedThenHandedUpWhole) {
    OpenWithEcu(false);
    Request(0x7E0, false, {0x09, 0x02});
    auto first = NextIso(2);
    ASSERT_TRUE(first);
    EXPECT_EQ(WithoutTimestamp(*first), WithoutTimestamp(Answer(kId7E8, {}, 0, 2)));
    auto whole = NextIso(0);
    ASSERT_TRUE(whole);
    const std::string vin = "1VELKOSIM00000001";
    EXPECT_EQ(WithoutTimestamp(*whole),
              WithoutTimestamp(Answer(kId7E8, Concat({0x49, 0x02, 0x01}, Bytes(vin.begin(), vin.end())))));
    // The adapter's flow control went to 0x7E0: 30 00 00.
    bool flow = false;
    for (const auto& r : sim->BusLog(1))
        if (r.frame.id == 0x7E0 && r.frame.data[0] == 0x30) flow = r.frame.data[1] == 0 && r.frame.data[2] == 0;
    EXPECT_TRUE(flow);
}

TEST_F(Obd, TwentyNineBitIdentifiers) {
    OpenWithEcu(true);
    Request(0x18DB33F1, true, {0x01, 0x0C});
    auto m = NextIso(0);
    ASSERT_TRUE(m);
    EXPECT_EQ(WithoutTimestamp(*m), WithoutTimestamp(Answer({0x10, 0xF1, 0xDA, 0x18}, {0x41, 0x0C, 0x1A, 0xF8}, 1)));
}

TEST_F(Obd, NegativeAnswersAndResponsePending) {
    OpenWithEcu(false);
    // An unknown service, physical: 7F 3E 11; functional: no answer.
    Request(0x7E0, false, {0x3E});
    auto m = NextIso(0);
    ASSERT_TRUE(m);
    EXPECT_EQ(Bytes(m->begin() + 18, m->end()), (Bytes{0x7F, 0x3E, 0x11}));
    Request(0x7DF, false, {0x3E});
    EXPECT_FALSE(NextIso(0, 300));
    // Scripted: two "response pending" answers 100 ms apart, then the answer.
    ObdAnswer late;
    late.bytes = {0x62, 0xF1, 0x90, 0x41};
    late.pendingCount = 2;
    sim->ObdEcuSetAnswer(ecu, {0x22, 0xF1, 0x90}, late);
    const uint64_t start = NowMs();
    Request(0x7E0, false, {0x22, 0xF1, 0x90});
    for (const Bytes& expected : {Bytes{0x7F, 0x22, 0x78}, Bytes{0x7F, 0x22, 0x78}, Bytes{0x62, 0xF1, 0x90, 0x41}}) {
        auto a = NextIso(0);
        ASSERT_TRUE(a);
        EXPECT_EQ(Bytes(a->begin() + 18, a->end()), expected);
    }
    EXPECT_GE(NowMs() - start, 190u);
}

TEST_F(Obd, AnEcuSetToAnswerLateSaysResponsePendingBeforeEveryBuiltInAnswer) {
    OpenWithEcu(false);
    sim->ObdEcuSetPending(ecu, 1, 150);
    for (const Bytes& request : {Bytes{0x03}, Bytes{0x01, 0x0D}}) {
        Request(0x7DF, false, request);
        auto pending = NextIso(0);
        ASSERT_TRUE(pending);
        EXPECT_EQ(Bytes(pending->begin() + 18, pending->end()), (Bytes{0x7F, request[0], 0x78}));
        auto answer = NextIso(0);
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)[18], request[0] + 0x40);
    }
}

TEST_F(Obd, SegmentedRequestIsCarriedOutAndReported) {
    OpenWithEcu(false);
    const Bytes request{0x2E, 0xF1, 0x90, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    Request(0x7E0, false, request);
    // Transfer complete: indication 1 with the request's identifier.
    auto done = NextIso(1);
    ASSERT_TRUE(done);
    EXPECT_EQ(WithoutTimestamp(*done), WithoutTimestamp(Answer({0xE0, 0x07, 0x00, 0x00}, {}, 0, 1)));
    EXPECT_EQ(sim->ObdEcuRequests(ecu), (std::vector<Bytes>{request}));
}

TEST_F(Obd, FiltersAndFlowControlsSetByTheDriverApply) {
    OpenWithEcu(false);
    // Flow control for answers on 7E8: block size 1, 5 ms, sent on 7E0.
    Bytes fc{0x22, 0x00, 0x00, 0x00, 0x00, 0x07, 0xE8, 0x00, 0x00, 0x00, 0x07, 0xE0, 0x00, 0x01, 0x05, 0xFF, 0xFF};
    ASSERT_TRUE(client.Send(DriverPacket({Msg(0x14, 0xF1, fc)})));
    ASSERT_TRUE(client.ReadMessage([](const Bytes& m) { return m[0] == 0x14; }, 3000));
    Request(0x7E0, false, {0x09, 0x02});
    ASSERT_TRUE(NextIso(0));
    int flows = 0;
    for (const auto& r : sim->BusLog(1))
        if (r.frame.id == 0x7E0 && r.frame.data[0] == 0x30 && r.frame.data[1] == 1 && r.frame.data[2] == 5) ++flows;
    EXPECT_EQ(flows, 2);  // 20 bytes: after the first frame and after the first consecutive frame
    // A filter that passes only 7E9: the answers of 7E8 are not handed up.
    Bytes filter{0x09, 0x00, 0x00, 0x00, 0x00, 0x07, 0xFF, 0x00, 0x00, 0x00, 0x07, 0xE9, 0x00};
    ASSERT_TRUE(client.Send(DriverPacket({Msg(0x14, 0xF1, filter)})));
    ASSERT_TRUE(client.ReadMessage([](const Bytes& m) { return m[0] == 0x14; }, 3000));
    Request(0x7DF, false, {0x01, 0x00});
    EXPECT_FALSE(NextIso(0, 400));
}
