// Address claim and defence against the simulator's J1939 nodes: a claim
// without contest, contests by NAME won and lost from either side, the
// cannot-claim message, requests for the address claim, and the release.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>

#include "j1939_session.h"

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
// the client's claim goes out again at once, so the other node gives up and
// the two never end up on one address.
TEST_F(AddressClaim, ClaimingSlotThatWinsSendsItsClaimAgainAtOnce)
{
    ASSERT_EQ(session.Protect(client, 0x33, kOurName), 0);
    ASSERT_EQ(session.WaitForDriverFrames(1, 1, [](const CanFrame& f) { return ClaimFrom(f, 0x33); }, 1000).size(),
              1u);
    session.sim->InjectBusFrame(1, velko_sim::J1939Frame(6, 0xEE00, 0xFF, 0x33, NameBytes(kHigherName)));
    auto claims = session.WaitForDriverFrames(1, 2, [](const CanFrame& f) { return ClaimFrom(f, 0x33); }, 1000);
    EXPECT_EQ(claims.size(), 2u);
    EXPECT_EQ(session.Engine(client)->SlotState(client), velko_rp1210::J1939DLL::kStateClaiming)
        << "still within its 250 ms";
    EXPECT_TRUE(session.WaitForClaimState(client, 3, 2000));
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

TEST_F(AddressClaim, DisconnectGivesTheAddressBackBeforeTheClientLeaves)
{
    ASSERT_TRUE(session.Claim(client, 0x61, kOurName));
    ASSERT_EQ(session.Disconnect(client), 0);
    EXPECT_TRUE(session.WaitForRawCommand({'T', 0x61, 0}, 100)) << "on the adapter when the disconnect returns";
}

}  // namespace
