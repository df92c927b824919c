// The transport protocol against the simulator's J1939 nodes: BAM out and
// in, RTS/CTS in with its clear-to-sends and end-of-message
// acknowledgement, gaps, repeats, time-outs and aborts of the peer, and two
// channels at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <ostream>
#include <string>
#include <thread>

#include "j1939_session.h"

namespace {

using namespace velko_test;
using velko_sim::CanFrame;

constexpr uint8_t kOurs = 0x80;
constexpr uint8_t kPeer = 0x30;

// Data bytes of a clear-to-send: control byte 17, the number of packets granted, the first packet
// wanted, two filler bytes, then the PGN least significant byte first. Cts(3, 2, 0xEF00) asks for
// packets 2 to 4.
std::vector<uint8_t> Cts(uint8_t granted, uint8_t from, uint32_t pgn)
{
    return {17, granted, from, 0xFF, 0xFF, static_cast<uint8_t>(pgn), static_cast<uint8_t>(pgn >> 8),
            static_cast<uint8_t>(pgn >> 16)};
}

// Data bytes of the acknowledgement that closes a transfer, control byte 19. The size goes low
// byte first, so 1785 (0x06F9) becomes F9 06.
std::vector<uint8_t> EndOfMessage(uint16_t size, uint8_t packets, uint32_t pgn)
{
    return {19, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), packets, 0xFF,
            static_cast<uint8_t>(pgn), static_cast<uint8_t>(pgn >> 8), static_cast<uint8_t>(pgn >> 16)};
}

// The priority of 6 set here is not what the client sees on a multi-packet message: the tests
// expect 7, the priority of the peer's announcement or RTS.
velko_sim::J1939Message Message(uint32_t pgn, uint8_t destination, std::vector<uint8_t> data)
{
    velko_sim::J1939Message m;
    m.pgn = pgn;
    m.priority = 6;
    m.destination = destination;
    m.data = std::move(data);
    return m;
}

// Stands for an application's window: the driver keeps it to tell notified
// sends apart, and notifies nothing on this platform.
int g_window;

class Transport : public ::testing::Test {
protected:
    void SetUp() override
    {
        client = session.ConnectFirst(&g_window);
        ASSERT_EQ(client, 0);
        ASSERT_TRUE(session.Claim(client, kOurs));
    }
    // The data packets the driver has put on the bus so far.
    size_t DataPacketsOut() { return session.DriverFrames(1, IsData).size(); }
    static long long MsSince(std::chrono::steady_clock::time_point begin)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    }
    int AddPeer(uint8_t perCts = 255, int channel = 1, uint32_t windowGapMs = 0)
    {
        velko_sim::J1939PeerConfig peer;
        peer.address = kPeer;
        peer.rtsMaxPackets = perCts;
        peer.channel = channel;
        peer.rtsPacketGapMs = windowGapMs;
        return session.sim->AddJ1939Peer(peer);
    }
    // The times the adapter put the driver's BAM announcement and data
    // packets on the bus, in order.
    std::vector<uint64_t> BamFrameTimes()
    {
        std::vector<uint64_t> times;
        for (const auto& r : session.sim->BusLog(1)) {
            if (r.sender == velko_sim::AdapterSim::kAdapterNode && (IsControl(r.frame, 32) || IsData(r.frame)))
                times.push_back(r.timeMs);
        }
        return times;
    }
    // The connection-management frames the peer got, data bytes each.
    std::vector<std::vector<uint8_t>> PeerGot(int peer)
    {
        std::vector<std::vector<uint8_t>> got;
        for (const auto& c : session.sim->J1939PeerState(peer).received) got.push_back(c.data);
        return got;
    }

    J1939Session session;
    short client = -1;
};

// --- BAM out ---------------------------------------------------------------

TEST_F(Transport, BamOutAnnouncesThenSendsPaddedPacketsFiftyMsApart)
{
    velko_sim::J1939EcuConfig listener;
    listener.address = 0x10;
    const int ecu = session.sim->AddJ1939Ecu(listener);
    const std::vector<uint8_t> data = Counting(9);
    EXPECT_EQ(session.Send(client, J1939Message(0x1FEEC, 0x85, kOurs, 0xFF, data), 1), 0);
    ASSERT_EQ(session.WaitForDriverFrames(1, 2, IsData, 2000).size(), 2u);

    auto announcements = session.DriverFrames(1, [](const CanFrame& f) { return IsControl(f, 32); });
    ASSERT_EQ(announcements.size(), 1u);
    EXPECT_EQ(announcements[0].id, (5u << 26) | (0xECFFu << 8) | kOurs) << "priority of the message, to 255";
    EXPECT_EQ(announcements[0].Bytes(), (std::vector<uint8_t>{32, 9, 0, 2, 0xFF, 0xEC, 0xFE, 0x01}));
    auto log = session.sim->BusLog(1);
    std::vector<velko_sim::BusRecord> packets;
    uint64_t announced = 0;
    for (const auto& r : log) {
        if (r.sender != velko_sim::AdapterSim::kAdapterNode) continue;
        if (IsControl(r.frame, 32)) announced = r.timeMs;
        if (IsData(r.frame)) packets.push_back(r);
    }
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].frame.Bytes(), (std::vector<uint8_t>{1, data[0], data[1], data[2], data[3], data[4], data[5],
                                                              data[6]}));
    EXPECT_EQ(packets[1].frame.Bytes(), (std::vector<uint8_t>{2, data[7], data[8], 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(packets[1].frame.Ps(), 0xFF);
    EXPECT_GE(packets[0].timeMs - announced, 50u);
    EXPECT_GE(packets[1].timeMs - packets[0].timeMs, 50u);

    ASSERT_TRUE(WaitFor([&] { return !session.sim->J1939EcuState(ecu).received.empty(); }, 2000));
    const auto got = session.sim->J1939EcuState(ecu).received.back();
    EXPECT_EQ(got.pgn, 0x1FEECu);
    EXPECT_EQ(got.source, kOurs);
    EXPECT_EQ(got.data, data);
}

// A BAM of 1785 bytes takes 255 packets 50 ms apart, about 13 s: a blocking
// send of it waits that long, until its last packet is on the bus, and
// succeeds; one of the same size from another node comes in meanwhile.
TEST_F(Transport, LongestBamGoesOutAndComesInWhole)
{
    velko_sim::J1939EcuConfig talker;
    talker.address = 0x11;
    const int ecu = session.sim->AddJ1939Ecu(talker);
    ASSERT_TRUE(session.sim->WaitForJ1939Claimed(ecu, 2000));
    const std::vector<uint8_t> in = Counting(1785);
    session.sim->J1939EcuSend(ecu, Message(0xFEDA, 0xFF, in));

    velko_sim::J1939EcuConfig listener;
    listener.address = 0x12;
    const int heard = session.sim->AddJ1939Ecu(listener);
    const std::vector<uint8_t> out = Counting(1785);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(session.Send(client, J1939Message(0xFEEB, 0x86, kOurs, 0xFF, out), 1), 0);
    const long long took = MsSince(begin);
    EXPECT_EQ(DataPacketsOut(), 255u) << "every packet on the bus when the send returns";
    EXPECT_GE(took, 254 * 50) << "the packets are 50 ms apart";
    // As the adapter put them on the bus, each frame at least 50 ms after
    // the one before (whole-millisecond ticks must not make it 49).
    const std::vector<uint64_t> times = BamFrameTimes();
    ASSERT_EQ(times.size(), 256u);
    size_t shortGaps = 0;
    for (size_t i = 1; i < times.size(); ++i) shortGaps += times[i] - times[i - 1] < 50 ? 1 : 0;
    EXPECT_EQ(shortGaps, 0u);
    auto announcement = session.DriverFrames(1, [](const CanFrame& f) { return IsControl(f, 32); });
    ASSERT_EQ(announcement.size(), 1u);
    EXPECT_EQ(announcement[0].Bytes(), (std::vector<uint8_t>{32, 0xF9, 0x06, 255, 0xFF, 0xEB, 0xFE, 0}));
    ASSERT_TRUE(WaitFor([&] { return !session.sim->J1939EcuState(heard).received.empty(); }, 2000));
    EXPECT_EQ(session.sim->J1939EcuState(heard).received.back().data, out);

    Received r;
    ASSERT_TRUE(session.Read(client, &r, 3000, 0xFEDA));
    EXPECT_EQ(r.how, 0x80 | 7) << "the announcement's priority, BAM bit set";
    EXPECT_EQ(r.source, 0x11);
    EXPECT_EQ(r.destination, 0xFF);
    EXPECT_EQ(r.data, in);
}

TEST_F(Transport, SecondBamOfOneSourceStartsWhenTheFirstHasEnded)
{
    // Neither send blocks, so the second message is handed over while the first is still going out
    // and has to wait its turn in the engine.
    EXPECT_EQ(session.Send(client, J1939Message(0xFEEC, 0x86, kOurs, 0xFF, Counting(20))), 0);
    EXPECT_EQ(session.Send(client, J1939Message(0xFEED, 0x86, kOurs, 0xFF, Counting(10))), 0);
    // One predicate takes both announcements and packets so that their order on the bus is kept.
    // 20 bytes need three packets and 10 bytes two, which with two announcements makes seven
    // frames.
    auto frames = session.WaitForDriverFrames(
        1, 7, [](const CanFrame& f) { return IsControl(f, 32) || IsData(f); }, 3000);
    ASSERT_EQ(frames.size(), 7u);
    // Announcement, 3 packets, announcement, 2 packets.
    EXPECT_TRUE(IsControl(frames[0], 32));
    EXPECT_EQ(frames[0].data[5], 0xEC);
    EXPECT_TRUE(IsData(frames[1]) && IsData(frames[2]) && IsData(frames[3]));
    EXPECT_TRUE(IsControl(frames[4], 32));
    EXPECT_EQ(frames[4].data[5], 0xED);
    EXPECT_EQ(frames[4].data[3], 2);
}

// A BAM send completes when the adapter has put its last packet on the bus,
// blocking or notified.
struct Completion {
    const char* what;
    bool blocking;
};

void PrintTo(const Completion& c, std::ostream* os) { *os << c.what; }

class BamCompletion : public Transport, public ::testing::WithParamInterface<Completion> {};

TEST_P(BamCompletion, ComesWithTheLastPacket)
{
    const std::vector<uint8_t> message = J1939Message(0xFEEC, 0x86, kOurs, 0xFF, Counting(64));  // 10 packets
    const auto begin = std::chrono::steady_clock::now();
    if (GetParam().blocking) {
        EXPECT_EQ(session.Send(client, message, 1), 0);
    } else {
        const short id = session.Send(client, message, 0, 1);
        EXPECT_TRUE(id >= 1 && id <= 126) << id;
        velko_rp1210::CClient* c = velko_rp1210::g_Connections.GetClient(client);
        ASSERT_NE(c, nullptr);
        auto* list = static_cast<velko_rp1210::CRp1210Client*>(c)->BlockedList();
        EXPECT_TRUE(WaitFor([&] { return list->PendingCount() == 0; }, 5000)) << "the notified send completes";
        c->Release();
    }
    const long long took = MsSince(begin);
    // Completion follows the adapter's echo of the last packet, which the
    // adapter sends once that packet is on the bus.
    EXPECT_EQ(DataPacketsOut(), 10u) << "every packet on the bus once the send has completed";
    EXPECT_GE(took, 9 * 50);
}

INSTANTIATE_TEST_SUITE_P(Sends, BamCompletion,
                         ::testing::Values(Completion{"Blocking", true}, Completion{"Notified", false}),
                         [](const ::testing::TestParamInfo<Completion>& info) { return info.param.what; });

// A blocking BAM queued behind another of the same source waits from the
// start of its own transfer: 2 packets give it 3100 ms from then, not from
// the call, and the 100 packets ahead take 5 s.
TEST_F(Transport, BlockingBamBehindAnotherWaitsFromTheStartOfItsOwnTransfer)
{
    EXPECT_EQ(session.Send(client, J1939Message(0xFEEC, 0x86, kOurs, 0xFF, Counting(700))), 0);  // 100 packets
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(session.Send(client, J1939Message(0xFEED, 0x86, kOurs, 0xFF, Counting(9)), 1), 0);
    EXPECT_GE(MsSince(begin), 99 * 50);
    auto frames = session.DriverFrames(1, [](const CanFrame& f) { return IsControl(f, 32) || IsData(f); });
    ASSERT_EQ(frames.size(), 1u + 100u + 1u + 2u) << "both transfers whole when the second send returns";
    EXPECT_TRUE(IsControl(frames[101], 32));
    EXPECT_EQ(frames[101].data[5], 0xED);
}

// A blocking BAM whose transfer is ended before its last packet returns the
// reason, and no packet of it follows.
struct Ending {
    const char* what;
    short result;
};

void PrintTo(const Ending& c, std::ostream* os) { *os << c.what; }

class BamEnded : public Transport, public ::testing::WithParamInterface<Ending> {};

TEST_P(BamEnded, BlockingSendReturnsTheReason)
{
    const std::string what = GetParam().what;
    auto send = std::async(std::launch::async, [this] {
        return session.Send(client, J1939Message(0xFEEC, 0x86, kOurs, 0xFF, Counting(1785)), 1);
    });
    ASSERT_TRUE(WaitFor([&] { return DataPacketsOut() >= 3; }, 5000));
    if (what == "AddressLost") {
        session.sim->InjectBusFrame(1, velko_sim::J1939Frame(6, 0xEE00, 0xFF, kOurs, NameBytes(1)));
    } else if (what == "OtherAddressClaimed") {
        ASSERT_EQ(session.Protect(client, 0x81, 0x1000), 0);
    } else {
        EXPECT_EQ(session.Disconnect(client), 0);
    }
    if (send.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the send never returned";
        std::abort();  // a call hangs: the process cannot end normally
    }
    EXPECT_EQ(send.get(), GetParam().result);
    // The transfer has ended: no more of its packets (an ended transfer
    // would go on at 20 a second).
    const size_t out = DataPacketsOut();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(DataPacketsOut(), out + 1) << "at most one packet already on its way";
    EXPECT_LT(DataPacketsOut(), 255u);
}

INSTANTIATE_TEST_SUITE_P(Endings, BamEnded,
                         ::testing::Values(Ending{"AddressLost", 153}, Ending{"OtherAddressClaimed", 153},
                                           Ending{"Disconnect", 148}),
                         [](const ::testing::TestParamInfo<Ending>& info) { return info.param.what; });

// The packets of a BAM stay at least 50 ms apart as the adapter puts them on
// the bus (J1939-21 asks 50 to 200 ms) when the adapter holds the channel's
// transmissions for a while in the middle of the transfer: none pile up
// behind the pause to go out back to back after it.
TEST_F(Transport, BamPacketsStayFiftyMsApartAcrossATransmitPause)
{
    EXPECT_EQ(session.Send(client, J1939Message(0xFEEC, 0x86, kOurs, 0xFF, Counting(140))), 0);  // 20 packets
    uint8_t adapterProtocol = 0;
    for (const auto& c : session.sim->ActiveConnections()) {
        if (c.connId == 215) adapterProtocol = c.adapterProtocol;
    }
    ASSERT_NE(adapterProtocol, 0);
    ASSERT_TRUE(WaitFor([&] { return DataPacketsOut() >= 3; }, 5000));
    session.sim->SendPause(adapterProtocol, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    session.sim->SendPause(adapterProtocol, false);
    ASSERT_TRUE(WaitFor([&] { return DataPacketsOut() == 20; }, 10000));
    const std::vector<uint64_t> times = BamFrameTimes();
    ASSERT_EQ(times.size(), 21u);
    uint64_t longest = 0;
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 50u) << "before frame " << i;
        longest = std::max(longest, times[i] - times[i - 1]);
    }
    EXPECT_GE(longest, 300u) << "the pause held the transfer";
}

// --- BAM in ------------------------------------------------------------------

TEST_F(Transport, BamInIsReassembledAndAGapDropsIt)
{
    const int peer = AddPeer();
    session.sim->J1939PeerSend(peer, Message(0xFEE0, 0xFF, Counting(9)));
    Received r;
    ASSERT_TRUE(session.Read(client, &r, 2000, 0xFEE0));
    EXPECT_EQ(r.how, 0x87);
    EXPECT_EQ(r.source, kPeer);
    EXPECT_EQ(r.destination, 0xFF);
    EXPECT_EQ(r.data, Counting(9));

    velko_sim::J1939PeerFaults gap;
    // 25 bytes make four packets. With packet 3 left out, packet 4 arrives where 3 is due, and
    // since a broadcast has no way to ask again, the transfer is given up.
    gap.skipPacket = 3;
    session.sim->J1939PeerSend(peer, Message(0xFEE1, 0xFF, Counting(25)), gap);
    // Waiting until the peer has finished makes sure the packet after the gap has been sent before
    // the client's silence and the transfer count are checked.
    ASSERT_TRUE(WaitFor([&] { return session.sim->J1939PeerState(peer).done; }, 2000));
    EXPECT_FALSE(session.Read(client, &r, 300, 0xFEE1));
    EXPECT_EQ(session.Engine(client)->ReceiveTransfers(), 0) << "dropped at the packet after the gap";
}

TEST_F(Transport, MalformedAnnouncementsReachTheClientsAsOrdinaryMessages)
{
    // Each row breaks one rule: 8 bytes fit a single frame, 1786 is one above the maximum and
    // would need 256 packets, more than the count byte holds, and 20 bytes need three packets, not
    // four.
    const std::vector<std::vector<uint8_t>> announcements = {
        {32, 8, 0, 2, 0xFF, 0xE0, 0xFE, 0},    // 8 bytes: no transfer
        {32, 0xFA, 6, 0, 0xFF, 0xE0, 0xFE, 0}, // 1786 bytes
        {32, 20, 0, 4, 0xFF, 0xE0, 0xFE, 0},   // 20 bytes in 4 packets
    };
    for (const auto& a : announcements) {
        session.sim->InjectBusFrame(1, velko_sim::J1939Frame(7, 0xEC00, 0xFF, kPeer, a));
        Received r;
        // The announcement comes back under its own PGN, 0xEC00, with its eight bytes unchanged,
        // not under the 0xFEE0 it announces.
        ASSERT_TRUE(session.Read(client, &r, 2000, 0xEC00));
        EXPECT_EQ(r.data, a);
        EXPECT_EQ(r.destination, 0xFF);
    }
    EXPECT_EQ(session.Engine(client)->ReceiveTransfers(), 0);
}

// --- RTS/CTS in --------------------------------------------------------------

struct Window {
    const char* what;
    uint8_t perCts;
    size_t size;
    std::vector<std::vector<uint8_t>> answers;  // what the peer gets, in order
    size_t packetsSent;                          // by the peer
    uint8_t skipPacket = 0;                      // left out once
    uint32_t windowGapMs = 0;                    // the peer's packets of a window this far apart
};

void PrintTo(const Window& c, std::ostream* os) { *os << c.what; }

// Combines the fixture's claimed client with a table row, so each row runs against a fresh
// session.
class RtsCts : public Transport, public ::testing::WithParamInterface<Window> {};

TEST_P(RtsCts, ClearToSendWindowsThenEndOfMessage)
{
    const Window& w = GetParam();
    const int peer = AddPeer(w.perCts, 1, w.windowGapMs);
    const std::vector<uint8_t> data = Counting(w.size);
    velko_sim::J1939PeerFaults faults;
    faults.skipPacket = w.skipPacket;
    session.sim->J1939PeerSend(peer, Message(0xEF00, kOurs, data), faults);
    Received r;
    ASSERT_TRUE(session.Read(client, &r, 3000, 0xEF00));
    EXPECT_EQ(r.source, kPeer);
    EXPECT_EQ(r.destination, kOurs);
    EXPECT_EQ(r.how, 7) << "the RTS's priority, no BAM bit";
    EXPECT_EQ(r.data, data);
    ASSERT_TRUE(WaitFor([&] { return session.sim->J1939PeerState(peer).done; }, 1000));
    EXPECT_EQ(PeerGot(peer), w.answers);
    for (const auto& c : session.sim->J1939PeerState(peer).received) EXPECT_EQ(c.source, kOurs);
    EXPECT_EQ(session.sim->J1939PeerState(peer).packetsSent, w.packetsSent);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, RtsCts,
    ::testing::Values(Window{"NoLimit", 255, 20, {Cts(3, 1, 0xEF00), EndOfMessage(20, 3, 0xEF00)}, 3},
                      Window{"TwoPerClearToSend", 2, 32,
                             {Cts(2, 1, 0xEF00), Cts(2, 3, 0xEF00), Cts(1, 5, 0xEF00), EndOfMessage(32, 5, 0xEF00)},
                             5},
                      Window{"Longest", 255, 1785, {Cts(255, 1, 0xEF00), EndOfMessage(1785, 255, 0xEF00)}, 255},
                      // 0 packets per clear-to-send is no limit there is: taken as none.
                      Window{"ZeroPerClearToSendIsNoLimit", 0, 20, {Cts(3, 1, 0xEF00), EndOfMessage(20, 3, 0xEF00)}, 3},
                      // Packet 3 of 10 lost: the clear-to-send that asks for it again
                      // starts the next window there, so none comes while the peer
                      // still sends one (it would abort).
                      Window{"AGapStartsTheWindowAgain", 4, 70,
                             {Cts(4, 1, 0xEF00), Cts(4, 3, 0xEF00), Cts(4, 7, 0xEF00), EndOfMessage(70, 10, 0xEF00)},
                             11, 3, 5}),
    [](const ::testing::TestParamInfo<Window>& info) { return info.param.what; });

TEST_F(Transport, RtsToAnAddressNoClientHoldsOpensATransferWithoutAnswer)
{
    const int peer = AddPeer();
    // The client holds 0x80, so nobody on the driver's side owns 0x81. The engine still tracks the
    // transfer, but must not answer in the name of another node.
    session.sim->J1939PeerSend(peer, Message(0xEF00, 0x81, Counting(20)));
    ASSERT_TRUE(WaitFor([&] { return session.Engine(client)->ReceiveTransfers() == 1; }, 1000));
    // Gives a wrongly sent answer time to reach the peer before its list is checked for being
    // empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(PeerGot(peer).empty());
    EXPECT_TRUE(WaitFor([&] { return session.Engine(client)->ReceiveTransfers() == 0; }, 2500))
        << "dropped when its 1250 ms run out";
}

TEST_F(Transport, GapIsAskedForAgainOnceAndARepeatChangesNothing)
{
    const int peer = AddPeer();
    velko_sim::J1939PeerFaults faults;
    faults.skipPacket = 2;
    faults.repeatPacket = 3;
    const std::vector<uint8_t> data = Counting(27);  // 4 packets
    // The request after the gap, Cts(3, 2), covers packets 2 to 4, so packets 3 and 4 are granted
    // a second time although they were already sent.
    session.sim->J1939PeerSend(peer, Message(0xEF00, kOurs, data), faults);
    Received r;
    ASSERT_TRUE(session.Read(client, &r, 3000, 0xEF00));
    EXPECT_EQ(r.data, data);
    ASSERT_TRUE(WaitFor([&] { return session.sim->J1939PeerState(peer).done; }, 1000));
    // Packets 1, 3, 3 (repeat), 4 arrive; the gap at 3 asks for packet 2
    // once, the repeat and packet 4 do not ask again.
    EXPECT_EQ(PeerGot(peer), (std::vector<std::vector<uint8_t>>{Cts(4, 1, 0xEF00), Cts(3, 2, 0xEF00),
                                                                 EndOfMessage(27, 4, 0xEF00)}));
    EXPECT_FALSE(session.Read(client, &r, 200, 0xEF00)) << "delivered once";
}

TEST_F(Transport, PeerThatFallsSilentOrAbortsLeavesNoMessage)
{
    const int peer = AddPeer();
    velko_sim::J1939PeerFaults silent;
    silent.stopAfter = 1;
    session.sim->J1939PeerSend(peer, Message(0xEF00, kOurs, Counting(20)), silent);
    ASSERT_TRUE(WaitFor([&] { return session.Engine(client)->ReceiveTransfers() == 1; }, 1000));
    EXPECT_TRUE(WaitFor([&] { return session.Engine(client)->ReceiveTransfers() == 0; }, 2000))
        << "dropped after 750 ms without a packet, no abort sent";
    Received r;
    EXPECT_FALSE(session.Read(client, &r, 100, 0xEF00));

    // The abort ends the transfer at once, not at its time-out: packet 2,
    // put on the bus right after the abort, finds no transfer and reaches
    // the client as an ordinary message (a transfer still open would take
    // it, and would live 750 ms after packet 1).
    velko_sim::J1939PeerFaults abort;
    abort.abortAfter = 1;
    session.sim->J1939PeerSend(peer, Message(0xEF00, kOurs, Counting(20)), abort);
    ASSERT_TRUE(WaitFor([&] { return session.sim->J1939PeerState(peer).abandoned; }, 5000));
    const std::vector<uint8_t> packet2 = {2, 8, 15, 22, 29, 36, 43, 50};
    session.sim->InjectBusFrame(1, velko_sim::J1939Frame(7, 0xEB00, kOurs, kPeer, packet2));
    ASSERT_TRUE(session.Read(client, &r, 5000, 0xEB00)) << "packet 2 after the abort";
    EXPECT_EQ(r.data, packet2);
    EXPECT_TRUE(WaitFor([&] { return session.Engine(client)->ReceiveTransfers() == 0; }, 5000));
    EXPECT_FALSE(session.Read(client, &r, 300, 0xEF00));
    EXPECT_TRUE(session.DriverFrames(1, [](const CanFrame& f) { return IsControl(f, 255); }).empty());
}

// --- Two channels --------------------------------------------------------------

TEST(TransportChannels, TwoChannelsClaimAndReceiveAtOnce)
{
    J1939Session session;
    ASSERT_TRUE(session.started);
    const short first = session.Connect(2);
    const short second = session.Connect(3);
    ASSERT_EQ(first, 0);
    ASSERT_EQ(second, 1);
    // Both clients share one adapter, but each channel needs its own engine, or claims and
    // transfers of one bus would mix with those of the other.
    ASSERT_NE(session.Engine(first), session.Engine(second));
    // Protect returns before the claim is settled, so both claims are under way together. The same
    // address is fine on both, since the channels are separate buses.
    ASSERT_EQ(session.Protect(first, kOurs), 0);
    ASSERT_EQ(session.Protect(second, kOurs), 0);
    ASSERT_TRUE(session.WaitForClaimState(first, 3, 2000));
    ASSERT_TRUE(session.WaitForClaimState(second, 3, 2000));
    // Exactly one claim on each bus shows that neither channel's claim was repeated or also sent
    // on the other.
    EXPECT_EQ(session.DriverFrames(1, IsClaim).size(), 1u);
    EXPECT_EQ(session.DriverFrames(2, IsClaim).size(), 1u);

    int peers[2];
    for (int ch = 1; ch <= 2; ++ch) {
        velko_sim::J1939PeerConfig peer;
        peer.address = kPeer;
        peer.channel = ch;
        peers[ch - 1] = session.sim->AddJ1939Peer(peer);
    }
    // The sizes differ, 40 and 60 bytes, so a message delivered through the wrong channel would
    // fail the data comparison.
    session.sim->J1939PeerSend(peers[0], Message(0xEF00, kOurs, Counting(40)));
    session.sim->J1939PeerSend(peers[1], Message(0xEF00, kOurs, Counting(60)));
    // Two broadcasts go out while the peers' transfers come in. Each has 30 bytes, which makes the
    // five data frames per channel awaited at the end.
    EXPECT_EQ(session.Send(first, J1939Message(0xFEEC, 0x86, kOurs, 0xFF, Counting(30))), 0);
    EXPECT_EQ(session.Send(second, J1939Message(0xFEEC, 0x86, kOurs, 0xFF, Counting(30))), 0);

    Received r;
    ASSERT_TRUE(session.Read(first, &r, 3000, 0xEF00));
    EXPECT_EQ(r.data, Counting(40));
    ASSERT_TRUE(session.Read(second, &r, 3000, 0xEF00));
    EXPECT_EQ(r.data, Counting(60));
    EXPECT_FALSE(session.Read(first, &r, 200, 0xEF00)) << "each channel's message only on its own channel";
    EXPECT_EQ(session.WaitForDriverFrames(1, 5, IsData, 2000).size(), 5u);
    EXPECT_EQ(session.WaitForDriverFrames(2, 5, IsData, 2000).size(), 5u);
}

// --- The application packetizes ---------------------------------------------------

TEST(TransportOff, ClientThatPacketizesItselfGetsTransportAndClaimFramesUnprocessed)
{
    J1939Session session;
    ASSERT_TRUE(session.started);
    // The last argument says that the application packetizes. The Transport fixture is not used
    // because it connects without this flag and claims an address.
    const short client = session.Connect(2, 1);
    ASSERT_EQ(client, 0);
    // The channel has to be active before the peer sends, or the announcement could pass before
    // the driver listens.
    ASSERT_TRUE(session.sim->WaitForActive(215, 3000));
    velko_sim::J1939PeerConfig config;
    config.address = kPeer;
    const int peer = session.sim->AddJ1939Peer(config);
    session.sim->J1939PeerSend(peer, Message(0xFEE0, 0xFF, Counting(9)));

    Received r;
    // Read throws away messages with other PGNs, so the frames have to be asked for in the order
    // they arrive: the announcement first, then packets 1 and 2.
    ASSERT_TRUE(session.Read(client, &r, 2000, 0xEC00));
    EXPECT_EQ(r.data[0], 32);
    ASSERT_TRUE(session.Read(client, &r, 2000, 0xEB00));
    EXPECT_EQ(r.data[0], 1);
    ASSERT_TRUE(session.Read(client, &r, 2000, 0xEB00));
    EXPECT_EQ(r.data[0], 2);
    // A request normally carries a three-byte PGN. This one has two, and the client still gets it
    // because nothing is filtered for it in this mode.
    session.sim->InjectBusFrame(1, velko_sim::J1939Frame(6, 0xEA00, 0xFF, 0x07, {0x00, 0xEE}));
    ASSERT_TRUE(session.Read(client, &r, 2000, 0xEA00)) << "a two-byte request is not dropped either";
    // The nine bytes must not also arrive put together under their own PGN, since putting them
    // together is now the application's work.
    EXPECT_FALSE(session.Read(client, &r, 200, 0xFEE0));
}

}  // namespace
