// The "OBDII" client commands against the simulator's ISO 15765 ECUs, with
// one and with two ECUs: current data and freeze frames, DTCs and their
// clearing, modes 06, 08 and 09, services 0x17 and 0x18, server queries,
// negative responses and answers of several frames.
#include <gtest/gtest.h>

#include <algorithm>

#include "obd_session.h"
#include "support/wait_until.h"

namespace {

using namespace velko_test;
using velko_sim::ObdAnswer;
using velko_sim::ObdEcuConfig;

// Every test gets its own session, simulator ECUs and client. A test calls Start first, because
// Ask, RequestsOf and the raw s.Command calls rely on the client and ids that Start fills in. ids
// keeps the simulator's ECU handles in the order the configurations were given.
class Commands : public ::testing::Test {
protected:
    void TearDown() override
    {
        // TearDown also runs when Start gave up early, so client can still be -1 or hold a value
        // outside 0 to 127. Only values in that range are client IDs to disconnect.
        if (client >= 0 && client < 128) s.api.disconnect(client);
    }
    // ECUs at 7E8 (+ index), then the link search.
    void Start(std::vector<ObdEcuConfig> ecus = {ObdEcuConfig{}})
    {
        ASSERT_TRUE(s.api.started);
        for (size_t i = 0; i < ecus.size(); ++i) {
            // The position in the list overrides any index in the configuration, so two ECUs can't
            // collide: the first answers on 7E8, the second on 7E9.
            ecus[i].index = static_cast<uint8_t>(i);
            ids.push_back(s.Sim().AddObdEcu(ecus[i]));
        }
        client = s.Connect();
        ASSERT_GE(client, 0);
        ASSERT_LT(client, 128);
        auto link = s.FindLink(client);
        ASSERT_TRUE(link);
        // Byte 1 of the find-link reply is the status, 0 for a link found. The commands below need
        // that link, so a failed search ends the set-up here.
        ASSERT_EQ((*link)[1], 0);
    }
    // Sends one command and waits for a reply that begins with prefix. A failed send is recorded
    // but doesn't stop the wait. The result is empty when no such reply comes within timeoutMs, so
    // callers assert on it before they read it.
    std::optional<Bytes> Ask(uint8_t command, const Bytes& params, const Bytes& prefix, int timeoutMs = 3000)
    {
        EXPECT_EQ(s.Command(client, command, params), 0);
        return s.ReplyStarting(client, prefix, timeoutMs);
    }
    // Requests an ECU received that begin with service.
    size_t RequestsOf(int ecu, uint8_t service)
    {
        const auto requests = s.Sim().ObdEcuRequests(ecu);
        return static_cast<size_t>(
            std::count_if(requests.begin(), requests.end(), [&](const Bytes& r) { return !r.empty() && r[0] == service; }));
    }

    ObdSession s;
    short client = -1;
    std::vector<int> ids;
};

// Shares PIDs 0x05 and 0x0D with the default ECU but gives other values and another DTC, so a
// reply shows which ECU it came from. Speed, for example, is 0x33 here and 0x32 there.
ObdEcuConfig SecondEcu()
{
    ObdEcuConfig c;
    c.pids = {{0x05, {0x64}}, {0x0D, {0x33}}};
    c.dtcs = {0x0300};
    return c;
}

TEST_F(Commands, CurrentDataOfSeveralPidsGoesOutInOneRequestAndEachPidIsReplied)
{
    Start();
    // The parameters are sub-command 1 (current data), 0 for a single run, the count 2 and then
    // the two PIDs.
    ASSERT_EQ(s.Command(client, 2, {1, 0, 2, 0x0C, 0x0D}), 0);
    auto rpm = s.ReplyStarting(client, {2, 1, 1, 0x0C});
    auto speed = s.ReplyStarting(client, {2, 1, 1, 0x0D});
    ASSERT_TRUE(rpm);
    ASSERT_TRUE(speed);
    // After the PID comes 0 for "no ECU address", then the value right-aligned in four bytes: the
    // two bytes 1A F8 become 00 00 1A F8, the single byte 32 becomes 00 00 00 32.
    EXPECT_EQ(*rpm, (Bytes{2, 1, 1, 0x0C, 0, 0, 0, 0x1A, 0xF8}));
    EXPECT_EQ(*speed, (Bytes{2, 1, 1, 0x0D, 0, 0, 0, 0, 0x32}));
    const auto requests = s.Sim().ObdEcuRequests(ids[0]);
    // The ECU must have seen both PIDs in one request; two requests of one PID each would give the
    // same replies but fail here.
    EXPECT_NE(std::find(requests.begin(), requests.end(), Bytes{0x01, 0x0C, 0x0D}), requests.end());
}

TEST_F(Commands, ARepeatedListRunsUntilStoppedAndTheStopIsAnswered)
{
    Start();
    // 0xFF in place of 0 repeats the list until command 3 stops it. The three replies awaited
    // below therefore all come from this one command.
    ASSERT_EQ(s.Command(client, 2, {1, 0xFF, 1, 0x0D}), 0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(s.ReplyStarting(client, {2, 1, 1, 0x0D})) << i;
    }
    auto stop = Ask(3, {}, {3});
    ASSERT_TRUE(stop);
    EXPECT_EQ(*stop, (Bytes{3, 0}));
    // Nothing is running any more, so a second stop gets 0xFF instead of 0.
    auto again = Ask(3, {}, {3});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (Bytes{3, 0xFF}));
}

TEST_F(Commands, TwoEcusOfOneVehicleGiveOneMergedBitmapAndOneValuePerPid)
{
    Start({ObdEcuConfig{}, SecondEcu()});
    // PID 0x00: both ECUs answer; each reply carries the OR of both bitmaps
    // (88 18 80 11 of the first, 08 08 00 00 of the second).
    ASSERT_EQ(s.Command(client, 2, {1, 0, 1, 0x00}), 0);
    auto first = s.ReplyStarting(client, {2, 1, 1, 0x00});
    ASSERT_TRUE(first);
    // Byte by byte: 88|08 = 88, 18|08 = 18, 80|00 = 80, 11|00 = 11. The second ECU supports
    // nothing the first lacks, so the merged bitmap equals that of the first.
    EXPECT_EQ(*first, (Bytes{2, 1, 1, 0x00, 0, 0x88, 0x18, 0x80, 0x11}));
    // PID 0x0D, supported by both: the primary's value only.
    ASSERT_EQ(s.Command(client, 2, {1, 0, 1, 0x0D}), 0);
    auto speed = s.ReplyStarting(client, {2, 1, 1, 0x0D});
    ASSERT_TRUE(speed);
    EXPECT_EQ(*speed, (Bytes{2, 1, 1, 0x0D, 0, 0, 0, 0, 0x32}));
    // A further reply within 400 ms would be the second ECU's 0x33 slipping through.
    EXPECT_FALSE(s.ReplyStarting(client, {2, 1, 1, 0x0D}, 400));
    // With the ECU address in each reply both answers come.
    ASSERT_EQ(s.Command(client, 10, {4, 0, 2}), 0);
    ASSERT_TRUE(s.ReplyStarting(client, {10, 4}));
    ASSERT_EQ(s.Command(client, 2, {1, 0, 1, 0x0D}), 0);
    std::vector<Bytes> both;
    for (int i = 0; i < 2; ++i) {
        auto r = s.ReplyStarting(client, {2, 1, 1, 0x0D});
        ASSERT_TRUE(r) << i;
        both.push_back(*r);
    }
    // Either ECU may answer first. The replies are equal up to the address byte, so sorting puts
    // E8 before E9. In this form the address has a length byte before it, and the value has its
    // own length byte instead of padding to four.
    std::sort(both.begin(), both.end());
    EXPECT_EQ(both[0], (Bytes{2, 1, 1, 0x0D, 1, 0xE8, 1, 0x32}));
    EXPECT_EQ(both[1], (Bytes{2, 1, 1, 0x0D, 1, 0xE9, 1, 0x33}));
}

TEST_F(Commands, FreezeFramesOfSeveralPidsComeInOneReply)
{
    Start();
    ASSERT_EQ(s.Command(client, 2, {2, 0, 2, 0x05, 0x0C}), 0);
    auto reply = s.ReplyStarting(client, {2, 2});
    ASSERT_TRUE(reply);
    // One header (command, sub-command, count 2), then six bytes for each PID: the PID, 0 for no
    // address and the value padded to four bytes.
    EXPECT_EQ(*reply, (Bytes{2, 2, 2, 0x05, 0, 0, 0, 0, 0x5A, 0x0C, 0, 0, 0, 0x1A, 0xF8}));
}

// Freeze frames of PIDs the ECU does not answer: each PID is asked in
// turn, and those without an answer are left out of the reply.
struct FreezeCase {
    const char* name;
    Bytes pids;
    Bytes reply;
};

void PrintTo(const FreezeCase& c, std::ostream* out) { *out << c.name; }

class FreezeFrames : public Commands, public ::testing::WithParamInterface<FreezeCase> {};

TEST_P(FreezeFrames, APidWithoutAnAnswerIsLeftOutAndTheNextOneIsAsked)
{
    const FreezeCase& c = GetParam();
    Start();
    Bytes params{2, 0, static_cast<uint8_t>(c.pids.size())};
    params.insert(params.end(), c.pids.begin(), c.pids.end());
    auto reply = Ask(2, params, {2, 2}, 5000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, c.reply);
    const auto requests = s.Sim().ObdEcuRequests(ids[0]);
    for (uint8_t pid : c.pids) {
        EXPECT_EQ(std::count(requests.begin(), requests.end(), Bytes{0x02, pid, 0x00}), 1) << int(pid);
    }
}

// PIDs 04, 0A and 0E are not among the ECU's; 05 and 0C are.
const Bytes kFreeze05And0C{2, 2, 2, 0x05, 0, 0, 0, 0, 0x5A, 0x0C, 0, 0, 0, 0x1A, 0xF8};

INSTANTIATE_TEST_SUITE_P(Unanswered, FreezeFrames,
                         ::testing::Values(FreezeCase{"First", {0x04, 0x05, 0x0C}, kFreeze05And0C},
                                           FreezeCase{"Middle", {0x05, 0x0A, 0x0C}, kFreeze05And0C},
                                           FreezeCase{"Last", {0x05, 0x0C, 0x0E}, kFreeze05And0C},
                                           FreezeCase{"Every", {0x04, 0x0A}, {2, 2, 0, 0xFF, 0xFF}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Commands, StoredDtcsOfTwoEcusAreMergedIntoOneReply)
{
    Start({ObdEcuConfig{}, SecondEcu()});
    auto reply = Ask(4, {1}, {4});
    ASSERT_TRUE(reply);
    // Three codes: 0133 and 0420 of the first ECU, 0300 of the second, in
    // the order they came.
    ASSERT_EQ(reply->size(), 4u + 6u);
    EXPECT_EQ((Bytes(reply->begin(), reply->begin() + 4)), (Bytes{4, 0, 1, 3}));
    std::vector<Bytes> codes;
    // Each code takes two bytes after the four-byte header. The size check above keeps the
    // iterators inside the reply.
    for (size_t at = 4; at < reply->size(); at += 2) codes.push_back(Bytes(reply->begin() + at, reply->begin() + at + 2));
    // Which ECU answers first isn't fixed, so the codes are compared as a sorted list.
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<Bytes>{{0x01, 0x33}, {0x03, 0x00}, {0x04, 0x20}}));
}

TEST_F(Commands, DtcRepliesCarryTheEcuAddressOnRequestAndSayWhenThereIsNone)
{
    ObdEcuConfig none;
    none.dtcs = {};
    Start({none});
    auto empty = Ask(4, {1}, {4});
    ASSERT_TRUE(empty);
    // 0xFF takes the place of the status 0, followed by the kind asked for and 0x10. An ECU that
    // never answers service 0x13 leads to the same ending in a later test, so a client can't tell
    // the two cases apart by this reply.
    EXPECT_EQ(*empty, (Bytes{4, 0xFF, 1, 0x10}));
    ASSERT_EQ(s.Command(client, 10, {4, 0, 2}), 0);
    ASSERT_TRUE(s.ReplyStarting(client, {10, 4}));
    s.Sim().ObdEcuSetAnswer(ids[0], {0x03}, ObdAnswer{{0x43, 0x01, 0x01, 0x71}});
    auto one = Ask(4, {1}, {4});
    ASSERT_TRUE(one);
    // With addresses on, each code grows from two bytes to three: E8, then 01 71. The count stays
    // the number of codes, not of bytes.
    EXPECT_EQ(*one, (Bytes{4, 0, 1, 1, 0xE8, 0x01, 0x71}));
}

TEST_F(Commands, ClearingIsAnsweredAndAClearWithoutAnswerEndsSoTheNextClearWorks)
{
    Start();
    auto cleared = Ask(6, {}, {6});
    ASSERT_TRUE(cleared);
    EXPECT_EQ(*cleared, (Bytes{6, 0}));
    // No answer at all: refused after the time-out.
    s.Sim().ObdEcuSetAnswer(ids[0], {0x04}, ObdAnswer{});
    auto silent = Ask(6, {}, {6});
    ASSERT_TRUE(silent);
    EXPECT_EQ(*silent, (Bytes{6, 0xFF}));
    // Answer pending for longer than the usual time-out, then done.
    ObdAnswer pending;
    pending.bytes = {0x44};
    pending.pendingCount = 3;
    pending.pendingIntervalMs = 300;
    s.Sim().ObdEcuSetAnswer(ids[0], {0x04}, pending);
    auto late = Ask(6, {}, {6}, 6000);
    ASSERT_TRUE(late);
    EXPECT_EQ(*late, (Bytes{6, 0}));
    // Three clear commands, three requests: neither the silent ECU nor the pending answer made the
    // engine send service 0x04 again.
    EXPECT_EQ(RequestsOf(ids[0], 0x04), 3u);
}

TEST_F(Commands, NegativeResponsesEndTheirCommands)
{
    Start();
    s.Sim().ObdEcuSetAnswer(ids[0], {0x09, 0x0A}, ObdAnswer{{0x7F, 0x09, 0x22}});
    auto info = Ask(9, {0x0A}, {9});
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, (Bytes{9, 0x0A, 0xFF}));
    s.Sim().ObdEcuSetAnswer(ids[0], {0x04}, ObdAnswer{{0x7F, 0x04, 0x22}});
    auto clear = Ask(6, {}, {6});
    ASSERT_TRUE(clear);
    EXPECT_EQ(*clear, (Bytes{6, 0xFF}));
    // The client gives only the test ID 0x01. The request on the bus is filled up with zeros to
    // five data bytes, and the simulated answer is set for that full form.
    s.Sim().ObdEcuSetAnswer(ids[0], {0x08, 0x01, 0, 0, 0, 0, 0}, ObdAnswer{{0x7F, 0x08, 0x11}});
    auto control = Ask(8, {0x01}, {8});
    ASSERT_TRUE(control);
    EXPECT_EQ(*control, (Bytes{8, 0x01, 0xFF}));
    // The client's single byte 0x01 goes out as 17 01 00, with the missing second byte sent as 0.
    s.Sim().ObdEcuSetAnswer(ids[0], {0x17, 0x01, 0x00}, ObdAnswer{{0x7F, 0x17, 0x11}});
    auto kwp = Ask(0x17, {0x01}, {0x17});
    ASSERT_TRUE(kwp);
    // Unlike the commands above, service 0x17 hands the ECU's response code on to the client, here
    // 0x11 after the 0xFF.
    EXPECT_EQ(*kwp, (Bytes{0x17, 0xFF, 0x11}));
}

// An ECU that says "response pending" (7F service 78) and answers a second
// later, long after the usual 175 ms: every command waits for the answer.
struct PendingCase {
    const char* name;
    uint8_t command;
    Bytes params;
    Bytes reply;  // the command's reply to the ECU's late answer
};

void PrintTo(const PendingCase& c, std::ostream* out) { *out << c.name; }

class PendingAnswers : public Commands, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(PendingAnswers, AResponsePendingGivesAnyCommandTimeForItsAnswer)
{
    const PendingCase& c = GetParam();
    Start();
    s.Sim().ObdEcuSetPending(ids[0], 1, 1000);
    ASSERT_EQ(s.Command(client, c.command, c.params), 0);
    // The first reply of the command is the answer, not a failure.
    auto reply = s.ReplyStarting(client, {c.reply[0]}, 8000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, c.reply);
}

INSTANTIATE_TEST_SUITE_P(
    Services, PendingAnswers,
    ::testing::Values(
        PendingCase{"CurrentData", 2, {1, 0, 1, 0x0D}, {2, 1, 1, 0x0D, 0, 0, 0, 0, 0x32}},
        PendingCase{"FreezeFrame", 2, {2, 0, 1, 0x0C}, {2, 2, 1, 0x0C, 0, 0, 0, 0x1A, 0xF8}},
        PendingCase{"StoredDtcs", 4, {1}, {4, 0, 1, 2, 0x01, 0x33, 0x04, 0x20}},
        PendingCase{"ClearDtcs", 6, {}, {6, 0}},
        PendingCase{"OnBoardTests", 7, {0x01}, {7, 0, 1, 0x01, 0x01, 0x0A, 0x00, 0x64, 0x00, 0x00, 0x01, 0x00}},
        PendingCase{"OnBoardControl", 8, {0x01, 0, 0, 0, 0, 0}, {8, 0x01, 0, 0, 0, 0, 0, 0}},
        PendingCase{"VehicleInformation", 9, {0x0A}, {9, 0x0A, 0, 'E', 'C', 'M', '-', 'E', 'n', 'g', 'i', 'n', 'e',
                                                      'C', 'o', 'n', 't', 'r', 'o', 'l', 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Commands, VehicleIdentificationOfSeveralFramesIsReplied)
{
    Start();
    auto vin = Ask(9, {0x02}, {9, 0x02});
    ASSERT_TRUE(vin);
    // These 17 characters alone exceed the seven bytes a single ISO 15765 frame can hold, so the
    // answer has to be put together from several frames.
    const std::string text = "1VELKOSIM00000001";
    Bytes expected{9, 0x02, 0};
    expected.insert(expected.end(), text.begin(), text.end());
    EXPECT_EQ(*vin, expected);
}

// Answers as long as ISO 15765 carries them (4095 bytes) reach the client
// whole.
class LongAnswers : public Commands, public ::testing::WithParamInterface<size_t> {};

TEST_P(LongAnswers, AVehicleInformationAnswerOfManyBytesIsRepliedWhole)
{
    const size_t length = GetParam();
    Start();
    Bytes answer{0x49, 0x0A, 0x01};
    for (size_t i = answer.size(); i < length; ++i) answer.push_back(static_cast<uint8_t>(i));
    s.Sim().ObdEcuSetAnswer(ids[0], {0x09, 0x0A}, ObdAnswer{answer});
    auto reply = Ask(9, {0x0A}, {9, 0x0A}, 8000);
    ASSERT_TRUE(reply);
    Bytes expected{9, 0x0A, 0};
    expected.insert(expected.end(), answer.begin() + 3, answer.end());
    EXPECT_EQ(*reply, expected);
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongAnswers, ::testing::Values(size_t{2000}, size_t{2100}, size_t{4095}),
                         [](const auto& info) { return std::to_string(info.param) + "Bytes"; });

TEST_F(Commands, InfoTypesWithoutAnEntryInTheStoreAreAnsweredOnce)
{
    // Info types 0xC0 to 0xDF have no group of their own.
    Start({ObdEcuConfig{}, SecondEcu()});
    s.Sim().ObdEcuSetAnswer(ids[0], {0x09, 0xC2}, ObdAnswer{{0x49, 0xC2, 0x01, 0xAB}});
    auto reply = Ask(9, {0xC2}, {9, 0xC2});
    ASSERT_TRUE(reply);
    // The service byte 0x49 and the 0x01 after the info type are dropped; the client gets the
    // status 0 and the data byte AB.
    EXPECT_EQ(*reply, (Bytes{9, 0xC2, 0, 0xAB}));
}

TEST_F(Commands, OnBoardTestResultsOfManyRecordsAreRepliedWhole)
{
    // 150 test records (1350 bytes) in one answer of many frames.
    Start();
    Bytes answer{0x46};
    for (int i = 0; i < 150; ++i) {
        // The second byte numbers the records from 0 to 149, so the check of the last nine bytes
        // below would notice a lost or shifted record.
        answer.insert(answer.end(), {0x01, static_cast<uint8_t>(i), 0x0A, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20});
    }
    s.Sim().ObdEcuSetAnswer(ids[0], {0x06, 0x01}, ObdAnswer{answer});
    auto reply = Ask(7, {0x01}, {7}, 5000);
    ASSERT_TRUE(reply);
    // Three header bytes and 150 records of nine bytes make 1353. The count 150 still fits its
    // single byte in the header.
    ASSERT_EQ(reply->size(), 3u + 150u * 9u);
    EXPECT_EQ((Bytes(reply->begin(), reply->begin() + 3)), (Bytes{7, 0, 150}));
    EXPECT_EQ((Bytes(reply->end() - 9, reply->end())), (Bytes{0x01, 149, 0x0A, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20}));
    auto supported = Ask(7, {0x00}, {7});
    ASSERT_TRUE(supported);
    // ID 0x00 gives a bitmap in place of test records. 80 00 00 00 has only the highest bit set,
    // which stands for ID 0x01.
    EXPECT_EQ(*supported, (Bytes{7, 0, 1, 0x00, 0x80, 0x00, 0x00, 0x00}));
}

TEST_F(Commands, OnBoardControlIsReplied)
{
    Start();
    auto reply = Ask(8, {0x01, 0, 0, 0, 0, 0}, {8});
    ASSERT_TRUE(reply);
    // Byte 2 is the status, the place where a refusal carries 0xFF, and the ECU's five data bytes
    // follow it.
    EXPECT_EQ(*reply, (Bytes{8, 0x01, 0, 0, 0, 0, 0, 0}));
}

TEST_F(Commands, Services17And18AreRepliedAndACountOnlyReplyCarriesNoRecords)
{
    Start();
    s.Sim().ObdEcuSetAnswer(ids[0], {0x18, 0x00, 0xFF, 0x00}, ObdAnswer{{0x58, 0x02, 0x01, 0x33, 0x24, 0x04, 0x20, 0x60}});
    // Only the first byte is given; the engine completes the request to 18 00 FF 00.
    auto list = Ask(0x18, {0x00}, {0x18});
    ASSERT_TRUE(list);
    // The reply holds the status 0, the first two request bytes 00 FF, the count 2 and then three
    // bytes for each record: 01 33 24 and 04 20 60.
    EXPECT_EQ(*list, (Bytes{0x18, 0, 0x00, 0xFF, 2, 0x01, 0x33, 0x24, 0x04, 0x20, 0x60}));
    // Counts only: the count the ECU gave, no records.
    s.Sim().ObdEcuSetAnswer(ids[0], {0x18, 0x00, 0xFF, 0xFF}, ObdAnswer{{0x58, 0x05}});
    auto counts = Ask(0x18, {0x00, 0xFF, 0xFF}, {0x18});
    ASSERT_TRUE(counts);
    EXPECT_EQ(*counts, (Bytes{0x18, 0, 0x00, 0xFF, 5}));
    // 0x78 gives service 0x17 five seconds.
    ObdAnswer pending;
    pending.bytes = {0x57, 0x01, 0x01, 0x33, 0x24};
    pending.pendingCount = 1;
    pending.delayMs = 1500;
    s.Sim().ObdEcuSetAnswer(ids[0], {0x17, 0x00, 0x00}, pending);
    // The client waits 6000 ms so that it outlasts the engine's extended time-out.
    auto late = Ask(0x17, {0x00}, {0x17}, 6000);
    ASSERT_TRUE(late);
    EXPECT_EQ(*late, (Bytes{0x17, 0, 0x00, 1, 0x01, 0x33, 0x24}));
}

TEST_F(Commands, ServerQueriesAndTheirRefusals)
{
    Start({ObdEcuConfig{}, SecondEcu()});
    // No ECU in this test has the address 0x55, yet the selection is accepted with status 0.
    auto select = Ask(10, {3, 0, 2, 0xE9, 0x55}, {10, 3});
    ASSERT_TRUE(select);
    EXPECT_EQ(*select, (Bytes{10, 3, 0}));
    auto unknown = Ask(10, {9}, {10});
    ASSERT_TRUE(unknown);
    EXPECT_EQ(*unknown, (Bytes{10, 9, 0xFF}));
    auto nothing = Ask(10, {}, {10});
    ASSERT_TRUE(nothing);
    // Without a sub-command to echo, 0xFF fills its place as well as that of the status.
    EXPECT_EQ(*nothing, (Bytes{10, 0xFF, 0xFF}));
    // A count larger than the addresses given reads only those given.
    auto overlong = Ask(10, {3, 0, 200, 0xE8}, {10, 3});
    ASSERT_TRUE(overlong);
    EXPECT_EQ(*overlong, (Bytes{10, 3, 0}));
}

TEST_F(Commands, AnOtherSubCommandOfCurrentDataIsRefusedAndOverlongCountsAreClamped)
{
    Start();
    auto refused = Ask(2, {7, 0, 0}, {2});
    ASSERT_TRUE(refused);
    // The refusal doesn't echo the 7. It has the shape of a freeze-frame reply with a count of 0.
    EXPECT_EQ(*refused, (Bytes{2, 2, 0}));
    // 200 PIDs announced, one given.
    ASSERT_EQ(s.Command(client, 2, {1, 0, 200, 0x0D}), 0);
    auto speed = s.ReplyStarting(client, {2, 1, 1, 0x0D});
    ASSERT_TRUE(speed);
}

TEST_F(Commands, PidsFromA0InAnAnswerAreLeftAlone)
{
    Start();
    // After the engine speed 1A F8 come A6 with four bytes and FF with one. Neither PID was asked
    // for, and neither may turn into a reply or alter the first.
    s.Sim().ObdEcuSetAnswer(ids[0], {0x01, 0x0C}, ObdAnswer{{0x41, 0x0C, 0x1A, 0xF8, 0xA6, 1, 2, 3, 4, 0xFF, 9}});
    ASSERT_EQ(s.Command(client, 2, {1, 0, 1, 0x0C}), 0);
    auto rpm = s.ReplyStarting(client, {2, 1, 1});
    ASSERT_TRUE(rpm);
    EXPECT_EQ(*rpm, (Bytes{2, 1, 1, 0x0C, 0, 0, 0, 0x1A, 0xF8}));
    EXPECT_FALSE(s.ReplyStarting(client, {2, 1, 1}, 300));
}

TEST_F(Commands, UnansweredDtcServicesSwitchToTheAlternativeTesterOnlyOn29BitIdentifiers)
{
    // An ECU that answers 0x13 not at all: after four such requests the
    // engine tries the alternative tester address, which 11-bit
    // identifiers do not have.
    Start();
    s.Sim().ObdEcuSetAnswer(ids[0], {0x13}, ObdAnswer{});
    // Five rounds go one past the threshold of four, so the last request would show a switch of
    // address.
    for (int i = 0; i < 5; ++i) {
        auto reply = Ask(4, {2}, {4});
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(*reply, (Bytes{4, 0xFF, 2, 0x10}));
    }
    EXPECT_EQ(RequestsOf(ids[0], 0x13), 5u);
    for (const auto& r : s.Sim().BusLog(1)) {
        // In a single frame byte 0 holds the length, so the service is at byte 1.
        if (!r.frame.extended && r.frame.data[1] == 0x13) {
            EXPECT_EQ(r.frame.id, 0x7E0u);
        }
    }
}

TEST_F(Commands, TheEnginesRequestsCarryNoClientsIdAndNeverTheHandleOfEveryTransmit)
{
    Start();
    ASSERT_EQ(s.Command(client, 2, {1, 0xFF, 1, 0x0D}), 0);
    // Past 255 requests: every handle used once.
    WaitUntil([&] { return RequestsOf(ids[0], 0x01) >= 270; }, 20000);
    ASSERT_GE(RequestsOf(ids[0], 0x01), 270u);
    ASSERT_TRUE(Ask(3, {}, {3}));
    size_t requests = 0;
    for (const auto& m : s.Sim().Messages()) {
        if (!m.IsMessage(1) || m.AdapterProtocol() != 241) continue;
        const Bytes d = m.Data();
        ASSERT_GE(d.size(), 3u);
        EXPECT_GE(d[1], 128) << "client ID";
        EXPECT_NE(d[2], 0xFE) << "handle";
        ++requests;
    }
    EXPECT_GE(requests, 270u);
}

TEST_F(Commands, AWwhObdLinkReadsAndClearsDtcsWithUdsServices)
{
    ObdEcuConfig wwh;
    wwh.answersObd = false;
    wwh.answersWwh = true;
    Start({wwh});
    auto dtcs = Ask(4, {1}, {4});
    ASSERT_TRUE(dtcs);
    // On this link each code comes with its ECU address E8, although no client asked for
    // addresses.
    EXPECT_EQ(*dtcs, (Bytes{4, 0, 1, 2, 0xE8, 0x01, 0x33, 0xE8, 0x04, 0x20}));
    const auto requests = s.Sim().ObdEcuRequests(ids[0]);
    EXPECT_NE(std::find(requests.begin(), requests.end(), Bytes{0x19, 0x42, 0x33, 0x0C, 0x1E}), requests.end());
    // A client's own UDS request (command 0x19) goes out as it is.
    auto own = Ask(0x19, {0x42, 0x33, 0x0C, 0x1E}, {0x19});
    ASSERT_TRUE(own);
    EXPECT_EQ(*own, (Bytes{0x19, 0, 1, 2, 0xE8, 0x01, 0x33, 0xE8, 0x04, 0x20}));
    auto cleared = Ask(6, {}, {6});
    ASSERT_TRUE(cleared);
    EXPECT_EQ(*cleared, (Bytes{6, 0}));
    const auto after = s.Sim().ObdEcuRequests(ids[0]);
    // The clear must be the last request the ECU got, sent as UDS service 0x14 and not as OBD
    // service 0x04.
    EXPECT_EQ(after.back(), (Bytes{0x14, 0xFF, 0xFF, 0x33}));
}

TEST_F(Commands, ACommandSentBeforeTheSearchStartsOnlyWhenTheSearchIsDone)
{
    ASSERT_TRUE(s.api.started);
    ids.push_back(s.Sim().AddObdEcu(ObdEcuConfig{}));
    // Start isn't used here because it would run the search before the DTC command could be sent.
    client = s.Connect();
    ASSERT_GE(client, 0);
    ASSERT_EQ(s.Command(client, 4, {1}), 0);
    ASSERT_EQ(s.Command(client, 1, {0xFF}), 0);
    // Reply takes whatever comes next, so a DTC reply that overtook the search would fail the
    // check below.
    auto first = s.Reply(client, 5000);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)[0], 1) << "the find-link reply comes first";
    auto dtcs = s.ReplyStarting(client, {4});
    ASSERT_TRUE(dtcs);
    EXPECT_EQ(*dtcs, (Bytes{4, 0, 1, 2, 0x01, 0x33, 0x04, 0x20}));
    // The DTC request left after the last filter of the search.
    size_t filter = 0, request = 0, i = 0;
    for (const auto& m : s.Sim().Messages()) {
        const Bytes d = m.Data();
        if (m.IsMessage(20) && !d.empty() && d[0] == 0x09) filter = i;
        // Ten data bytes with 0x03 at offset 9 are a request of that one service byte; longer
        // requests don't match. If none is found, request stays 0 and the comparison at the end
        // fails.
        if (m.IsMessage(1) && m.AdapterProtocol() == 241 && d.size() == 10 && d[9] == 0x03) request = i;
        ++i;
    }
    EXPECT_GT(request, filter);
}

TEST_F(Commands, AVehicleInformationCommandSentBeforeTheSearchIsServedAfterTheInfoTypesOfTwoEcusAreCollected)
{
    ASSERT_TRUE(s.api.started);
    ids.push_back(s.Sim().AddObdEcu(ObdEcuConfig{}));
    ObdEcuConfig second = SecondEcu();
    second.index = 1;
    second.vin = "1VELKOSIM00000002";
    ids.push_back(s.Sim().AddObdEcu(second));
    client = s.Connect();
    ASSERT_GE(client, 0);
    ASSERT_EQ(s.Command(client, 9, {0x02}), 0);
    ASSERT_EQ(s.Command(client, 1, {0xFF}), 0);
    auto link = s.ReplyStarting(client, {1}, 5000);
    ASSERT_TRUE(link);
    EXPECT_EQ((*link)[1], 0);
    // Both ECUs support the VIN: one reply each.
    std::vector<Bytes> vins;
    for (int i = 0; i < 2; ++i) {
        auto vin = s.ReplyStarting(client, {9, 0x02});
        ASSERT_TRUE(vin) << i;
        vins.push_back(Bytes(vin->begin() + 3, vin->end()));
    }
    std::sort(vins.begin(), vins.end());
    const std::string first = "1VELKOSIM00000001", other = "1VELKOSIM00000002";
    EXPECT_EQ(vins, (std::vector<Bytes>{Bytes(first.begin(), first.end()), Bytes(other.begin(), other.end())}));
}

TEST_F(Commands, AKeepAlivePollAsksOnlyItsPidAtItsIntervalAndRepliesNothing)
{
    Start();
    // The requests the adapter puts on the bus from now on (the search's
    // own came before).
    const size_t from = s.Sim().BusLog(1).size();
    auto requests = [&] { return s.BusRequests(from); };
    // On, PID 0x0D, every 200 ms.
    ASSERT_EQ(s.Command(client, 240, {1, 0x0D, 200, 0, 0, 0}), 0);
    WaitUntil([&] { return requests().size() >= 4; }, 4 * 200 + 5000);
    const auto polls = requests();
    ASSERT_GE(polls.size(), 4u);
    for (const auto& poll : polls) {
        EXPECT_EQ(poll.id, 0x7DFu);
        EXPECT_EQ(poll.request, (Bytes{0x01, 0x0D}));
    }
    // Not faster than the interval: three intervals between four polls, less
    // 50 ms for the jitter of the adapter's own clock (a loaded machine only
    // makes them longer).
    EXPECT_GE(polls[3].timeMs - polls[0].timeMs, 3u * 200u - 50u);
    // The answers are replied to no one: the server query's reply is the
    // first reply the client reads.
    auto first = Ask(10, {1}, {});
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (Bytes{10, 1, 0, 1, 0xE8}));
    ASSERT_EQ(s.Command(client, 240, {0}), 0);
}

}  // namespace
