// CPU the driver costs with a CAN client connected to the adapter simulator
// and no traffic (the adapter's heartbeat and hardware status once a second
// only), over 10 s: the run time of every thread of the process but the
// simulator's and the benchmark's own main thread, from
// /proc/self/task/<tid>/schedstat (nanoseconds), and their context switches
// (wake-ups) from /proc/self/task/<tid>/status. Once with nobody calling the
// driver, once with a host thread blocked in RP1210_ReadMessage (its time
// counts, the driver's code runs on it). Each thread's share, with the
// kernel function it waits in (the driver's threads carry no names), is
// printed before the table.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "can_bench_session.h"

namespace {

using namespace velko_bench;

constexpr auto kSettle = std::chrono::milliseconds(1000);
constexpr auto kSample = std::chrono::seconds(10);

// Samples the driver's threads over kSample and reports their sum as
// percent of one core and wake-ups a second; each thread's share on stdout.
void MeasureIdle(benchmark::State& state, const CanSession& session, int hostReader, const char* label)
{
    ThreadWindow window(session.simulatorThreads);
    std::this_thread::sleep_for(kSample);
    window.Close();
    window.Print(label, hostReader, " (host, blocked in RP1210_ReadMessage)");
    const ThreadSample total = window.Sum();
    state.counters["threads"] = static_cast<double>(window.Threads());
    state.counters["cpu_pct_of_core"] = window.CpuPercentOfCore(total);
    state.counters["wakeups_per_s"] = static_cast<double>(total.switches) / window.Seconds();
}

void BM_IdleClient(benchmark::State& state)
{
    CanSession* session = CanSession::GetOrSkip(state);
    if (session == nullptr) return;
    for (auto _ : state) {
        std::this_thread::sleep_for(kSettle);
        MeasureIdle(state, *session, -1, "idle");
    }
}
BENCHMARK(BM_IdleClient)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdleClientBlockedInRead(benchmark::State& state)
{
    CanSession* session = CanSession::GetOrSkip(state);
    if (session == nullptr) return;
    ApiSession& host = *session->api;
    for (auto _ : state) {
        std::atomic<int> readerId{-1};
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            readerId = CallingThreadId();
            char record[64];
            while (!stop) {
                if (host.read(session->client, record, sizeof record, 1) < 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        std::this_thread::sleep_for(kSettle);
        MeasureIdle(state, *session, readerId, "blocked read");
        // One frame lets the blocked read return.
        stop = true;
        session->api->sim->WriteFrameNow(1, velko_sim::CanFrame::Make(0x18FEF100, true, {1}));
        reader.join();
    }
}
BENCHMARK(BM_IdleClientBlockedInRead)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
