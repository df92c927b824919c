// "OBDII" commands on the serial links (J1850 and K-line) against the
// simulator's serial OBD ECUs: DTCs spread over several frames, vehicle
// identification in numbered messages, mode 05, and what has no request on
// these links.
#include <gtest/gtest.h>

#include "obd_session.h"

namespace {

using namespace velko_test;
using velko_sim::SerialLink;
using velko_sim::SerialObdEcuConfig;

// Sends numbered commands from an OBDII client to simulated serial ECUs and compares the reply
// payloads byte for byte. A test calls Start first: it adds the ECU, connects the client and runs
// the link search, and Ask then sends one command and waits for a reply with the given prefix. The
// tests share the session, the client number and the simulator's number for the ECU through the
// fixture. A second ECU has to be added before Start, because the search runs inside it.
class SerialCommands : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The number is still -1 when Start failed before connecting, and Start treats 128 and
        // above as a failure too, so neither reaches disconnect.
        if (client >= 0 && client < 128) s.api.disconnect(client);
    }
    void Start(SerialLink link, std::vector<uint16_t> dtcs = {0x0133})
    {
        ASSERT_TRUE(s.api.started);
        SerialObdEcuConfig c;
        c.link = link;
        c.dtcs = std::move(dtcs);
        // The ECU has to be on its link before FindLink below, which searches for it.
        ecu = s.Sim().AddSerialObdEcu(c);
        client = s.Connect();
        ASSERT_GE(client, 0);
        ASSERT_LT(client, 128);
        auto link = s.FindLink(client, 0, 20000);
        ASSERT_TRUE(link);
        // Byte 0 repeats the command number 1, so byte 1 is the first that tells how the search
        // went.
        ASSERT_EQ((*link)[1], 0);
    }
    std::optional<Bytes> Ask(uint8_t command, const Bytes& params, const Bytes& prefix, int timeoutMs = 3000)
    {
        EXPECT_EQ(s.Command(client, command, params), 0);
        // Replies with another prefix are read and dropped on the way, so commands have to be
        // asked in the order their replies are wanted.
        return s.ReplyStarting(client, prefix, timeoutMs);
    }

    ObdSession s;
    short client = -1;
    int ecu = 0;
};

TEST_F(SerialCommands, DtcsOfTwoFramesEndAtThePaddingPair)
{
    // A K-line answer holds three codes. The fourth, 0x0300, comes in a second frame whose other
    // two pairs are zero padding and must not be counted.
    Start(SerialLink::kIso9141, {0x0133, 0x0420, 0x0171, 0x0300});
    auto reply = Ask(4, {1}, {4});
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Bytes{4, 0, 1, 4, 0x01, 0x33, 0x04, 0x20, 0x01, 0x71, 0x03, 0x00}));
    // The request went functional: 68 6A F1 03.
    bool functional = false;
    for (const auto& m : s.Sim().Messages()) {
        const Bytes d = m.Data();
        // The size test comes first so that d[9], the service byte, can be read.
        if (m.IsMessage(1) && m.AdapterProtocol() == 250 && d.size() >= 10 && d[9] == 0x03) {
            functional = d[3] == 3 && d[6] == 0x68 && d[7] == 0x6A && d[8] == 0xF1;
            // Start accepts client numbers below 128, so this request did not go out under the
            // test's own client.
            EXPECT_GE(d[1], 128) << "client ID";
        }
    }
    EXPECT_TRUE(functional);
}

TEST_F(SerialCommands, TwoEcusOnTheKLineAreBothServersAndBothListTheirDtcs)
{
    SerialObdEcuConfig second;
    second.link = SerialLink::kIso14230;
    second.address = 0x18;
    second.pids = {{0x0D, {0x20}}};
    second.dtcs = {0x0300, 0x0301, 0x0302, 0x0303};
    s.Sim().AddSerialObdEcu(second);
    Start(SerialLink::kIso14230, {0x0133});
    auto servers = Ask(10, {1}, {10});
    ASSERT_TRUE(servers);
    EXPECT_EQ(*servers, (Bytes{10, 1, 0, 2, 0x18, 0x10}));
    auto reply = Ask(4, {1}, {4});
    ASSERT_TRUE(reply);
    // Four leading bytes, then two for each code: one code from the first ECU and four from the
    // second make 10.
    ASSERT_EQ(reply->size(), 4u + 10u);
    EXPECT_EQ((*reply)[3], 5);
}

TEST_F(SerialCommands, VehicleIdentificationIsAskedByItsCountThenGatheredFromNumberedMessages)
{
    Start(SerialLink::kJ1850Vpw);
    auto vin = Ask(9, {0x02}, {9, 0x02});
    ASSERT_TRUE(vin);
    const std::string text = "1VELKOSIM00000001";
    // Seventeen characters in messages of four bytes take five messages, or 20 bytes; the three
    // spare ones lead as zeros after the status byte.
    Bytes expected{9, 0x02, 0, 0, 0, 0};
    expected.insert(expected.end(), text.begin(), text.end());
    EXPECT_EQ(*vin, expected);
    const auto requests = s.Sim().SerialObdEcuRequests(ecu);
    ASSERT_GE(requests.size(), 2u);
    // Item 0x01 asks how many messages item 0x02 has, so it must come directly before it.
    EXPECT_EQ(requests[requests.size() - 2], (Bytes{0x09, 0x01}));
    EXPECT_EQ(requests.back(), (Bytes{0x09, 0x02}));
}

TEST_F(SerialCommands, MessageNumbersOutsideOneToAHundredAreIgnored)
{
    Start(SerialLink::kJ1850Pwm);
    s.Sim().SerialObdEcuSetAnswers(ecu, {0x09, 0x04}, {{0x49, 0x04, 0x00, 'X', 'X', 'X', 'X'},
                                                       {0x49, 0x04, 0xC8, 'Y', 'Y', 'Y', 'Y'},
                                                       {0x49, 0x04, 0x01, 'C', 'A', 'L', '1'},
                                                       {0x49, 0x04, 0x02, 'C', 'A', 'L', '2'}});
    // Item 0x03 gives the message count for item 0x04. The answers numbered 0x00 and 0xC8 (200)
    // must not use up this count of two.
    s.Sim().SerialObdEcuSetAnswers(ecu, {0x09, 0x03}, {{0x49, 0x03, 0x02}});
    auto cal = Ask(9, {0x04}, {9, 0x04});
    ASSERT_TRUE(cal);
    EXPECT_EQ(*cal, (Bytes{9, 0x04, 0, 'C', 'A', 'L', '1', 'C', 'A', 'L', '2'}));
}

TEST_F(SerialCommands, AnOxygenSensorTestIsAskedAndReplied)
{
    Start(SerialLink::kIso14230);
    // The request is cut to the 7 bytes a K-line request carries.
    s.Sim().SerialObdEcuSetAnswers(ecu, {0x05, 0x03, 0x11, 0, 0, 0, 0}, {{0x45, 0x03, 0x11, 0x20}});
    // The client names 0x11 before 0x03, while the request prepared above carries them the other
    // way round.
    auto reply = Ask(5, {0x11, 0x03}, {5});
    ASSERT_TRUE(reply);
    // Value byte, then 0xFF for the bytes the answer lacks.
    EXPECT_EQ(*reply, (Bytes{5, 1, 0x11, 0x03, 0, 0x20, 0xFF, 0xFF, 0xFF}));
}

TEST_F(SerialCommands, PermanentDtcsHaveNoRequestHereAndAreAnsweredEmptySoLaterCommandsRun)
{
    Start(SerialLink::kIso9141);
    auto permanent = Ask(4, {4}, {4});
    ASSERT_TRUE(permanent);
    // Byte 1 is 0xFF where a successful DTC reply has 0, and no codes follow.
    EXPECT_EQ(*permanent, (Bytes{4, 0xFF, 4, 0x10}));
    auto cleared = Ask(6, {}, {6});
    ASSERT_TRUE(cleared);
    EXPECT_EQ(*cleared, (Bytes{6, 0}));
}

TEST_F(SerialCommands, AnIdleKLineIsInitialisedAgainBeforeTheEcuEndsItsSession)
{
    Start(SerialLink::kIso9141);
    auto inits = [&] {
        size_t n = 0;
        for (const Bytes& raw : s.RawCommands()) n += raw.size() >= 2 && raw[0] == 0x04 && raw[1] == 0x04 ? 1 : 0;
        return n;
    };
    // The link search has already initialised the line, so only the difference counts.
    const size_t before = inits();
    // The ECU ends its session after 5 s of silence.
    std::this_thread::sleep_for(std::chrono::milliseconds(4800));
    // The pause ends 200 ms before the ECU's limit, and exactly one more initialisation must have
    // gone out by then.
    EXPECT_EQ(inits(), before + 1);
    auto dtcs = Ask(4, {1}, {4});
    ASSERT_TRUE(dtcs);
    EXPECT_EQ(*dtcs, (Bytes{4, 0, 1, 1, 0x01, 0x33}));
}

}  // namespace
