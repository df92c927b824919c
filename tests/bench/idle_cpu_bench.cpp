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
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "can_bench_session.h"

namespace {

using namespace velko_bench;

constexpr auto kSettle = std::chrono::milliseconds(1000);
constexpr auto kSample = std::chrono::seconds(10);

struct ThreadSample {
    std::string name;
    std::string waitingIn;  // the kernel function it sleeps in (wchan)
    uint64_t runNs = 0;
    uint64_t switches = 0;  // voluntary and involuntary
};

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

uint64_t StatusField(const std::string& status, const std::string& key)
{
    const size_t at = status.find(key + ":");
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + key.size() + 1, nullptr, 10);
}

// Every thread of the process but those in `skip`, by thread ID.
std::map<int, ThreadSample> SampleThreads(const std::vector<int>& skip)
{
    std::map<int, ThreadSample> samples;
    for (int id : ThreadIds()) {
        if (std::find(skip.begin(), skip.end(), id) != skip.end()) continue;
        const std::string dir = "/proc/self/task/" + std::to_string(id) + "/";
        ThreadSample s;
        s.name = ReadFile(dir + "comm");
        if (!s.name.empty() && s.name.back() == '\n') s.name.pop_back();
        s.waitingIn = ReadFile(dir + "wchan");
        s.runNs = std::strtoull(ReadFile(dir + "schedstat").c_str(), nullptr, 10);
        const std::string status = ReadFile(dir + "status");
        s.switches = StatusField(status, "voluntary_ctxt_switches") + StatusField(status, "nonvoluntary_ctxt_switches");
        samples[id] = s;
    }
    return samples;
}

// Samples the driver's threads over kSample and reports their sum as
// percent of one core and wake-ups a second; each thread's share on stdout.
void MeasureIdle(benchmark::State& state, const CanSession& session, int hostReader, const char* label)
{
    std::vector<int> skip = session.simulatorThreads;
    skip.push_back(static_cast<int>(syscall(SYS_gettid)));
    const std::map<int, ThreadSample> before = SampleThreads(skip);
    const auto begin = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kSample);
    const std::map<int, ThreadSample> after = SampleThreads(skip);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    double totalNs = 0, totalSwitches = 0;
    int threads = 0;
    for (const auto& [id, a] : after) {
        auto b = before.find(id);
        const uint64_t runNs = a.runNs - (b != before.end() ? b->second.runNs : 0);
        const uint64_t switches = a.switches - (b != before.end() ? b->second.switches : 0);
        totalNs += static_cast<double>(runNs);
        totalSwitches += static_cast<double>(switches);
        ++threads;
        std::printf("%s: thread %d \"%s\"%s, waiting in %s: %.4f%% of a core, %.1f wake-ups/s\n", label, id,
                    a.name.c_str(), id == hostReader ? " (host, blocked in RP1210_ReadMessage)" : "",
                    a.waitingIn.empty() ? "?" : a.waitingIn.c_str(), static_cast<double>(runNs) / (seconds * 1e7),
                    static_cast<double>(switches) / seconds);
    }
    std::fflush(stdout);
    state.counters["threads"] = threads;
    state.counters["cpu_pct_of_core"] = totalNs / (seconds * 1e7);
    state.counters["wakeups_per_s"] = totalSwitches / seconds;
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
    CanHost& host = TheHost();
    for (auto _ : state) {
        std::atomic<int> readerId{-1};
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            readerId = static_cast<int>(syscall(SYS_gettid));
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
        session->sim->WriteFrameNow(1, velko_sim::CanFrame::Make(0x18FEF100, true, {1}));
        reader.join();
    }
}
BENCHMARK(BM_IdleClientBlockedInRead)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
