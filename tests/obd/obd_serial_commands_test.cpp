// "OBDII" commands on the serial links (J1850 and K-line) against the
// simulator's serial OBD ECUs: DTCs spread over several frames, vehicle
// identification in numbered messages, mode 05, and what has no request on
// these links.
#include <gtest/gtest.h>

#include <algorithm>

#include "obd_session.h"
#include "support/wait_until.h"

namespace {

using namespace velko_test;
using velko_sim::SerialLink;
using velko_sim::SerialObdEcuConfig;

class SerialCommands : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (client >= 0 && client < 128) s.api.disconnect(client);
    }
    void Start(SerialLink link, std::vector<uint16_t> dtcs = {0x0133})
    {
        ASSERT_TRUE(s.api.started);
        SerialObdEcuConfig c;
        c.link = link;
        c.dtcs = std::move(dtcs);
        ecu = s.Sim().AddSerialObdEcu(c);
        client = s.Connect();
        ASSERT_GE(client, 0);
        ASSERT_LT(client, 128);
        auto link = s.FindLink(client, 0, 20000);
        ASSERT_TRUE(link);
        ASSERT_EQ((*link)[1], 0);
    }
    std::optional<Bytes> Ask(uint8_t command, const Bytes& params, const Bytes& prefix, int timeoutMs = 3000)
    {
        EXPECT_EQ(s.Command(client, command, params), 0);
        return s.ReplyStarting(client, prefix, timeoutMs);
    }
    // The K-line initialisations the driver sent: five-baud (04 04) on
    // ISO 9141, fast (04 05) on ISO 14230.
    std::vector<velko_sim::DriverMessage> Inits(SerialLink link)
    {
        const uint8_t kind = link == SerialLink::kIso9141 ? 0x04 : 0x05;
        std::vector<velko_sim::DriverMessage> out;
        for (const auto& m : s.Sim().Messages()) {
            const Bytes d = m.Data();
            if (m.IsMessage(20) && d.size() >= 2 && d[0] == 0x04 && d[1] == kind) out.push_back(m);
        }
        return out;
    }
    // Waits until the driver has sent count initialisations.
    bool WaitForInits(SerialLink link, size_t count, int timeoutMs)
    {
        return WaitUntil([&] { return Inits(link).size() >= count; }, timeoutMs);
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

TEST_F(SerialCommands, AllOxygenSensorTestsAreAskedInTurnPastOneWithoutAnAnswer)
{
    Start(SerialLink::kJ1850Vpw);
    // Tests 1 and 3 answered, test 2 not at all; the others refused.
    s.Sim().SerialObdEcuSetAnswers(ecu, {0x05, 0x01, 0x11, 0, 0, 0, 0}, {{0x45, 0x01, 0x11, 0x20}});
    s.Sim().SerialObdEcuSetAnswers(ecu, {0x05, 0x02, 0x11, 0, 0, 0, 0}, {});
    s.Sim().SerialObdEcuSetAnswers(ecu, {0x05, 0x03, 0x11, 0, 0, 0, 0}, {{0x45, 0x03, 0x11, 0x30}});
    auto reply = Ask(5, {0x11}, {5}, 10000);
    ASSERT_TRUE(reply);
    Bytes expected{5, 11, 0x11, 1, 0, 0x20, 0xFF, 0xFF, 0xFF, 2, 0xFF, 3, 0, 0x30, 0xFF, 0xFF, 0xFF};
    for (uint8_t test = 4; test <= 10; ++test) expected.insert(expected.end(), {test, 0xFF});
    EXPECT_EQ(*reply, expected);
    std::vector<Bytes> asked;
    for (const Bytes& r : s.Sim().SerialObdEcuRequests(ecu)) {
        if (!r.empty() && r[0] == 0x05) asked.push_back(r);
    }
    ASSERT_EQ(asked.size(), 10u);
    for (uint8_t test = 1; test <= 10; ++test) EXPECT_EQ(asked[test - 1][1], test);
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

TEST_F(SerialCommands, AnIdleKLineIsInitialisedAgainOnceItHasBeenSilentForFourSeconds)
{
    Start(SerialLink::kIso9141);
    const size_t before = Inits(SerialLink::kIso9141).size();
    // The ECU ends its session after 5 s of silence; the driver initialises
    // the bus again after 4 s. The wait keeps the 5 s slack of a loaded
    // machine over those 4 s: it tells "initialised again" from "never".
    ASSERT_TRUE(WaitForInits(SerialLink::kIso9141, before + 1, 4000 + 5000));
    const auto again = Inits(SerialLink::kIso9141);
    EXPECT_EQ(again.size(), before + 1);
    // Not before the silence: the last request went out at least 4 s
    // earlier (both times on the adapter's clock; a loaded machine only
    // makes the gap longer).
    uint64_t lastRequest = 0;
    for (const auto& m : s.Sim().Messages()) {
        if (m.IsMessage(1) && m.AdapterProtocol() == 250 && m.timeMs < again.back().timeMs) lastRequest = m.timeMs;
    }
    EXPECT_GE(again.back().timeMs - lastRequest, 3950u);
    auto dtcs = Ask(4, {1}, {4});
    ASSERT_TRUE(dtcs);
    EXPECT_EQ(*dtcs, (Bytes{4, 0, 1, 1, 0x01, 0x33}));
}

// While the K-line bus is being initialised (a five-baud initialisation
// takes seconds), a command waits for it and then goes out.
struct InitCase {
    const char* name;
    SerialLink link;
    uint8_t code;  // of the find-link reply
};

void PrintTo(const InitCase& c, std::ostream* out) { *out << c.name; }

class KLineInit : public SerialCommands, public ::testing::WithParamInterface<InitCase> {
protected:
    // The link found; then the next initialisation, after the ECU's
    // silence, scripted (refused `refuse` times, answered delayMs late) and
    // sent.
    void StartAndInitialiseAgain(int refuse, uint32_t delayMs)
    {
        Start(GetParam().link);
        before = Inits(GetParam().link).size();
        s.Sim().SerialObdEcuScriptInit(ecu, refuse, delayMs);
        ASSERT_TRUE(WaitForInits(GetParam().link, before + 1, 4000 + 5000));
    }
    void ExpectDtcReply(const Bytes& reply)
    {
        auto dtcs = Ask(4, {1}, {4}, 10000);
        ASSERT_TRUE(dtcs);
        ASSERT_EQ(*dtcs, reply);
    }

    size_t before = 0;  // initialisations sent before the scripted one
};

const Bytes kOneDtc{4, 0, 1, 1, 0x01, 0x33};
// Failed, not "no DTCs stored" (04 FF 01 10).
const Bytes kDtcsFailed{4, 0xFF, 1, 0x22};

TEST_P(KLineInit, ACommandDuringAnInitialisationWaitsForItAndIsServed)
{
    ASSERT_NO_FATAL_FAILURE(StartAndInitialiseAgain(0, 2000));
    ExpectDtcReply(kOneDtc);
}

TEST_P(KLineInit, AFailedInitialisationIsTriedAgainAndACommandMeanwhileIsAnsweredAsFailed)
{
    ASSERT_NO_FATAL_FAILURE(StartAndInitialiseAgain(1, 0));
    ExpectDtcReply(kDtcsFailed);
    // Tried again 5 s after the failure, which wakes the ECU.
    ASSERT_TRUE(WaitForInits(GetParam().link, before + 2, 5000 + 5000));
    ExpectDtcReply(kOneDtc);
}

TEST_P(KLineInit, AFindLinkOnALinkWhoseBusFailedSearchesAgain)
{
    ASSERT_NO_FATAL_FAILURE(StartAndInitialiseAgain(1, 0));
    // The engine has seen the failure.
    ASSERT_NO_FATAL_FAILURE(ExpectDtcReply(kDtcsFailed));
    // A new search: the CAN probe first, then the serial links again.
    const size_t bus = s.Sim().BusLog(1).size();
    auto found = s.FindLink(client, 0, 20000);
    ASSERT_TRUE(found);
    EXPECT_EQ((Bytes(found->begin(), found->begin() + 3)), (Bytes{1, 0, GetParam().code}));
    const auto requests = s.BusRequests(bus);
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const ObdSession::BusRequest& r) {
        return r.id == 0x7DF && r.request == Bytes{0x01, 0x00};
    })) << "the ISO 15765 probe of a new search";
    EXPECT_GE(Inits(GetParam().link).size(), before + 2);
    ExpectDtcReply(kOneDtc);
}

INSTANTIATE_TEST_SUITE_P(Links, KLineInit,
                         ::testing::Values(InitCase{"ISO9141", SerialLink::kIso9141, 3},
                                           InitCase{"ISO14230", SerialLink::kIso14230, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
