// The J1939 engine's transport protocol end to end against the adapter
// simulator: how soon a clear-to-send answers an RTS to a claimed address,
// and how long a 1785-byte BAM out and one in take against their floor of
// 50 ms per packet.
// The driver runs in its static form behind family 1's exports.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "j1939/j1939_session.h"
#include "thread_times.h"

namespace {

using namespace velko_test;
using namespace velko_bench;

constexpr uint8_t kOurs = 0x80;
constexpr uint8_t kPeer = 0x30;
// A 1785-byte BAM: 255 packets, at least 50 ms apart.
constexpr int kPackets = 255;
constexpr double kFloorMs = kPackets * 50.0;

// The threads the session's simulator started.
std::vector<int>& SimulatorThreads()
{
    static std::vector<int> threads;
    return threads;
}

J1939Session* NewSession()
{
    const std::vector<int> before = ThreadIds();
    auto* session = new J1939Session;
    for (int id : ThreadIds())
        if (!std::binary_search(before.begin(), before.end(), id)) SimulatorThreads().push_back(id);
    return session;
}

// One session for the process (the driver sets its data directory up once
// per process): a J1939 client on channel 1 that holds address 0x80.
J1939Session* Session(short* client)
{
    static J1939Session* session = NewSession();
    static short id = -1;
    if (id < 0) {
        id = session->ConnectFirst();
        if (id != 0 || !session->Claim(id, kOurs)) id = 128;
    }
    *client = id;
    return id == 0 ? session : nullptr;
}

J1939Session* SessionOrSkip(benchmark::State& state, short* client)
{
    J1939Session* session = Session(client);
    if (session == nullptr) state.SkipWithError("no claimed J1939 client");
    return session;
}

// The simulator's transport peer at kPeer on channel 1, one per session.
int Peer(J1939Session& session)
{
    static const int peer = [&session] {
        velko_sim::J1939PeerConfig config;
        config.address = kPeer;
        return session.sim->AddJ1939Peer(config);
    }();
    return peer;
}

// A message of the peer's: `size` counting data bytes to `destination`.
velko_sim::J1939Message PeerMessage(uint32_t pgn, uint8_t destination, size_t size)
{
    velko_sim::J1939Message message;
    message.pgn = pgn;
    message.destination = destination;
    message.data = Counting(size);
    return message;
}

bool IsOurCts(const velko_sim::BusRecord& r)
{
    return r.sender == velko_sim::AdapterSim::kAdapterNode && IsControl(r.frame, 17) && r.frame.Ps() == kPeer;
}

// From the RTS put on the bus to the engine's clear-to-send on the bus: the
// adapter's hand-over, the link, the receive dispatcher, the engine, the
// transport queue, the transmit thread and the link again. Each iteration
// runs one 20-byte transfer to its end.
void BM_RtsToClearToSend(benchmark::State& state)
{
    short client = -1;
    J1939Session* s = SessionOrSkip(state, &client);
    if (s == nullptr) return;
    J1939Session& session = *s;
    const int peer = Peer(session);
    const velko_sim::J1939Message message = PeerMessage(0xEF00, kOurs, 20);
    size_t from = 0;
    for (auto _ : state) {
        from = session.sim->BusLog(1).size();
        const auto begin = std::chrono::steady_clock::now();
        session.sim->J1939PeerSend(peer, message);
        const auto cts = session.sim->WaitForBusFrame(1, IsOurCts, 3000, from);
        const auto end = std::chrono::steady_clock::now();
        if (!cts) {
            state.SkipWithError("no clear-to-send");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
        if (!WaitFor([&] { return session.sim->J1939PeerState(peer).done; }, 3000)) {
            state.SkipWithError("transfer not acknowledged");
            return;
        }
        Received r;
        session.Read(client, &r, 1000, 0xEF00);
    }
}
BENCHMARK(BM_RtsToClearToSend)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

// A 1785-byte BAM: 255 packets after the announcement, at least 50 ms
// apart, so its floor is 255 x 50 ms. Reported: the time from the
// announcement to the last packet on the bus, the floor, the time above it
// per packet, and the driver's threads' CPU time and wake-ups a second
// meanwhile (the simulator's and the sending thread not counted).
void BM_LongestBam(benchmark::State& state)
{
    short client = -1;
    J1939Session* s = SessionOrSkip(state, &client);
    if (s == nullptr) return;
    J1939Session& session = *s;
    double totalMs = 0;
    ThreadWindow threads(SimulatorThreads());
    for (auto _ : state) {
        const size_t from = session.sim->BusLog(1).size();
        if (session.Send(client, J1939Message(0xFEEB, 0x86, kOurs, 0xFF, Counting(1785))) != 0) {
            state.SkipWithError("send refused");
            return;
        }
        auto isOurs = [](const velko_sim::BusRecord& r) {
            return r.sender == velko_sim::AdapterSim::kAdapterNode && r.frame.extended;
        };
        const auto announcement = session.sim->WaitForBusFrame(
            1, [&](const velko_sim::BusRecord& r) { return isOurs(r) && IsControl(r.frame, 32); }, 3000, from);
        const auto last = session.sim->WaitForBusFrame(
            1, [&](const velko_sim::BusRecord& r) { return isOurs(r) && IsData(r.frame) && r.frame.data[0] == kPackets; },
            20000, from);
        if (!announcement || !last) {
            state.SkipWithError("transfer incomplete");
            return;
        }
        const double ms = static_cast<double>(last->timeMs - announcement->timeMs);
        totalMs += ms;
        state.SetIterationTime(ms / 1000.0);
    }
    threads.Close();
    threads.Print("BAM out");
    const ThreadSample driver = threads.Sum();
    state.counters["driver_cpu_pct_of_core"] = threads.CpuPercentOfCore(driver);
    state.counters["driver_wakeups_per_s"] = static_cast<double>(driver.switches) / threads.Seconds();
    const double ms = totalMs / static_cast<double>(state.iterations());
    state.counters["floor_ms"] = kFloorMs;
    state.counters["transfer_ms"] = ms;
    state.counters["over_floor_per_packet_ms"] = (ms - kFloorMs) / kPackets;
}
BENCHMARK(BM_LongestBam)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// A 1785-byte BAM in: a transport peer of the simulator broadcasts it, 50 ms
// from the announcement to the first packet and between packets. Reported:
// the time from the peer's start to the client's read of the whole message
// (`transfer_ms`, read by polling every 2 ms) against the floor of 255 x
// 50 ms, the peer's own span from announcement to last packet on the bus
// (`peer_span_ms`), and the time from the last packet to the read.
void BM_LongestBamIn(benchmark::State& state)
{
    short client = -1;
    J1939Session* s = SessionOrSkip(state, &client);
    if (s == nullptr) return;
    J1939Session& session = *s;
    const int peer = Peer(session);
    const velko_sim::J1939Message message = PeerMessage(0xFEEC, 0xFF, 1785);
    double totalMs = 0, spanMs = 0;
    for (auto _ : state) {
        const size_t from = session.sim->BusLog(1).size();
        const auto begin = std::chrono::steady_clock::now();
        session.sim->J1939PeerSend(peer, message);
        Received r;
        const bool read = session.Read(client, &r, 20000, 0xFEEC);
        const auto end = std::chrono::steady_clock::now();
        if (!read || r.data != message.data || r.source != kPeer) {
            state.SkipWithError(read ? "message read differs from the one sent" : "message not read");
            return;
        }
        auto isPeers = [](const velko_sim::BusRecord& b) {
            return b.sender != velko_sim::AdapterSim::kAdapterNode && b.frame.extended && b.frame.Sa() == kPeer;
        };
        const auto announcement = session.sim->WaitForBusFrame(
            1, [&](const velko_sim::BusRecord& b) { return isPeers(b) && IsControl(b.frame, 32); }, 0, from);
        const auto last = session.sim->WaitForBusFrame(
            1, [&](const velko_sim::BusRecord& b) { return isPeers(b) && IsData(b.frame) && b.frame.data[0] == kPackets; },
            0, from);
        if (announcement && last) spanMs += static_cast<double>(last->timeMs - announcement->timeMs);
        const double ms = std::chrono::duration<double, std::milli>(end - begin).count();
        totalMs += ms;
        state.SetIterationTime(ms / 1000.0);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["floor_ms"] = kFloorMs;
    state.counters["transfer_ms"] = totalMs / iterations;
    state.counters["peer_span_ms"] = spanMs / iterations;
    state.counters["last_packet_to_read_ms"] = (totalMs - spanMs) / iterations;
}
BENCHMARK(BM_LongestBamIn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
