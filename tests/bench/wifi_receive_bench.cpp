// End-to-end receive throughput: the adapter simulator's traffic generators
// put frames with a running counter on one or four CAN channels, the WiFi
// link of libpxdr32 (loaded with dlopen, as an application loads it)
// receives them, and one CAN client per channel reads them with
// RP1210_ReadMessage on a thread of its own. Each run lasts a few seconds
// on a simulator of its own; the counters say how many frames were sent,
// delivered and lost (a counter gap), and the delivered rate.
//
// Rates are per channel: 4 channels at 8000 frames/s is 32000 frames/s in
// all; 20000 frames/s looks for the limit. (A real 250 kbit/s bus carries about 1900 such frames/s; the
// simulated bus has no bit timing, so the figures show the driver's limits.)
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter_sim.h"
#include "support/family_library.h"
#include "support/loopback_address.h"

namespace {

using namespace velko_test;

constexpr int kTrafficMs = 3000;
// After the traffic stops: how long the readers may go without a new frame
// before the run ends.
constexpr int kDrainQuietMs = 500;

struct Channel {
    const char* protocol;   // the client's protocol string
    int deviceId;           // the internal INI's device for it
    uint8_t connId;         // its 250 kbit/s connection
    int simChannel;
};

const Channel kChannels[4] = {
    {"CAN", 1, 215, 1},
    {"CAN_CH2", 2, 218, 2},
    {"CAN_CH3", 3, 221, 3},
    {"CAN_CH4", 4, 158, 4},
};

// libpxdr32 with a data directory of INI files that put the four CAN
// channels on devices 1 to 4 (all of device type WIFI, so they share one
// adapter connection) and map RP1210 device 2 of each protocol to them.
// Loaded once: the driver keeps its paths for the whole process.
class Host {
public:
    Host()
    {
        char pattern[] = "/tmp/velko_bench_XXXXXX";
        m_dir = mkdtemp(pattern);
        Write("pxdr32_internal.ini",
              "[VendorInformation]\nProtocols=1,2,3,4\n\n"
              "[ProtocolInformation1]\nProtocolString=CAN\nDevices=1\n\n"
              "[ProtocolInformation2]\nProtocolString=CAN_CH2\nDevices=2\n\n"
              "[ProtocolInformation3]\nProtocolString=CAN_CH3\nDevices=3\n\n"
              "[ProtocolInformation4]\nProtocolString=CAN_CH4\nDevices=4\n\n"
              "[DeviceInformation1]\nDeviceParams=WIFI,215\n\n"
              "[DeviceInformation2]\nDeviceParams=WIFI,218\n\n"
              "[DeviceInformation3]\nDeviceParams=WIFI,221\n\n"
              "[DeviceInformation4]\nDeviceParams=WIFI,158\n");
        Write("pxrn2map.ini",
              "[CAN.2.1]\nDeviceID=1\n\n[CAN_CH2.2.1]\nDeviceID=2\n\n"
              "[CAN_CH3.2.1]\nDeviceID=3\n\n[CAN_CH4.2.1]\nDeviceID=4\n");
        lib = std::make_unique<FamilyLibrary>("pxdr32");
        lib->Get<SetPathFn>("VelkoSetDataPath")(m_dir.c_str());
        connect = lib->Get<ClientConnectFn>("RP1210_ClientConnect");
        disconnect = lib->Get<ClientDisconnectFn>("RP1210_ClientDisconnect");
        read = lib->Get<ReadMessageFn>("RP1210_ReadMessage");
        command = lib->Get<SendCommandFn>("RP1210_SendCommand");
    }
    ~Host()
    {
        std::string rm = "rm -rf '" + m_dir + "'";
        if (system(rm.c_str()) != 0) {
            // The directory stays behind.
        }
    }

    // The adapter address the next connect uses.
    void SelectAdapter(const std::string& address) { Write("px2_ip_adr.ini", "[SELECTED]\nIP=" + address + "\nTYPE=1\n"); }

    std::unique_ptr<FamilyLibrary> lib;
    ClientConnectFn connect = nullptr;
    ClientDisconnectFn disconnect = nullptr;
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

Host& TheHost()
{
    static Host host;
    return host;
}

// What one client's reader saw.
struct ReaderCounts {
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> gaps{0};        // frames missing between two read
    std::atomic<uint64_t> backwards{0};   // a counter at or below the last one
    std::atomic<uint64_t> overflows{0};   // reads answered -139
    std::atomic<uint64_t> errors{0};      // any other negative answer
    std::atomic<int64_t> lastReadMs{0};
};

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Reads until stop; a record is the timestamp (4), the identifier type (1),
// the identifier (4) and the data, whose first four bytes hold the
// generator's counter, least significant first.
void ReadLoop(short client, const std::atomic<bool>& stop, ReaderCounts& counts)
{
    Host& host = TheHost();
    char record[256];
    int64_t expected = 0;
    while (!stop.load()) {
        short n = host.read(client, record, sizeof record, 0);
        if (n > 0) {
            if (n >= 13) {
                const uint8_t* d = reinterpret_cast<const uint8_t*>(record) + 9;
                int64_t counter = static_cast<int64_t>(uint32_t{d[0]} | (uint32_t{d[1]} << 8) |
                                                       (uint32_t{d[2]} << 16) | (uint32_t{d[3]} << 24));
                if (counter > expected) counts.gaps += static_cast<uint64_t>(counter - expected);
                if (counter < expected) ++counts.backwards;
                expected = counter + 1;
            }
            ++counts.delivered;
            counts.lastReadMs = NowMs();
        } else if (n == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        } else if (n == -139) {
            ++counts.overflows;
        } else {
            ++counts.errors;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

void BM_WifiReceive(benchmark::State& state)
{
    const double ratePerChannel = static_cast<double>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    // A fresh simulator per run: one of this process's four addresses.
    static int run = 0;
    const std::string address = UniqueLoopbackAddress(run++ % 4);

    Host& host = TheHost();
    for (auto _ : state) {
        velko_sim::AdapterSimOptions options;
        options.address = address;
        options.family = 1;
        velko_sim::AdapterSim sim(options);
        std::string error;
        if (!sim.Start(&error)) {
            state.SkipWithError(("simulator: " + error).c_str());
            break;
        }
        host.SelectAdapter(address);

        std::vector<short> clients;
        bool ready = true;
        for (int c = 0; c < channels && ready; ++c) {
            std::string protocol = kChannels[c].protocol;
            short id = host.connect(nullptr, 2, &protocol[0], 0, 0, 0);
            if (id < 0 || id > 127) {
                state.SkipWithError(("connect " + protocol + ": " + std::to_string(id)).c_str());
                ready = false;
                break;
            }
            clients.push_back(id);
            short pass = host.command(3, id, nullptr, 0);  // every message passes the filters
            if (pass != 0) {
                state.SkipWithError(("all filters pass: " + std::to_string(pass)).c_str());
                ready = false;
            } else if (!sim.WaitForActive(kChannels[c].connId, 3000)) {
                state.SkipWithError("connection not active");
                ready = false;
            }
        }

        std::atomic<bool> stop{false};
        std::vector<std::unique_ptr<ReaderCounts>> counts;
        std::vector<std::thread> readers;
        std::vector<int> traffic;
        int64_t startMs = 0, endMs = 0;
        if (ready) {
            for (size_t c = 0; c < clients.size(); ++c) {
                counts.push_back(std::make_unique<ReaderCounts>());
                readers.emplace_back(ReadLoop, clients[c], std::cref(stop), std::ref(*counts.back()));
            }
            startMs = NowMs();
            for (int c = 0; c < channels; ++c) {
                velko_sim::TrafficConfig config;
                config.channel = kChannels[c].simChannel;
                config.framesPerSecond = ratePerChannel;
                traffic.push_back(sim.AddTraffic(config));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kTrafficMs));
            for (int id : traffic) sim.StopTraffic(id);
            endMs = NowMs();
            // Let the readers catch up until nothing new comes for a while.
            uint64_t sentNow = 0;
            for (int id : traffic) sentNow += sim.TrafficSent(id);
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                uint64_t delivered = 0;
                int64_t last = 0;
                for (auto& cnt : counts) {
                    delivered += cnt->delivered;
                    last = std::max(last, cnt->lastReadMs.load());
                }
                if (delivered >= sentNow || NowMs() - std::max(last, endMs) > kDrainQuietMs) break;
            }
            stop = true;
            for (auto& t : readers) t.join();
        }
        for (short id : clients) host.disconnect(id);

        uint64_t sent = 0, delivered = 0, gaps = 0, backwards = 0, overflows = 0, errors = 0;
        for (int id : traffic) sent += sim.TrafficSent(id);
        for (auto& cnt : counts) {
            delivered += cnt->delivered;
            gaps += cnt->gaps;
            backwards += cnt->backwards;
            overflows += cnt->overflows;
            errors += cnt->errors;
        }
        sim.Stop();
        if (!ready) break;

        const double seconds = static_cast<double>(endMs - startMs) / 1000.0;
        state.counters["sent"] = static_cast<double>(sent);
        state.counters["delivered"] = static_cast<double>(delivered);
        state.counters["lost"] = static_cast<double>(sent > delivered ? sent - delivered : 0);
        state.counters["gaps"] = static_cast<double>(gaps);
        state.counters["reordered"] = static_cast<double>(backwards);
        state.counters["overflows"] = static_cast<double>(overflows);
        state.counters["read_errors"] = static_cast<double>(errors);
        state.counters["delivered_per_s"] = seconds > 0 ? static_cast<double>(delivered) / seconds : 0;
    }
}
BENCHMARK(BM_WifiReceive)
    ->ArgNames({"fps_per_channel", "channels"})
    ->ArgsProduct({{1000, 4000, 8000, 20000}, {1, 4}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
