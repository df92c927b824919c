// The OBD-II ECUs on the serial links: what the adapter hands up for their
// answers (four header bytes after a count), functional and physical
// addressing, answers of several frames, and the K-line initialisations
// with the key bytes of the link's ECU, its refusal, and scripted
// refusals and delays.
#include <chrono>

#include "sim_fixture.h"

using namespace sim_test;
using velko_sim::SerialLink;
using velko_sim::SerialObdEcuConfig;

namespace {

class SerialObd : public SimSession {
protected:
    int ecu = 0;
    void OpenWithEcu(SerialObdEcuConfig c) {
        Open();
        Activate(250, 250);  // ISO9141
        ecu = sim->AddSerialObdEcu(c);
    }
    // A request as the driver sends it: IDs, header length 3, count, header
    // (format, target, tester), request.
    void Request(uint8_t target, const Bytes& request) {
        Bytes d{0x01, 0x7E, 0x00, 0x03, 0x00, static_cast<uint8_t>(request.size()), 0x68, target, 0xF1};
        SendVehicle(250, Concat(d, request));
    }
    // The next answer of an ECU (IDs FF FF FF), its bytes after the timestamp.
    std::optional<Bytes> NextAnswer() {
        auto m = client.ReadMessage([](const Bytes& b) { return b[0] == 0x01 && b.size() > 7 && b[4] == 0xFF; }, 3000);
        if (!m) return std::nullopt;
        return Bytes(m->begin() + 11, m->end());
    }
    std::optional<Bytes> Init(const Bytes& command) {
        if (!client.Send(DriverPacket({Msg(0x14, 0x00, command)}))) return std::nullopt;
        auto r = client.ReadMessage([](const Bytes& m) { return m[0] == 0x14; }, 3000);
        if (!r) return std::nullopt;
        return Bytes(r->begin() + 4, r->end());
    }
};

}  // namespace

TEST_F(SerialObd, AFunctionalRequestIsAnsweredWithTheHeaderOfTheAnswer) {
    OpenWithEcu(SerialObdEcuConfig{});
    Request(0x6A, {0x01, 0x0D});
    auto a = NextAnswer();
    ASSERT_TRUE(a);
    // 4 header bytes, 3 bytes after them: 48 6B 10 03, then 41 0D 32.
    EXPECT_EQ(*a, (Bytes{0x04, 0x00, 0x03, 0x48, 0x6B, 0x10, 0x03, 0x41, 0x0D, 0x32}));
    EXPECT_EQ(sim->SerialObdEcuRequests(ecu), (std::vector<Bytes>{{0x01, 0x0D}}));
}

TEST_F(SerialObd, APhysicalRequestForAnotherAddressIsNotAnswered) {
    OpenWithEcu(SerialObdEcuConfig{});
    Request(0x22, {0x01, 0x0D});
    Request(0x10, {0x03});
    auto a = NextAnswer();
    ASSERT_TRUE(a);
    // The DTC answer: one code, padded with 00 00.
    EXPECT_EQ(*a, (Bytes{0x04, 0x00, 0x07, 0x48, 0x6B, 0x10, 0x07, 0x43, 0x01, 0x33, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(sim->SerialObdEcuRequests(ecu), (std::vector<Bytes>{{0x03}}));
}

TEST_F(SerialObd, TheVinComesInFiveNumberedMessages) {
    OpenWithEcu(SerialObdEcuConfig{});
    Request(0x6A, {0x09, 0x02});
    for (uint8_t n = 1; n <= 5; ++n) {
        auto a = NextAnswer();
        ASSERT_TRUE(a) << int(n);
        ASSERT_EQ(a->size(), 14u);
        EXPECT_EQ((*a)[7], 0x49);
        EXPECT_EQ((*a)[9], n);
    }
}

TEST_F(SerialObd, TheFiveBaudInitialisationGivesTheEcusKeyBytesOrFails) {
    SerialObdEcuConfig c;
    c.keyBytes[0] = c.keyBytes[1] = 0x94;
    OpenWithEcu(c);
    auto r = Init({0x04, 0x04, 0x00, 0x00, 0x00, 0x01, 0x33});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Bytes{0x04, 0x04, 0x00, 0x00, 0x00, 0x02, 0x94, 0x94}));
}

TEST_F(SerialObd, AnEcuThatRefusesItsInitialisationGetsNoKeyBytes) {
    SerialObdEcuConfig c;
    c.link = SerialLink::kIso14230;
    c.initialise = false;
    OpenWithEcu(c);
    auto r = Init({0x04, 0x05, 0xC1, 0x33, 0xF1, 0x81});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Bytes{0x04, 0x05}));
}

TEST_F(SerialObd, AScriptedInitialisationFailsTheGivenTimesAndThenWakesTheEcuAsLateAsScripted) {
    SerialObdEcuConfig c;
    c.link = SerialLink::kIso14230;
    OpenWithEcu(c);
    // Scripted once: the first initialisation is refused, the next wakes
    // the ECU, each answered late.
    sim->SerialObdEcuScriptInit(ecu, 1, 400);
    const Bytes fast{0x04, 0x05, 0xC1, 0x33, 0xF1, 0x81};
    auto start = std::chrono::steady_clock::now();
    auto refused = Init(fast);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, (Bytes{0x04, 0x05}));
    // Late, not at once (the simulator's clock counts whole milliseconds).
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(350)) << "the refusal";
    start = std::chrono::steady_clock::now();
    auto woken = Init(fast);
    ASSERT_TRUE(woken);
    // The key bytes C1 EF 8F after the ECU's header 83 F1 10, and its sum.
    EXPECT_EQ(*woken, (Bytes{0x04, 0x05, 0x83, 0xF1, 0x10, 0xC1, 0xEF, 0x8F, 0xC3}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(350)) << "the wake-up";
}
