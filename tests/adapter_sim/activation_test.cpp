// Connection activation: connect responses per the connection table,
// autobaud, scripted refusals, disconnects and the link switch.
#include "sim_fixture.h"

using namespace sim_test;
using velko_sim::ConnectAnswer;

namespace {

class Activation : public SimSession {};

// The adapter's answer to a connect request: bytes 2 and 3 hold the body length, low byte first
// (4), and the body is 02, the adapter protocol, the connection ID and the status.
Bytes Response(uint8_t ap, uint8_t connId, uint8_t status) { return {0x02, 0x00, 0x04, 0x00, 0x02, ap, connId, status}; }

// Picks messages by their first byte alone, so each answer must be read before the next request or
// it would be taken for the later one. A timeout gives an empty optional, which compares unequal
// to any Response.
std::optional<Bytes> NextResponse(RawClient& c, int timeoutMs = 3000) {
    return c.ReadMessage([](const Bytes& b) { return b[0] == 0x02; }, timeoutMs);
}

}  // namespace

// The packet length 00 09 is high byte first and counts the 01 and the 8 response bytes; 0xD7 is
// connection 215.
TEST_F(Activation, StandardConnectIsAcceptedAndRecorded) {
    Open();
    ASSERT_TRUE(client.Send(ConnectPacket(215)));
    // The whole answer packet: 02 02 00 09 01, then the response.
    EXPECT_EQ(client.ReadPacket(3000),
              (Bytes{0x02, 0x02, 0x00, 0x09, 0x01, 0x02, 0x00, 0x04, 0x00, 0x02, 0xFF, 0xD7, 0x00}));
    // The request has the same framing as its answer, with a body of 3 bytes: 02 00 and the
    // connection ID.
    EXPECT_TRUE(sim->WaitForExactMessage({0x02, 0x00, 0x03, 0x00, 0x02, 0x00, 0xD7}, 1000));
    const auto active = sim->ActiveConnections();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].connId, 215);
    EXPECT_EQ(active[0].protocol, 3);
    // The same value as the 0xFF in the response.
    EXPECT_EQ(active[0].adapterProtocol, 255);
    EXPECT_EQ(active[0].baud, 250000u);
}

TEST_F(Activation, RowsOfTheTableAnswerWithTheirAdapterProtocol) {
    struct Case {
        uint8_t connId, ap;
    };
    // Pairs of the requested connection ID and the adapter protocol expected in the answer. They
    // run in one session, so the connections are made while earlier ones may still be active.
    const Case cases[] = {{175, 234}, {224, 241}, {237, 245}, {159, 208}, {146, 176}, {254, 254}, {247, 247},
                          {253, 253}, {16, 16},   {10, 10},   {178, 178}, {212, 212}, {213, 238}};
    Open();
    for (const Case& k : cases) {
        SCOPED_TRACE(int(k.connId));
        ASSERT_TRUE(client.Send(ConnectPacket(k.connId)));
        EXPECT_EQ(NextResponse(client), Response(k.ap, k.connId, 0x00));
        EXPECT_TRUE(sim->WaitForActive(k.connId, 1000));
    }
}

TEST_F(Activation, UnknownConnectionIsRefused) {
    Open();
    ASSERT_TRUE(client.Send(ConnectPacket(7)));
    // A refusal echoes the requested ID, here 7, with adapter protocol 0; the last 7 is the
    // status.
    EXPECT_EQ(NextResponse(client), Response(0x00, 7, 7));
    EXPECT_TRUE(sim->ActiveConnections().empty());
}

TEST_F(Activation, AutobaudAnswersTheBusRate) {
    struct Case {
        uint32_t baud;
        uint8_t status, found;
    };
    // The status tells the rate and found is the connection that becomes active: at 500000 the
    // answer to 201 has status 3, and 216 is active.
    const Case cases[] = {{125000, 1, 214}, {250000, 2, 215}, {500000, 3, 216}, {1000000, 4, 190}, {666666, 5, 181}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.baud);
        // The rate is set before Open(), and the client and simulator are torn down at the end of
        // each round so that the next one starts with its own rate.
        options.busBaud[0] = k.baud;
        Open();
        ASSERT_TRUE(client.Send(ConnectPacket(201)));
        // The answer still carries the requested 201, not the ID of the connection found.
        EXPECT_EQ(NextResponse(client), Response(0xFF, 201, k.status));
        const auto active = sim->ActiveConnections();
        ASSERT_EQ(active.size(), 1u);
        EXPECT_EQ(active[0].connId, k.found);
        client.Close();
        sim.reset();
    }
}

TEST_F(Activation, AutobaudSearchReportsSearchingFirst) {
    options.busBaud[1] = 500000;
    options.autobaudSearchMs = 150;
    Open();
    ASSERT_TRUE(client.Send(ConnectPacket(206)));  // channel 2, second CAN set
    // Status 254 comes first, while the search lasts 150 ms and 206 itself is active. The second
    // answer, status 3 for 500000, also names 206, but 237 then takes its place.
    EXPECT_EQ(NextResponse(client), Response(0xF5, 206, 254));
    EXPECT_TRUE(sim->WaitForActive(206, 1000));
    EXPECT_EQ(NextResponse(client), Response(0xF5, 206, 3));
    EXPECT_TRUE(sim->WaitForActive(237, 1000));
    for (const auto& a : sim->ActiveConnections()) EXPECT_NE(a.connId, 206);
}

TEST_F(Activation, ScriptedAnswers) {
    Open();
    ConnectAnswer refuse;
    refuse.status = 7;
    sim->SetConnectAnswer(216, refuse);
    // Answers a request for 217 with connection ID 5 and status 0; 217 must not become active for
    // it.
    ConnectAnswer five;
    five.connId = 5;
    five.status = 0;
    sim->SetConnectAnswer(217, five);
    ConnectAnswer none;
    none.answer = false;
    sim->SetConnectAnswer(218, none);
    // Only the delay is scripted, so the answer is otherwise the normal acceptance.
    ConnectAnswer late;
    late.delayMs = 300;
    sim->SetConnectAnswer(219, late);

    ASSERT_TRUE(client.Send(ConnectPacket(216)));
    EXPECT_EQ(NextResponse(client), Response(0xFF, 216, 7));
    ASSERT_TRUE(client.Send(ConnectPacket(217)));
    EXPECT_EQ(NextResponse(client), Response(0xF5, 5, 0));
    ASSERT_TRUE(client.Send(ConnectPacket(218)));
    // The short timeout bounds the wait for an answer that must not come.
    EXPECT_FALSE(NextResponse(client, 400));
    // Taken before the send so that the whole delay falls inside the measured span; 280 leaves 20
    // ms of tolerance below the scripted 300.
    const uint64_t sent = NowMs();
    ASSERT_TRUE(client.Send(ConnectPacket(219)));
    EXPECT_EQ(NextResponse(client), Response(0xF5, 219, 0));
    EXPECT_GE(NowMs() - sent, 280u);
    // Only the late one was accepted.
    const auto active = sim->ActiveConnections();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].connId, 219);
}

TEST_F(Activation, DisconnectAndLinkSwitch) {
    Open();
    Activate(215, 0xFF);
    Activate(224, 0xF1);
    // disconnect 02 00 03 00 04 00 FF ends the CAN connection only
    ASSERT_TRUE(client.Send(DriverPacket({Msg(0x02, 0x00, {0x04, 0x00, 0xFF})})));
    // Send returning does not show that the simulator has handled the message, so the test waits
    // for the recording before it looks at the state. The last byte names the adapter protocol
    // 0xFF, not connection 215, which is why 224 with 0xF1 stays.
    ASSERT_TRUE(sim->WaitForExactMessage({0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0xFF}, 2000));
    auto active = sim->ActiveConnections();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].connId, 224);
    // link off, then on
    ASSERT_TRUE(client.Send(Bytes{0x02, 0x02, 0x00, 0x0A, 0x01, 0x00, 0x07, 0x02, 0x00, 0x03, 0x00, 0x03, 0x00, 0x00}));
    // The last byte is the switch: 0 turns the link off, 1 turns it on.
    ASSERT_TRUE(sim->WaitForExactMessage({0x02, 0x00, 0x03, 0x00, 0x03, 0x00, 0x00}, 2000));
    EXPECT_FALSE(sim->LinkOn());
    ASSERT_TRUE(client.Send(Bytes{0x02, 0x02, 0x00, 0x0A, 0x01, 0x00, 0x07, 0x02, 0x00, 0x03, 0x00, 0x03, 0x00, 0x01}));
    ASSERT_TRUE(sim->WaitForExactMessage({0x02, 0x00, 0x03, 0x00, 0x03, 0x00, 0x01}, 2000));
    EXPECT_TRUE(sim->LinkOn());
}

TEST_F(Activation, ResetEndsEveryConnection) {
    Open();
    Activate(215, 0xFF);
    ASSERT_TRUE(client.Send(kReset));
    // Reading the reply first makes sure the reset has been handled before the connections are
    // checked.
    EXPECT_EQ(client.ReadPacket(3000), kResetOk);
    EXPECT_TRUE(sim->ActiveConnections().empty());
}
