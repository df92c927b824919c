// The "OBDII" link search against the simulator's OBD ECUs: ISO 15765 with
// 11- and 29-bit identifiers, OBD and WWH-OBD, one and several ECUs, the
// J1850 and K-line links, a search that finds nothing and a second search.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "obd_session.h"
#include "support/wait_until.h"

namespace {

using namespace velko_test;
using velko_sim::ObdEcuConfig;
using velko_sim::SerialLink;
using velko_sim::SerialObdEcuConfig;

class LinkSearch : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(s.api.started);
        client = s.Connect();
        ASSERT_GE(client, 0);
        ASSERT_LT(client, 128);
    }
    void TearDown() override
    {
        if (client >= 0 && client < 128) s.api.disconnect(client);
    }
    int AddEcu(bool extended, uint8_t indexOrAddress, std::map<uint8_t, Bytes> pids = {})
    {
        ObdEcuConfig c;
        c.extended = extended;
        c.index = indexOrAddress;
        c.address = indexOrAddress;
        c.pids = std::move(pids);
        return s.Sim().AddObdEcu(c);
    }
    // The driver does not wait for the adapter to take every set-up command
    // before it answers the client, so the simulator may log one a little
    // after the reply: wait for it, up to a bound.
    bool SentRaw(const Bytes& command)
    {
        return WaitUntil(
            [&] {
                const auto raw = s.RawCommands();
                return std::find(raw.begin(), raw.end(), command) != raw.end();
            },
            3000);
    }

    ObdSession s;
    short client = -1;
};

uint8_t ObdPidLength(uint8_t pid)
{
    static const uint8_t kFirst[0x20] = {4, 4, 2, 2, 1, 1, 2, 2, 2, 2, 1, 1, 2, 1, 1, 1,
                                         2, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 2};
    return pid < 0x20 ? kFirst[pid] : 1;
}

// The bitmap of PIDs 01 05 0C 0D 11 1C and the next group of the default ECU.
const Bytes kDefaultBitmap{0x88, 0x18, 0x80, 0x11};

TEST_F(LinkSearch, OneElevenBitEcuIsFoundInTheFirstStep)
{
    AddEcu(false, 0);
    auto reply = s.FindLink(client);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Bytes{1, 0, 5, 0x88, 0x18, 0x80, 0x11}));
    // Flow control for the ECU (answers on 7E8, requests on 7E0) and the
    // filter that passes only its answers.
    EXPECT_TRUE(SentRaw({0x22, 0x00, 0x00, 0x00, 0x00, 0x07, 0xE8, 0xFF, 0x00, 0x00, 0x07, 0xE0, 0xFF, 0x00, 0x00,
                         0xFF, 0xFF}));
    EXPECT_TRUE(SentRaw({0x09, 0x00, 0x00, 0x00, 0x00, 0x07, 0xFF, 0xFF, 0x00, 0x00, 0x07, 0xE8, 0xFF}));
    // Server query: one server, 0xE8.
    ASSERT_EQ(s.Command(client, 10, {1}), 0);
    auto servers = s.ReplyStarting(client, {10});
    ASSERT_TRUE(servers);
    EXPECT_EQ(*servers, (Bytes{10, 1, 0, 1, 0xE8}));
}

TEST_F(LinkSearch, ATwentyNineBitPrimaryGetsItsPhysicalIdentifierAndTheAlternativeTesterRecord)
{
    AddEcu(true, 0x10);
    auto reply = s.FindLink(client);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Bytes{1, 0, 5, 0x88, 0x18, 0x80, 0x11}));
    // Records for 18DAF110 (sent to 18DA10F1) and for the alternative tester
    // address (18DAF910, sent to 18DA10F9).
    EXPECT_TRUE(SentRaw({0x22, 0x00, 0x01, 0x18, 0xDA, 0xF1, 0x10, 0xFF, 0x18, 0xDA, 0x10, 0xF1, 0xFF, 0x00, 0x00,
                         0xFF, 0xFF, 0x01, 0x18, 0xDA, 0xF9, 0x10, 0xFF, 0x18, 0xDA, 0x10, 0xF9, 0xFF, 0x00, 0x00,
                         0xFF, 0xFF}));
    EXPECT_TRUE(SentRaw({0x09, 0x00, 0x01, 0x1F, 0xFE, 0xF0, 0xFF, 0xFF, 0x18, 0xDA, 0xFF, 0x10, 0xFF}));
    ASSERT_EQ(s.Command(client, 10, {2}), 0);
    auto servers = s.ReplyStarting(client, {10});
    ASSERT_TRUE(servers);
    EXPECT_EQ(*servers, (Bytes{10, 2, 0, 1, 0x18, 0xDA, 0xF1, 0x10}));
    // A physical request (service 0x13) goes to 18DA10F1.
    ASSERT_EQ(s.Command(client, 4, {2}), 0);
    auto request = s.Sim().WaitForBusFrame(
        1, [](const velko_sim::BusRecord& r) { return r.frame.extended && r.frame.data[1] == 0x13; }, 3000);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->frame.id, 0x18DA10F1u);
}

TEST_F(LinkSearch, OfTwoEcusTheOneWithMoreSupportedPidsIsPrimaryAndThePidGroupsAreCollected)
{
    // 12 and 20 supported PIDs in group 0x00.
    std::map<uint8_t, Bytes> few, many;
    for (uint8_t pid = 1; pid <= 12; ++pid) few[pid] = Bytes(ObdPidLength(pid), 1);
    for (uint8_t pid = 1; pid <= 20; ++pid) many[pid] = Bytes(ObdPidLength(pid), 2);
    AddEcu(false, 0, few);
    AddEcu(false, 1, many);
    auto reply = s.FindLink(client);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Bytes{1, 0, 5, 0xFF, 0xFF, 0xF0, 0x00}));
    // Flow control for both, one-ECU filters for both (the first clears).
    EXPECT_TRUE(SentRaw({0x09, 0x00, 0x00, 0x00, 0x00, 0x07, 0xFF, 0xFF, 0x00, 0x00, 0x07, 0xE8, 0xFF}));
    EXPECT_TRUE(SentRaw({0x09, 0x00, 0x00, 0x00, 0x00, 0x07, 0xFF, 0xFF, 0x00, 0x00, 0x07, 0xE9, 0xFF}));
    // The collection asked every PID group and the info types of both.
    const Bytes groups{0x01, 0x00, 0x20, 0x40, 0x60, 0x80, 0xA0};
    const auto first = s.Sim().ObdEcuRequests(1);
    EXPECT_EQ(std::count(first.begin(), first.end(), groups), 1);
    const auto second = s.Sim().ObdEcuRequests(2);
    EXPECT_NE(std::find(second.begin(), second.end(), Bytes{0x09, 0x00}), second.end());
    ASSERT_EQ(s.Command(client, 10, {1}), 0);
    auto servers = s.ReplyStarting(client, {10});
    ASSERT_TRUE(servers);
    EXPECT_EQ(*servers, (Bytes{10, 1, 0, 2, 0xE8, 0xE9}));
}

TEST_F(LinkSearch, AWwhObdVehicleIsFoundByTheUdsProbe)
{
    ObdEcuConfig c;
    c.answersObd = false;
    c.answersWwh = true;
    s.Sim().AddObdEcu(c);
    auto reply = s.FindLink(client);
    ASSERT_TRUE(reply);
    // Link code 6 and the ECU's F810 data.
    EXPECT_EQ(*reply, (Bytes{1, 0, 6, 0x01, 0x01}));
    // Current data then goes out as 22 F4 xx.
    ASSERT_EQ(s.Command(client, 2, {1, 0, 1, 0x0C}), 0);
    auto answer = s.ReplyStarting(client, {2, 1, 1, 0x0C});
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (Bytes{2, 1, 1, 0x0C, 0, 0, 0, 0x1A, 0xF8}));
}

TEST_F(LinkSearch, ACanOnlySearchWithoutAnEcuAnswersNoneFoundAndProbesNoOtherLink)
{
    auto reply = s.FindLink(client, 0xFF);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Bytes{1, 0xFF, 0}));
    for (const auto& active : s.Sim().ActiveConnections()) {
        EXPECT_TRUE(active.connId == 16 || active.connId == 225) << int(active.connId);
    }
}

TEST_F(LinkSearch, AFindLinkWhileTheLinkIsUpIsAnsweredAtOnce)
{
    AddEcu(false, 0);
    ASSERT_TRUE(s.FindLink(client));
    const size_t before = s.Sim().ObdEcuRequests(1).size();
    auto again = s.FindLink(client, 0xFF, 1000);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (Bytes{1, 0, 5, 0x88, 0x18, 0x80, 0x11}));
    EXPECT_EQ(s.Sim().ObdEcuRequests(1).size(), before);
}

TEST_F(LinkSearch, ASecondSearchAfterAFailedOneFindsTheEcuThatCameLater)
{
    // Every link probed, nothing found; the K-line and J1850 devices are
    // given back.
    auto none = s.FindLink(client, 0, 20000);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, (Bytes{1, 0xFF, 0}));
    // Every protocol the search counted on the link is counted off again:
    // only the OBDII client's own connection stays.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const auto& active : s.Sim().ActiveConnections()) {
        EXPECT_EQ(active.connId, 16) << int(active.connId);
    }
    AddEcu(false, 0);
    auto found = s.FindLink(client, 0, 20000);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (Bytes{1, 0, 5, 0x88, 0x18, 0x80, 0x11}));
    ASSERT_EQ(s.Command(client, 2, {1, 0, 1, 0x0D}), 0);
    auto speed = s.ReplyStarting(client, {2, 1, 1, 0x0D});
    ASSERT_TRUE(speed);
    EXPECT_EQ(*speed, (Bytes{2, 1, 1, 0x0D, 0, 0, 0, 0, 0x32}));
}

// A search that finds nothing probes ISO 15765 in four steps, each with its
// request, and a later search after it does the same.
struct RepeatCase {
    const char* name;
    uint8_t scope;
};

void PrintTo(const RepeatCase& c, std::ostream* out) { *out << c.name; }

class RepeatedSearch : public LinkSearch, public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(RepeatedSearch, ASearchAfterAFailedOneProbesAsTheFirstAndFindsTheEcuThatCameLater)
{
    const uint8_t scope = GetParam().scope;
    std::vector<std::vector<ObdSession::BusRequest>> probes;
    for (int search = 0; search < 2; ++search) {
        const size_t from = s.Sim().BusLog(1).size();
        auto none = s.FindLink(client, scope, 30000);
        ASSERT_TRUE(none) << search;
        EXPECT_EQ(*none, (Bytes{1, 0xFF, 0})) << search;
        probes.push_back(s.BusRequests(from));
    }
    const std::vector<std::pair<uint32_t, Bytes>> steps{
        {0x7DF, {0x01, 0x00}}, {0x18DB33F1, {0x01, 0x00}}, {0x7DF, {0x22, 0xF8, 0x10}}, {0x18DB33F1, {0x22, 0xF8, 0x10}}};
    for (size_t search = 0; search < probes.size(); ++search) {
        const auto& probe = probes[search];
        ASSERT_EQ(probe.size(), steps.size()) << "search " << search;
        for (size_t i = 0; i < steps.size(); ++i) {
            EXPECT_EQ(probe[i].id, steps[i].first) << "search " << search << " step " << i;
            EXPECT_EQ(probe[i].request, steps[i].second) << "search " << search << " step " << i;
            // Each step waits 175 ms for an answer before the next: a gap
            // well above none, with 25 ms for the two requests' own
            // latencies on a loaded machine.
            if (i > 0) {
                EXPECT_GE(probe[i].timeMs - probe[i - 1].timeMs, 150u) << "search " << search << " step " << i;
            }
        }
    }
    AddEcu(false, 0);
    auto found = s.FindLink(client, scope, 30000);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (Bytes{1, 0, 5, 0x88, 0x18, 0x80, 0x11}));
}

INSTANTIATE_TEST_SUITE_P(Scopes, RepeatedSearch,
                         ::testing::Values(RepeatCase{"CanOnly", 0xFF}, RepeatCase{"EveryLink", 0x00}),
                         [](const auto& info) { return std::string(info.param.name); });

// One ECU on each serial link: the link code of the reply.
struct SerialCase {
    const char* name;
    SerialLink link;
    uint8_t keyByte;
    uint8_t code;
};

void PrintTo(const SerialCase& c, std::ostream* out) { *out << c.name; }

class SerialLinkSearch : public LinkSearch, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(SerialLinkSearch, TheEcuOfTheLinkIsFound)
{
    SerialObdEcuConfig c;
    c.link = GetParam().link;
    c.keyBytes[0] = c.keyBytes[1] = GetParam().keyByte;
    c.address = 0x10;
    s.Sim().AddSerialObdEcu(c);
    auto reply = s.FindLink(client, 0, 20000);
    ASSERT_TRUE(reply);
    // The default serial ECU: PIDs 01 05 0C 0D: 88 18 00 00.
    EXPECT_EQ(*reply, (Bytes{1, 0, GetParam().code, 0x88, 0x18, 0x00, 0x00}));
    ASSERT_EQ(s.Command(client, 2, {1, 0, 1, 0x05}), 0);
    auto coolant = s.ReplyStarting(client, {2, 1, 1, 0x05});
    ASSERT_TRUE(coolant);
    EXPECT_EQ(*coolant, (Bytes{2, 1, 1, 0x05, 0, 0, 0, 0, 0x5A}));
}

INSTANTIATE_TEST_SUITE_P(Links, SerialLinkSearch,
                         ::testing::Values(SerialCase{"J1850VPW", SerialLink::kJ1850Vpw, 0x08, 1},
                                           SerialCase{"J1850PWM", SerialLink::kJ1850Pwm, 0x08, 2},
                                           SerialCase{"ISO9141", SerialLink::kIso9141, 0x08, 3},
                                           SerialCase{"ISO9141KeyBytes94", SerialLink::kIso9141, 0x94, 3},
                                           SerialCase{"ISO14230", SerialLink::kIso14230, 0x08, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkSearch, AnIso9141EcuThatRefusesTheInitialisationIsNotFound)
{
    SerialObdEcuConfig c;
    c.link = SerialLink::kIso9141;
    c.initialise = false;
    const int ecu = s.Sim().AddSerialObdEcu(c);
    auto reply = s.FindLink(client, 0, 20000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Bytes{1, 0xFF, 0}));
    EXPECT_TRUE(s.Sim().SerialObdEcuRequests(ecu).empty());
}

}  // namespace
