// What the end-to-end CAN benchmarks share: libpxdr32 loaded with dlopen as
// a host loads it, with a data directory whose INI files put CAN channel 1
// of a WiFi adapter on device 1 (connection 215, 250 kbit/s) behind RP1210
// device 2 of "CAN"; an adapter simulator on one of this process's loopback
// addresses; CAN clients whose filters let everything through; and the
// median and 99th percentile of per-iteration times as counters.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "adapter_sim.h"
#include "support/family_library.h"
#include "support/loopback_address.h"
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

// The driver as a host sees it. Loaded once per process: the driver keeps
// its paths for the whole process.
class CanHost {
public:
    CanHost()
    {
        char pattern[] = "/tmp/velko_bench_XXXXXX";
        const char* dir = mkdtemp(pattern);
        m_dir = dir != nullptr ? dir : "/tmp";
        Write("pxdr32_internal.ini",
              "[VendorInformation]\nProtocols=1\n\n"
              "[ProtocolInformation1]\nProtocolString=CAN\nDevices=1\n\n"
              "[DeviceInformation1]\nDeviceParams=WIFI,215\n");
        Write("pxrn2map.ini", "[CAN.2.1]\nDeviceID=1\n");
        lib = std::make_unique<FamilyLibrary>("pxdr32");
        lib->Get<SetPathFn>("VelkoSetDataPath")(m_dir.c_str());
        connect = lib->Get<ClientConnectFn>("RP1210_ClientConnect");
        disconnect = lib->Get<ClientDisconnectFn>("RP1210_ClientDisconnect");
        send = lib->Get<SendMessageFn>("RP1210_SendMessage");
        read = lib->Get<ReadMessageFn>("RP1210_ReadMessage");
        command = lib->Get<SendCommandFn>("RP1210_SendCommand");
    }
    ~CanHost()
    {
        std::string rm = "rm -rf '" + m_dir + "'";
        if (system(rm.c_str()) != 0) {
            // The directory stays behind.
        }
    }
    CanHost(const CanHost&) = delete;
    CanHost& operator=(const CanHost&) = delete;

    // The adapter address the next connect uses.
    void SelectAdapter(const std::string& address) const
    {
        Write("px2_ip_adr.ini", "[SELECTED]\nIP=" + address + "\nTYPE=1\n");
    }

    // A CAN client on RP1210 device 2 whose filters let everything through;
    // its ID, or a negative result code (the connect's, or -1000 - the
    // filter command's).
    short ConnectCan() const
    {
        char protocol[] = "CAN";
        const short id = connect(nullptr, 2, protocol, 0, 0, 0);
        if (id < 0 || id > 127) return static_cast<short>(id > 0 ? -id : id);
        const short pass = command(3, id, nullptr, 0);
        if (pass != 0) {
            disconnect(id);
            return static_cast<short>(-1000 - pass);
        }
        return id;
    }

    std::unique_ptr<FamilyLibrary> lib;
    ClientConnectFn connect = nullptr;
    ClientDisconnectFn disconnect = nullptr;
    SendMessageFn send = nullptr;
    ReadMessageFn read = nullptr;
    SendCommandFn command = nullptr;

private:
    void Write(const std::string& name, const std::string& text) const
    {
        std::ofstream out(m_dir + "/" + name, std::ios::binary | std::ios::trunc);
        out << text;
    }

    std::string m_dir;
};

inline CanHost& TheHost()
{
    static CanHost host;
    return host;
}

// A simulator on this process's address `index` (0 to 3) with one CAN
// client of the driver connected to it and its connection active. One per
// process, shared by the benchmarks of a file; null (with the reason in
// *error) when it cannot be had.
class CanSession {
public:
    static CanSession* Get(std::string* error, int index = 0)
    {
        static CanSession* session = nullptr;
        static std::string failure;
        if (session == nullptr && failure.empty()) {
            auto s = std::unique_ptr<CanSession>(new CanSession);
            if (s->Open(index, &failure)) session = s.release();
        }
        *error = failure;
        return session;
    }

    // For a benchmark: the session, or the run skipped with the reason.
    static CanSession* GetOrSkip(benchmark::State& state, int index = 0)
    {
        std::string error;
        CanSession* s = Get(&error, index);
        if (s == nullptr) state.SkipWithError(error.c_str());
        return s;
    }

    std::unique_ptr<velko_sim::AdapterSim> sim;
    short client = -1;
    // The threads the simulator started (all others are the driver's or
    // the host's).
    std::vector<int> simulatorThreads;

private:
    CanSession() = default;

    bool Open(int index, std::string* error)
    {
        CanHost& host = TheHost();
        velko_sim::AdapterSimOptions options;
        options.address = UniqueLoopbackAddress(index);
        options.family = 1;
        sim = std::make_unique<velko_sim::AdapterSim>(options);
        const std::vector<int> before = ThreadIds();
        std::string why;
        if (!sim->Start(&why)) {
            *error = "simulator: " + why;
            return false;
        }
        for (int id : ThreadIds())
            if (!std::binary_search(before.begin(), before.end(), id)) simulatorThreads.push_back(id);
        host.SelectAdapter(options.address);
        client = host.ConnectCan();
        if (client < 0) {
            *error = "connect: " + std::to_string(client);
            return false;
        }
        if (!sim->WaitForActive(kCanConnection, 3000)) {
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
