// Address claim and defence against the simulator's J1939 nodes: a claim
// without contest, contests by NAME won and lost from either side, the
// cannot-claim message, requests for the address claim, and the release.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <ostream>
#include <utility>

#include "j1939_session.h"
#include "support/process_threads.h"

namespace {

using namespace velko_test;
using velko_sim::CanFrame;
using velko_sim::ClaimState;

constexpr uint64_t kOurName = 0x0000500000001000ull;
constexpr uint64_t kLowerName = 0x0000400000001000ull;
constexpr uint64_t kHigherName = 0x0000600000001000ull;

bool ClaimFrom(const CanFrame& f, uint8_t source) { return IsClaim(f) && f.Sa() == source; }

class AddressClaim : public ::testing::Test {
protected:
    void SetUp() override
    {
        client = session.ConnectFirst();
        ASSERT_EQ(client, 0);
    }

    J1939Session session;
    short client = -1;
};

TEST_F(AddressClaim, UncontestedClaimSendsOneClaimAndReportsClaimedAfter250Ms)
{
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(session.Protect(client, 0x80, kOurName), 0);
    auto claims = session.WaitForDriverFrames(1, 1, [](const CanFrame& f) { return ClaimFrom(f, 0x80); }, 2000);
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].id, 0x18EEFF80u) << "priority 6, PGN 0xEE00 to 255, source 0x80";
    EXPECT_EQ(claims[0].Bytes(), NameBytes(kOurName));

    ASSERT_TRUE(session.WaitForClaimState(client, 3, 2000));
    const auto claimedAfter = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(claimedAfter, std::chrono::milliseconds(250));
    EXPECT_EQ(session.Address(client), 0x80);
    EXPECT_TRUE(session.WaitForRawCommand({'T', 0x80, 1}, 2000)) << "the adapter learns the claimed address";
    EXPECT_EQ(session.Engine(client)->ClaimedAddress(0x80), 1);

    // Claimed: a long broadcast from the address is accepted.
    EXPECT_EQ(session.Send(client, J1939Message(0xFEEC, 6, 0x80, 0xFF, Counting(9))), 0);
    // Once the claim is over and the broadcast after it has gone out, the
    // claim is still the only one that went out.
    ASSERT_EQ(session.WaitForDriverFrames(1, 2, IsData, 2000).size(), 2u);
    EXPECT_EQ(session.DriverFrames(1, [](const CanFrame& f) { return ClaimFrom(f, 0x80); }).size(), 1u);
}

// A contest for one address between the driver's client and an ECU: who
// claims first and whose NAME is lower decide; the lower NAME keeps the
// address and the other side sends a cannot-claim message.
struct Contest {
    const char* what;
    bool ecuFirst;        // the ECU holds the address before the client claims
    uint64_t ecuName;
    bool clientWins;
};

void PrintTo(const Contest& c, std::ostream* os) { *os << c.what; }

class AddressContest : public AddressClaim, public ::testing::WithParamInterface<Contest> {};

TEST_P(AddressContest, LowerNameKeepsTheAddress)
{
    const Contest& c = GetParam();
    velko_sim::J1939EcuConfig ecu;
    ecu.address = 0x25;
    ecu.j1939Name = c.ecuName;
    ecu.claimAtStart = false;
    const int ecuId = session.sim->AddJ1939Ecu(ecu);
    if (c.ecuFirst) {
        session.sim->J1939EcuClaim(ecuId);
        ASSERT_TRUE(session.sim->WaitForJ1939Claimed(ecuId, 2000));
        ASSERT_EQ(session.Protect(client, 0x25, kOurName), 0);
    } else {
        ASSERT_TRUE(session.Claim(client, 0x25, kOurName));
        session.sim->J1939EcuClaim(ecuId);
    }

    if (c.clientWins) {
        // The client's claim goes out again after the ECU's, and the ECU
        // gives the address up.
        ASSERT_TRUE(WaitFor([&] { return session.sim->J1939EcuState(ecuId).state == ClaimState::kLost; }, 2000));
        auto log = session.sim->BusLog(1);
        size_t ecuClaim = log.size(), reclaim = log.size();
        for (size_t i = 0; i < log.size(); ++i) {
            if (ecuClaim == log.size() && log[i].sender == ecuId && ClaimFrom(log[i].frame, 0x25)) ecuClaim = i;
        }
        for (size_t i = ecuClaim + 1; i < log.size(); ++i) {
            if (log[i].sender == velko_sim::AdapterSim::kAdapterNode && ClaimFrom(log[i].frame, 0x25)) {
                reclaim = i;
                break;
            }
        }
        EXPECT_LT(reclaim, log.size()) << "the client's claim is sent again after the ECU's";
        EXPECT_TRUE(session.WaitForClaimState(client, 3, 2000));
        EXPECT_EQ(session.Address(client), 0x25);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(session.Engine(client)->SlotState(client), velko_rp1210::J1939DLL::kStateClaimed)
            << "a defended claim is back to claimed once its echo returns";
    } else {
        ASSERT_TRUE(session.WaitForClaimState(client, 5, 2000));
        EXPECT_EQ(session.Address(client), 0x25);
        auto cannotClaim =
            session.WaitForDriverFrames(1, 1, [](const CanFrame& f) { return ClaimFrom(f, 254); }, 2000);
        ASSERT_EQ(cannotClaim.size(), 1u);
        EXPECT_EQ(cannotClaim[0].id, 0x18EEFFFEu);
        EXPECT_EQ(cannotClaim[0].Bytes(), NameBytes(kOurName));
        EXPECT_TRUE(session.WaitForRawCommand({'T', 0x25, 0}, 2000));
        EXPECT_TRUE(session.sim->WaitForJ1939Claimed(ecuId, 2000));
        EXPECT_EQ(session.Send(client, J1939Message(0xFECA, 6, 0x25, 0xFF, {1, 2})), 153) << "address lost";
        // The address is the ECU's now: what it sends from it reaches the
        // client like any other node's traffic.
        velko_sim::J1939Message m;
        m.pgn = 0xFECA;
        m.data = {1, 2, 3, 4, 5, 6, 7, 8};
        session.sim->J1939EcuSend(ecuId, m);
        Received r;
        ASSERT_TRUE(session.Read(client, &r, 2000, 0xFECA)) << "the winner's message";
        EXPECT_EQ(r.source, 0x25);
        EXPECT_EQ(r.data, m.data);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Contests, AddressContest,
    ::testing::Values(Contest{"EcuHoldsItWithALowerName", true, kLowerName, false},
                      Contest{"EcuHoldsItWithAHigherName", true, kHigherName, true},
                      Contest{"EcuComesLaterWithALowerName", false, kLowerName, false},
                      Contest{"EcuComesLaterWithAHigherName", false, kHigherName, true},
                      Contest{"EcuComesLaterWithTheSameName", false, kOurName, false}),
    [](const ::testing::TestParamInfo<Contest>& info) { return info.param.what; });

// A node with a higher NAME claiming while the client is still claiming:
// the client's claim goes out again, so the other node gives up and the two
// never end up on one address. How soon is not checked: no bound on it
// would hold on a loaded machine.
//
// A claiming slot that wins keeps claiming, and its claim time then reports
// the claim to the client and the adapter; a slot taken for defended would
// go back to claimed silently and never report it. The contest is put on
// the bus as soon as the claim is seen there: on a machine so loaded that
// the 250 ms run out first, the slot is claimed when it wins, and the test
// passes through the defended path without telling the two apart (it
// cannot fail for that).
TEST_F(AddressClaim, ClaimingSlotThatWinsSendsItsClaimAgainAndReportsTheClaim)
{
    const auto ours = [](const CanFrame& f) { return ClaimFrom(f, 0x33); };
    ASSERT_EQ(session.Protect(client, 0x33, kOurName), 0);
    ASSERT_EQ(session.WaitForDriverFrames(1, 1, ours, 2000).size(), 1u);
    session.sim->InjectBusFrame(1, velko_sim::J1939Frame(6, 0xEE00, 0xFF, 0x33, NameBytes(kHigherName)));
    EXPECT_EQ(session.WaitForDriverFrames(1, 2, ours, 2000).size(), 2u) << "sent again after the contest";
    EXPECT_TRUE(session.WaitForClaimState(client, 3, 2000)) << "the claim completes";
    EXPECT_TRUE(session.WaitForRawCommand({'T', 0x33, 1}, 2000));
    EXPECT_EQ(session.DriverFrames(1, ours).size(), 2u) << "no claim since";
}

TEST_F(AddressClaim, NamesAreComparedFromTheMostSignificantByte)
{
    // Our NAME is greater in byte 0 but smaller in byte 7: byte 7 decides.
    const uint64_t ours = 0x10000000000000FFull;
    const uint64_t theirs = 0x2000000000000000ull;
    ASSERT_TRUE(session.Claim(client, 0x41, ours));
    session.sim->InjectBusFrame(1, velko_sim::J1939Frame(6, 0xEE00, 0xFF, 0x41, NameBytes(theirs)));
    ASSERT_EQ(session.WaitForDriverFrames(1, 2, [](const CanFrame& f) { return ClaimFrom(f, 0x41); }, 1000).size(),
              2u)
        << "won: the claim is sent again";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(session.ClaimState(client), 3);
}

TEST_F(AddressClaim, RequestForTheClaimIsAnsweredByEverySlotAndALostSlotAnswersFrom254)
{
    const short lost = session.Connect();
    ASSERT_EQ(lost, 1);
    ASSERT_TRUE(session.Claim(client, 0x50, kOurName));
    ASSERT_TRUE(session.Claim(lost, 0x51, kHigherName));
    session.sim->InjectBusFrame(1, velko_sim::J1939Frame(6, 0xEE00, 0xFF, 0x51, NameBytes(kLowerName)));
    ASSERT_TRUE(session.WaitForClaimState(lost, 5, 2000));
    ASSERT_EQ(session.WaitForDriverFrames(1, 1, [](const CanFrame& f) { return ClaimFrom(f, 254); }, 2000).size(), 1u);

    const size_t before = session.DriverFrames(1, IsClaim).size();
    session.sim->InjectBusFrame(1, velko_sim::J1939Frame(6, 0xEA00, 0xFF, 0x07, {0x00, 0xEE, 0x00}));
    auto claims = session.WaitForDriverFrames(1, before + 2, IsClaim, 2000);
    ASSERT_EQ(claims.size(), before + 2);
    std::vector<uint8_t> sources = {claims[before].Sa(), claims[before + 1].Sa()};
    std::sort(sources.begin(), sources.end());
    EXPECT_EQ(sources, (std::vector<uint8_t>{0x50, 254}));

    // A request to an address a client holds is answered by that client
    // alone; one to an address nobody here holds is not answered.
    session.sim->InjectBusFrame(1, velko_sim::J1939Frame(6, 0xEA00, 0x50, 0x07, {0x00, 0xEE, 0x00}));
    session.sim->InjectBusFrame(1, velko_sim::J1939Frame(6, 0xEA00, 0x52, 0x07, {0x00, 0xEE, 0x00}));
    claims = session.WaitForDriverFrames(1, before + 3, IsClaim, 2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    claims = session.DriverFrames(1, IsClaim);
    ASSERT_EQ(claims.size(), before + 3);
    EXPECT_EQ(claims.back().Sa(), 0x50);

    // Every request of three bytes is delivered; one of two bytes is
    // neither answered nor delivered.
    Received r;
    ASSERT_TRUE(session.Read(client, &r, 2000, 0xEA00));
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0x00, 0xEE, 0x00}));
    while (session.Read(client, nullptr, 200, 0xEA00)) {
    }
    session.sim->InjectBusFrame(1, velko_sim::J1939Frame(6, 0xEA00, 0xFF, 0x07, {0x00, 0xEE}));
    session.sim->InjectBusFrame(1, velko_sim::J1939Frame(6, 0xFECA, 0xFF, 0x07, {0xAA}));
    ASSERT_TRUE(session.Read(client, &r, 2000, 0xFECA)) << "the marker after the short request";
    EXPECT_FALSE(session.Read(client, nullptr, 100, 0xEA00));
    EXPECT_EQ(session.DriverFrames(1, IsClaim).size(), before + 3);
}

TEST_F(AddressClaim, ReleaseTellsTheAdapterAndTheClient)
{
    ASSERT_TRUE(session.Claim(client, 0x60, kOurName));
    ASSERT_TRUE(session.WaitForRawCommand({'T', 0x60, 1}, 2000));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(session.Protect(client, 255), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(2000));
    EXPECT_TRUE(session.WaitForRawCommand({'T', 0x60, 0}, 1000)) << "on the adapter when the release returns";
    EXPECT_TRUE(session.WaitForClaimState(client, 0, 1000));
    EXPECT_EQ(session.Address(client), 255);
    EXPECT_EQ(session.Engine(client)->ClaimedAddress(0x60), 0);
    EXPECT_EQ(session.Send(client, J1939Message(0xFECA, 6, 0x60, 0xFF, Counting(9))), 157);
    // No message on the bus for a release.
    EXPECT_EQ(session.DriverFrames(1, IsClaim).size(), 1u);
}

// The release's 'T' command leaves the client's transmit ring before the
// disconnect flushes that ring: a disconnect that did not wait for it would
// lose it, so it arrives (the bound is only the slack of a loaded machine)
// or never does.
TEST_F(AddressClaim, DisconnectGivesTheAddressBackBeforeTheClientLeaves)
{
    ASSERT_TRUE(session.Claim(client, 0x61, kOurName));
    ASSERT_EQ(session.Disconnect(client), 0);
    EXPECT_TRUE(session.WaitForRawCommand({'T', 0x61, 0}, 5000)) << "sent before the client's ring was flushed";
}

// A claim of another address gives the old one back: the adapter stops
// answering for it before it learns the new one.
TEST_F(AddressClaim, ClaimOfAnotherAddressGivesTheOldOneBackAtTheAdapter)
{
    ASSERT_TRUE(session.Claim(client, 0x70, kOurName));
    ASSERT_TRUE(session.WaitForRawCommand({'T', 0x70, 1}, 2000));
    const size_t mark = session.Mark();
    ASSERT_EQ(session.Protect(client, 0x71, kOurName), 0);
    ASSERT_TRUE(session.WaitForRawCommand({'T', 0x71, 1}, 2000, mark));
    EXPECT_EQ(session.AddressCommands(mark),
              (std::vector<std::vector<uint8_t>>{{'T', 0x70, 0}, {'T', 0x71, 1}}));
    EXPECT_EQ(session.Engine(client)->ClaimedAddress(0x70), 0);
}

// After an outage of the adapter a filtering client tells it again of the
// address it holds; a lost address is the winner's and is not announced.
struct Outage {
    const char* what;
    bool lost;
};

void PrintTo(const Outage& c, std::ostream* os) { *os << c.what; }

class AddressAfterOutage : public AddressClaim, public ::testing::WithParamInterface<Outage> {};

TEST_P(AddressAfterOutage, OnlyAHeldAddressIsAnnouncedAgain)
{
    ASSERT_TRUE(session.Claim(client, 0x25, kOurName));
    if (GetParam().lost) {
        session.sim->InjectBusFrame(1, velko_sim::J1939Frame(6, 0xEE00, 0xFF, 0x25, NameBytes(kLowerName)));
        ASSERT_TRUE(session.WaitForClaimState(client, 5, 2000));
        ASSERT_TRUE(session.WaitForRawCommand({'T', 0x25, 0}, 2000));
    }
    // A filter of the client's own: the restore runs for filtering clients.
    char filter[7] = {1, static_cast<char>(0xCA), static_cast<char>(0xFE), 0, 0, 0, 0};
    ASSERT_EQ(pxdr32_RP1210_SendCommand(4, client, filter, sizeof filter), 0);
    const size_t mark = session.Mark();
    session.sim->DropConnection(true);
    ASSERT_TRUE(session.sim->WaitForConnection(15000, 2));
    // The restore's 'U' follows its 'T' through the client's commands.
    ASSERT_TRUE(session.WaitForRawCommand({'U'}, 15000, mark));
    const std::vector<std::vector<uint8_t>> announced =
        GetParam().lost ? std::vector<std::vector<uint8_t>>{} : std::vector<std::vector<uint8_t>>{{'T', 0x25, 1}};
    EXPECT_EQ(session.AddressCommands(mark), announced);
}

INSTANTIATE_TEST_SUITE_P(Outages, AddressAfterOutage,
                         ::testing::Values(Outage{"ClaimedAddress", false}, Outage{"LostAddress", true}),
                         [](const ::testing::TestParamInfo<Outage>& info) { return info.param.what; });

// Two clients of one channel claiming one address contest it as two nodes
// would: the lower NAME keeps it, the other sends a cannot-claim message,
// and the adapter goes on answering for the address while the winner
// holds it.
struct LocalContest {
    const char* what;
    uint64_t firstName;
    uint64_t secondName;
    bool firstKeeps;
    std::vector<std::vector<uint8_t>> commands;  // 'T' commands after the second claim
};

void PrintTo(const LocalContest& c, std::ostream* os) { *os << c.what; }

class LocalAddressContest : public AddressClaim, public ::testing::WithParamInterface<LocalContest> {};

TEST_P(LocalAddressContest, TwoClientsNeverHoldOneAddress)
{
    const LocalContest& c = GetParam();
    const short second = session.Connect();
    ASSERT_EQ(second, 1);
    ASSERT_TRUE(session.Claim(client, 0x44, c.firstName));
    ASSERT_TRUE(session.WaitForRawCommand({'T', 0x44, 1}, 2000));
    const size_t mark = session.Mark();
    ASSERT_EQ(session.Protect(second, 0x44, c.secondName), 0);

    const short winner = c.firstKeeps ? client : second;
    const short loser = c.firstKeeps ? second : client;
    const uint64_t loserName = c.firstKeeps ? c.secondName : c.firstName;
    ASSERT_TRUE(session.WaitForClaimState(loser, 5, 2000));
    ASSERT_TRUE(session.WaitForClaimState(winner, 3, 2000));
    EXPECT_TRUE(WaitFor([&] { return session.Engine(winner)->SlotState(winner) == velko_rp1210::J1939DLL::kStateClaimed; },
                        2000));
    EXPECT_EQ(session.Address(winner), 0x44);
    EXPECT_EQ(session.Address(loser), 0x44);
    auto cannotClaim = session.WaitForDriverFrames(1, 1, [](const CanFrame& f) { return ClaimFrom(f, 254); }, 2000);
    ASSERT_EQ(cannotClaim.size(), 1u);
    EXPECT_EQ(cannotClaim[0].Bytes(), NameBytes(loserName));

    // Once the winner's claim is reported, its 'T' commands are all out.
    if (!c.commands.empty()) {
        ASSERT_TRUE(session.WaitForRawCommand(c.commands.back(), 2000, mark));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(session.AddressCommands(mark), c.commands);
    EXPECT_EQ(session.Send(loser, J1939Message(0xFECA, 6, 0x44, 0xFF, Counting(9))), 153);
    EXPECT_EQ(session.Send(winner, J1939Message(0xFECA, 6, 0x44, 0xFF, Counting(9))), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Contests, LocalAddressContest,
    ::testing::Values(
        // The holder loses: it gives the address back, the winner claims it.
        LocalContest{"LaterClaimWithALowerNameTakesIt", kHigherName, kLowerName, false, {{'T', 0x44, 0}, {'T', 0x44, 1}}},
        // The holder defends: the loser's loss leaves the adapter as it was.
        LocalContest{"LaterClaimWithAHigherNameLoses", kLowerName, kHigherName, true, {}}),
    [](const ::testing::TestParamInfo<LocalContest>& info) { return info.param.what; });

// A blocking claim waits for its own outcome. The outcome of an earlier
// claim of the client is held on the engine's thread (the test holds the
// client table, so the engine cannot reach the client) until the blocking
// claim has begun or waits to begin; then it is let go. It must not end the
// blocking claim.
TEST_F(AddressClaim, BlockingClaimEndsOnlyWithItsOwnOutcome)
{
    velko_rp1210::J1939DLL* engine = session.Engine(client);
    ASSERT_NE(engine, nullptr);
    velko_rp1210::CClient* held = velko_rp1210::g_Connections.GetClient(client);
    ASSERT_NE(held, nullptr);
    auto* rp1210 = static_cast<velko_rp1210::CRp1210Client*>(held);
    struct TableHold {
        TableHold() { velko_rp1210::g_Connections.Lock(); }
        ~TableHold() { Release(); }
        void Release()
        {
            if (locked) velko_rp1210::g_Connections.Unlock();
            locked = false;
        }
        bool locked = true;
    };
    std::atomic<int> caller{0};  // the blocking claim's thread
    std::future<std::pair<short, int>> blocking;
    ASSERT_EQ(session.Protect(client, 0x90, kOurName), 0);  // returns at once
    {
        // Taken within the 250 ms of that claim (and not across a send, whose
        // transmit thread looks clients up).
        TableHold table;
        ASSERT_TRUE(WaitFor([&] { return engine->SlotState(client) == velko_rp1210::J1939DLL::kStateClaimed; }, 2000));
        // The engine's thread has taken that outcome, past its generation
        // check, and waits for the table to make it: asleep and not woken
        // for far longer than its longest timed wait (50 ms), it is in the
        // untimed wait for the table's lock.
        ASSERT_TRUE(WaitUntilBlocked(engine->GetThreadId(), 250, 10000)) << "the engine never waited for the table";
        blocking = std::async(std::launch::async, [rp1210, &caller] {
            caller.store(CurrentThreadId());
            std::vector<uint8_t> record = {0x91};
            const std::vector<uint8_t> name = NameBytes(kOurName);
            record.insert(record.end(), name.begin(), name.end());
            record.push_back(0);  // block until the outcome
            const short result = rp1210->SendCommand(19, reinterpret_cast<char*>(record.data()), 10, 0);
            return std::make_pair(result, static_cast<int>(rp1210->J1939Address()));
        });
        // The new claim has begun, or its caller waits for it to begin (and
        // stays asleep: a claim that has begun wakes every 100 ms to see
        // whether its client is gone).
        ASSERT_TRUE(WaitFor(
            [&] {
                return engine->SlotAddress(client) == 0x91 ||
                       (caller.load() != 0 && WaitUntilBlocked(caller.load(), 250, 0));
            },
            10000))
            << "the blocking claim neither began nor waited to begin";
        table.Release();
    }
    if (blocking.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the blocking claim never ended";
        std::abort();  // a call hangs: the process cannot end normally
    }
    const std::pair<short, int> outcome = blocking.get();
    EXPECT_EQ(outcome.first, 0);
    EXPECT_EQ(outcome.second, 0x91) << "ended by the outcome of the claim of 0x90";
    EXPECT_EQ(session.ClaimState(client), 3);
    held->Release();
}

}  // namespace
