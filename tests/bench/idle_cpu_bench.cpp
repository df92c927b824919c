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
#include <cstdio>
#include <map>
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
    std::vector<int> skip = session.simulatorThreads;
    skip.push_back(CallingThreadId());
    const std::map<int, ThreadSample> before = SampleThreads(skip);
    const auto begin = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kSample);
    const std::map<int, ThreadSample> after = SampleThreads(skip);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    for (const auto& [id, a] : after) {
        const ThreadSample d = Difference(before, id, a);
        std::printf("%s: thread %d \"%s\"%s, waiting in %s: %.4f%% of a core, %.1f wake-ups/s\n", label, id,
                    a.name.c_str(), id == hostReader ? " (host, blocked in RP1210_ReadMessage)" : "",
                    a.waitingIn.empty() ? "?" : a.waitingIn.c_str(), static_cast<double>(d.runNs) / (seconds * 1e7),
                    static_cast<double>(d.switches) / seconds);
    }
    std::fflush(stdout);
    const ThreadSample total = Total(before, after);
    state.counters["threads"] = static_cast<double>(after.size());
    state.counters["cpu_pct_of_core"] = static_cast<double>(total.runNs) / (seconds * 1e7);
    state.counters["wakeups_per_s"] = static_cast<double>(total.switches) / seconds;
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
