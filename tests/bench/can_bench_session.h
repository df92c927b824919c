// What the end-to-end CAN benchmarks share: a host session with one CAN
// client of libpxdr32 connected to the adapter simulator, and the median
// and 99th percentile of per-iteration times as counters.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "adapter_sim.h"
#include "bindings/api_session.h"
#include "thread_times.h"

namespace velko_bench {

using namespace velko_test;

constexpr uint8_t kCanConnection = 215;  // CAN channel 1 at 250 kbit/s

inline uint64_t SteadyNs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// A host session (tests/bindings/api_session.h: libpxdr32 loaded with
// dlopen, the simulator on this process's loopback address) with one CAN
// client on RP1210 device 2 (device 1, connection 215) whose filters let
// everything through, its connection active. One per process, shared by
// the benchmarks of a file.
class CanSession {
public:
    // The session, or the run skipped with the reason.
    static CanSession* GetOrSkip(benchmark::State& state)
    {
        static CanSession* session = nullptr;
        static std::string failure;
        if (session == nullptr && failure.empty()) {
            auto s = std::unique_ptr<CanSession>(new CanSession);
            if (s->Open(&failure)) session = s.release();
        }
        if (session == nullptr) state.SkipWithError(failure.c_str());
        return session;
    }

    std::unique_ptr<ApiSession> api;
    short client = -1;
    // The threads the simulator started (all others are the driver's or
    // the host's).
    std::vector<int> simulatorThreads;

private:
    CanSession() = default;

    bool Open(std::string* error)
    {
        const std::vector<int> before = ThreadIds();
        api = std::make_unique<ApiSession>();
        for (int id : ThreadIds())
            if (!std::binary_search(before.begin(), before.end(), id)) simulatorThreads.push_back(id);
        if (!api->started) {
            *error = "simulator did not start";
            return false;
        }
        client = api->Connect("CAN");
        if (client < 0 || client > 127) {
            *error = "connect: " + std::to_string(client);
            return false;
        }
        const short pass = api->PassAll(client);
        if (pass != 0) {
            *error = "all filters pass: " + std::to_string(pass);
            return false;
        }
        if (!api->sim->WaitForActive(kCanConnection, 3000)) {
            *error = "connection not active";
            return false;
        }
        return true;
    }
};

// Per-iteration times in microseconds, reported as <prefix>p50_us and
// <prefix>p99_us (nearest rank).
class TimeSamples {
public:
    void Reserve(size_t n) { m_us.reserve(n); }
    void AddNs(uint64_t ns) { m_us.push_back(static_cast<double>(ns) / 1000.0); }
    size_t Size() const { return m_us.size(); }

    void Report(benchmark::State& state, const std::string& prefix = "")
    {
        if (m_us.empty()) return;
        std::sort(m_us.begin(), m_us.end());
        state.counters[prefix + "p50_us"] = Rank(0.50);
        state.counters[prefix + "p99_us"] = Rank(0.99);
        state.counters[prefix + "max_us"] = m_us.back();
    }

private:
    double Rank(double fraction) const
    {
        size_t i = static_cast<size_t>(fraction * static_cast<double>(m_us.size()) + 0.999999);
        i = std::min(std::max<size_t>(i, 1), m_us.size());
        return m_us[i - 1];
    }

    std::vector<double> m_us;
};

// A CAN frame of the driver's: type 1 (29-bit), the identifier most
// significant byte first, 8 data bytes carrying a counter.
inline std::vector<char> CanSendRecord(uint32_t counter)
{
    std::vector<char> m = {1, 0x18, static_cast<char>(0xFE), static_cast<char>(0xF1), 0x00};
    for (int i = 0; i < 8; ++i) m.push_back(static_cast<char>(i < 4 ? counter >> (8 * i) : 0));
    return m;
}

}  // namespace velko_bench
