// Transmit end to end: a CAN client of libpxdr32 sends 29-bit frames to the
// adapter simulator over its WiFi link. Non-blocking sends as fast as the
// driver takes them, and blocking sends one after the other (each returns
// once the adapter's echo of the frame is back); frames are counted where
// the simulator received them. Beside them, in the same run, the round trip
// of a bare loopback TCP write and echo of a message of that size. The
// driver's own threads' CPU time and wake-ups per frame come with each
// (the sending thread and the simulator's not counted).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "can_bench_session.h"
#include "loopback_tcp_pair.h"

namespace {

using namespace velko_bench;

constexpr auto kSendFor = std::chrono::seconds(2);
constexpr short kTxQueueFull = 137;
constexpr size_t kEchoBytes = 24;  // about the adapter packet of one CAN frame

// The vehicle messages (type 1) the simulator received from index `from`,
// and the time in ms between the first and the last of them.
struct AdapterCount {
    uint64_t frames = 0;
    uint64_t spanMs = 0;
};

AdapterCount CountAtAdapter(const velko_sim::AdapterSim& sim, size_t from)
{
    AdapterCount c;
    uint64_t first = 0, last = 0;
    const std::vector<velko_sim::DriverMessage> messages = sim.Messages();
    for (size_t i = from; i < messages.size(); ++i) {
        if (!messages[i].IsMessage(1)) continue;
        if (c.frames++ == 0) first = messages[i].timeMs;
        last = messages[i].timeMs;
    }
    c.spanMs = last - first;
    return c;
}

// The driver's threads' CPU time and wake-ups per frame over a window;
// each thread's share on stdout.
void ReportThreadCost(benchmark::State& state, ThreadWindow& window, uint64_t frames, const char* label)
{
    window.Close();
    window.Print(label);
    const ThreadSample total = window.Sum();
    const double n = frames > 0 ? static_cast<double>(frames) : 1.0;
    state.counters["driver_cpu_us_per_frame"] = static_cast<double>(total.runNs) / 1000.0 / n;
    state.counters["driver_wakeups_per_frame"] = static_cast<double>(total.switches) / n;
}

// Waits until the simulator has recorded `expected` more messages than at
// `from`, or nothing new has come for 500 ms.
void WaitForAdapter(const velko_sim::AdapterSim& sim, size_t from, uint64_t expected)
{
    size_t seen = sim.MessageCount();
    auto quietSince = std::chrono::steady_clock::now();
    while (seen - from < expected && std::chrono::steady_clock::now() - quietSince < std::chrono::milliseconds(500)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const size_t now = sim.MessageCount();
        if (now != seen) quietSince = std::chrono::steady_clock::now();
        seen = now;
    }
}

// Non-blocking sends for 2 s; a send refused with a full transmit queue is
// counted and tried again shortly after. frames_per_s is what arrived at
// the adapter over the time from its first to its last frame.
void BM_NonBlockingSend(benchmark::State& state)
{
    CanSession* session = CanSession::GetOrSkip(state);
    if (session == nullptr) return;
    ApiSession& host = *session->api;
    for (auto _ : state) {
        const size_t from = session->api->sim->MessageCount();
        uint64_t accepted = 0, queueFull = 0, errors = 0;
        ThreadWindow threads(session->simulatorThreads);
        const auto begin = std::chrono::steady_clock::now();
        uint32_t counter = 0;
        while (std::chrono::steady_clock::now() - begin < kSendFor) {
            std::vector<char> m = CanSendRecord(counter);
            const short r = host.send(session->client, m.data(), static_cast<short>(m.size()), 0, 0);
            if (r == 0) {
                ++accepted;
                ++counter;
            } else if (r == kTxQueueFull) {
                ++queueFull;
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            } else {
                ++errors;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        const double sendSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        WaitForAdapter(*session->api->sim, from, accepted);
        ReportThreadCost(state, threads, accepted, "non-blocking");
        const AdapterCount at = CountAtAdapter(*session->api->sim, from);
        state.counters["accepted"] = static_cast<double>(accepted);
        state.counters["queue_full"] = static_cast<double>(queueFull);
        state.counters["send_errors"] = static_cast<double>(errors);
        state.counters["at_adapter"] = static_cast<double>(at.frames);
        state.counters["missing"] = static_cast<double>(accepted > at.frames ? accepted - at.frames : 0);
        state.counters["accepted_per_s"] = static_cast<double>(accepted) / sendSeconds;
        state.counters["frames_per_s"] =
            at.spanMs > 0 ? static_cast<double>(at.frames - 1) * 1000.0 / static_cast<double>(at.spanMs) : 0;
    }
}
BENCHMARK(BM_NonBlockingSend)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Blocking sends one after another for 2 s: each call's time (the frame to
// the adapter, its echo back, the blocked caller woken) and the rate they
// reach.
void BM_BlockingSend(benchmark::State& state)
{
    CanSession* session = CanSession::GetOrSkip(state);
    if (session == nullptr) return;
    ApiSession& host = *session->api;
    for (auto _ : state) {
        const size_t from = session->api->sim->MessageCount();
        TimeSamples rounds;
        rounds.Reserve(100000);
        uint64_t ok = 0, errors = 0;
        uint32_t counter = 0;
        ThreadWindow threads(session->simulatorThreads);
        const auto begin = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - begin < kSendFor) {
            std::vector<char> m = CanSendRecord(counter++);
            const uint64_t t0 = SteadyNs();
            const short r = host.send(session->client, m.data(), static_cast<short>(m.size()), 0, 1);
            const uint64_t t1 = SteadyNs();
            if (r == 0) {
                ++ok;
                rounds.AddNs(t1 - t0);
            } else {
                ++errors;
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        WaitForAdapter(*session->api->sim, from, ok);
        ReportThreadCost(state, threads, ok, "blocking");
        const AdapterCount at = CountAtAdapter(*session->api->sim, from);
        state.counters["sent"] = static_cast<double>(ok);
        state.counters["send_errors"] = static_cast<double>(errors);
        state.counters["at_adapter"] = static_cast<double>(at.frames);
        state.counters["frames_per_s"] = static_cast<double>(at.frames) / seconds;
        rounds.Report(state, "round_trip_");
    }
}
BENCHMARK(BM_BlockingSend)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: a 24-byte write on one end of a loopback TCP connection,
// echoed by a thread blocked on the other end, read back whole; for 2 s.
void BM_LoopbackTcpRoundTrip(benchmark::State& state)
{
    LoopbackTcpPair pair;
    if (!pair.OpenOrSkip(state)) return;
    std::thread echo([&pair] {
        char b[kEchoBytes];
        while (LoopbackTcpPair::ReadAll(pair.far, b, sizeof b) && LoopbackTcpPair::WriteAll(pair.far, b, sizeof b)) {
        }
    });
    for (auto _ : state) {
        TimeSamples rounds;
        rounds.Reserve(200000);
        char b[kEchoBytes] = {1};
        uint64_t n = 0;
        const auto begin = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - begin < kSendFor) {
            const uint64_t t0 = SteadyNs();
            if (!LoopbackTcpPair::WriteAll(pair.near, b, sizeof b) || !LoopbackTcpPair::ReadAll(pair.near, b, sizeof b))
                break;
            rounds.AddNs(SteadyNs() - t0);
            ++n;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        state.counters["round_trips_per_s"] = static_cast<double>(n) / seconds;
        rounds.Report(state, "round_trip_");
    }
    pair.CloseNear();
    echo.join();
}
BENCHMARK(BM_LoopbackTcpRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
