// End-to-end receive throughput and loss. The adapter simulator's traffic
// generators put 29-bit frames carrying a running counter on 1 to 4 CAN
// channels; the WiFi link of libpxdr32 (loaded with dlopen, as an
// application loads it) receives them, and one client per channel (CAN or
// J1939) reads them with RP1210_ReadMessage on a thread of its own.
//
// Each sweep raises the offered rate (doubling from 25000 frames/s per
// channel) until frames are lost and the delivered rate stops rising, or the
// rate reaches kMaxTotalFps, then bisects between the last rate without loss
// and the first with loss. Every point runs kTrafficMs on a simulator of its
// own, whose adapter holds kAdapterQueuePackets for a driver that reads too
// slowly and then drops frames (counted apart). The bare TCP reader
// (tools/bench-area/bare_adapter_reader.h) sweeps rates from 100000 frames/s
// per channel up on the same adapter packets without the driver; each driver
// sweep reports its peak as a fraction of the reader's on as many channels.
//
// The points go to standard output as "sweep" lines and, when
// VELKO_BENCH_SWEEP_OUT names a file, are appended to it as CSV (for the
// report's plot). A real 250 kbit/s bus carries about 1900 such frames/s;
// the simulated bus has no bit timing, so the figures show the driver's
// limits.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter_sim.h"
#include "bare_adapter_reader.h"
#include "support/family_library.h"
#include "support/loopback_address.h"

namespace {

using namespace velko_test;

constexpr int kTrafficMs = 1000;
// After the traffic stops: how long the readers may go without a new frame,
// and how long they may take in all, before the point ends.
constexpr int kDrainQuietMs = 300;
constexpr int kDrainMaxMs = 1000;
constexpr double kStartFpsPerChannel = 25000;
// The bare reader keeps up far beyond the driver: its sweep starts higher.
constexpr double kBaselineStartFpsPerChannel = 100000;
constexpr double kMaxTotalFps = 8e6;
constexpr int kBisections = 2;
// Packets of about 20 frames the simulated adapter holds for a driver that
// reads too slowly (TCP backpressure) before it drops frames: about 1 MB.
constexpr size_t kAdapterQueuePackets = 2000;

enum class Clients { kCan, kJ1939, kMixed };

struct Channel {
    const char* can;    // the CAN client's protocol string
    const char* j1939;  // the J1939 client's
    uint8_t connId;     // the channel's 250 kbit/s connection
    int simChannel;
};

const Channel kChannels[4] = {
    {"CAN", "J1939", 215, 1},
    {"CAN_CH2", "J1939_CH2", 218, 2},
    {"CAN_CH3", "J1939_CH3", 221, 3},
    {"CAN_CH4", "J1939_CH4", 158, 4},
};

// A J1939 client on channels 1 and 3 of a mixed sweep, a CAN client on 2 and 4
// (index: 0 to 3).
bool IsJ1939(Clients kind, int index)
{
    return kind == Clients::kJ1939 || (kind == Clients::kMixed && index % 2 == 0);
}

// libpxdr32 with a data directory of INI files that put the four CAN
// channels on devices 1 to 4 (all of device type WIFI, so they share one
// adapter connection) and map RP1210 device 2 of each CAN and J1939
// protocol to them. Loaded once: the driver keeps its paths for the whole
// process.
class Host {
public:
    Host()
    {
        char pattern[] = "/tmp/velko_bench_XXXXXX";
        m_dir = mkdtemp(pattern);
        std::string internal = "[VendorInformation]\nProtocols=1,2,3,4,5,6,7,8\n\n";
        std::string map;
        for (int c = 0; c < 4; ++c) {
            const std::string device = std::to_string(c + 1);
            for (int j = 0; j < 2; ++j) {
                const std::string protocol = j == 0 ? kChannels[c].can : kChannels[c].j1939;
                internal += "[ProtocolInformation" + std::to_string(c * 2 + j + 1) + "]\nProtocolString=" + protocol +
                            "\nDevices=" + device + "\n\n";
                map += "[" + protocol + ".2.1]\nDeviceID=" + device + "\n\n";
            }
        }
        for (int c = 0; c < 4; ++c)
            internal += "[DeviceInformation" + std::to_string(c + 1) + "]\nDeviceParams=WIFI," +
                        std::to_string(kChannels[c].connId) + "\n\n";
        Write("pxdr32_internal.ini", internal);
        Write("pxrn2map.ini", map);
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

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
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

// Reads until stop. A CAN record is the timestamp (4), the identifier type
// (1), the identifier (4) and the data; a J1939 record the timestamp (4),
// PGN (3), how/priority, source and destination, then the data. The data's
// first four bytes hold the generator's counter, least significant first.
void ReadLoop(short client, bool j1939, const std::atomic<bool>& stop, ReaderCounts& counts)
{
    Host& host = TheHost();
    const int counterAt = j1939 ? 10 : 9;
    char record[256];
    int64_t expected = 0;
    while (!stop.load()) {
        short n = host.read(client, record, sizeof record, 0);
        if (n > 0) {
            if (n >= counterAt + 4) {
                const uint8_t* d = reinterpret_cast<const uint8_t*>(record) + counterAt;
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

// One offered rate's outcome.
struct Point {
    double offeredFps = 0;    // in all channels
    double simSentFps = 0;    // what the generators achieved
    double deliveredFps = 0;  // records read per second, from the start to the last read
    uint64_t sent = 0, delivered = 0, gaps = 0, reordered = 0, overflows = 0, errors = 0;
    uint64_t adapterDropped = 0;  // of the lost frames: dropped by the adapter, its queue full
    std::string failure;          // set when the point could not run

    uint64_t Lost() const { return sent > delivered ? sent - delivered : 0; }
    bool Lossless() const { return Lost() == 0 && gaps == 0 && reordered == 0 && overflows == 0 && errors == 0; }
    double LossPercent() const { return sent == 0 ? 0 : 100.0 * static_cast<double>(Lost()) / static_cast<double>(sent); }
};

std::string NextAddress()
{
    static int run = 0;
    return UniqueLoopbackAddress(run++ % 4);
}

// The traffic of one point: generators on the first `channels` channels at
// ratePerChannel for kTrafficMs; returns the frames sent and fills the
// traffic's start and end.
uint64_t RunTraffic(velko_sim::AdapterSim& sim, int channels, double ratePerChannel, int64_t* startMs,
                    int64_t* endMs, double* simSentFps)
{
    std::vector<int> traffic;
    *startMs = NowMs();
    for (int c = 0; c < channels; ++c) {
        velko_sim::TrafficConfig config;
        config.channel = kChannels[c].simChannel;
        config.framesPerSecond = ratePerChannel;
        config.direct = true;
        traffic.push_back(sim.AddTraffic(config));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kTrafficMs));
    for (int id : traffic) sim.StopTraffic(id);
    *endMs = NowMs();
    uint64_t sent = 0;
    for (int id : traffic) sent += sim.TrafficSent(id);
    const double seconds = static_cast<double>(*endMs - *startMs) / 1000.0;
    *simSentFps = seconds > 0 ? static_cast<double>(sent) / seconds : 0;
    return sent;
}

velko_sim::AdapterSimOptions SimOptions()
{
    velko_sim::AdapterSimOptions options;
    options.address = NextAddress();
    options.family = 1;
    options.outputQueueLimit = kAdapterQueuePackets;
    return options;
}

// Waits until `delivered` reaches `sent` or stops rising; the time of the last frame.
template <typename Delivered, typename LastMs>
void Drain(uint64_t sent, int64_t endMs, Delivered delivered, LastMs lastMs)
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int64_t now = NowMs();
        if (delivered() >= sent || now - std::max(lastMs(), endMs) > kDrainQuietMs || now - endMs > kDrainMaxMs) return;
    }
}

bool StartSim(velko_sim::AdapterSim& sim, Point* p)
{
    std::string error;
    if (!sim.Start(&error)) p->failure = "simulator: " + error;
    return p->failure.empty();
}

// One point through the driver.
Point DriverPoint(Clients kind, int channels, double ratePerChannel)
{
    Point p;
    p.offeredFps = ratePerChannel * channels;
    const velko_sim::AdapterSimOptions options = SimOptions();
    velko_sim::AdapterSim sim(options);
    if (!StartSim(sim, &p)) return p;
    Host& host = TheHost();
    host.SelectAdapter(options.address);

    std::vector<short> clients;
    for (int c = 0; c < channels && p.failure.empty(); ++c) {
        std::string protocol = IsJ1939(kind, c) ? kChannels[c].j1939 : kChannels[c].can;
        short id = host.connect(nullptr, 2, &protocol[0], 0, 0, 0);
        if (id < 0 || id > 127) {
            p.failure = "connect " + protocol + ": " + std::to_string(id);
            break;
        }
        clients.push_back(id);
        short pass = host.command(3, id, nullptr, 0);  // every message passes the filters
        if (pass != 0)
            p.failure = "all filters pass: " + std::to_string(pass);
        else if (!sim.WaitForActive(kChannels[c].connId, 3000))
            p.failure = "connection not active";
    }

    if (p.failure.empty()) {
        std::atomic<bool> stop{false};
        std::vector<std::unique_ptr<ReaderCounts>> counts;
        std::vector<std::thread> readers;
        for (size_t c = 0; c < clients.size(); ++c) {
            counts.push_back(std::make_unique<ReaderCounts>());
            readers.emplace_back(ReadLoop, clients[c], IsJ1939(kind, static_cast<int>(c)), std::cref(stop),
                                 std::ref(*counts.back()));
        }
        int64_t startMs = 0, endMs = 0;
        p.sent = RunTraffic(sim, channels, ratePerChannel, &startMs, &endMs, &p.simSentFps);
        auto delivered = [&] {
            uint64_t d = 0;
            for (auto& cnt : counts) d += cnt->delivered;
            return d;
        };
        auto lastMs = [&] {
            int64_t last = 0;
            for (auto& cnt : counts) last = std::max(last, cnt->lastReadMs.load());
            return last;
        };
        Drain(p.sent - sim.DirectFramesDropped(), endMs, delivered, lastMs);
        p.adapterDropped = sim.DirectFramesDropped();
        stop = true;
        for (auto& t : readers) t.join();
        for (auto& cnt : counts) {
            p.delivered += cnt->delivered;
            p.gaps += cnt->gaps;
            p.reordered += cnt->backwards;
            p.overflows += cnt->overflows;
            p.errors += cnt->errors;
        }
        const double seconds = static_cast<double>(std::max(lastMs(), startMs + 1) - startMs) / 1000.0;
        p.deliveredFps = static_cast<double>(p.delivered) / seconds;
    }
    for (short id : clients) host.disconnect(id);
    sim.Stop();
    return p;
}

// One point through the bare TCP reader.
Point BaselinePoint(int channels, double ratePerChannel)
{
    Point p;
    p.offeredFps = ratePerChannel * channels;
    const velko_sim::AdapterSimOptions options = SimOptions();
    velko_sim::AdapterSim sim(options);
    if (!StartSim(sim, &p)) return p;
    std::vector<uint8_t> ids;
    for (int c = 0; c < channels; ++c) ids.push_back(kChannels[c].connId);
    velko_bench::BareAdapterReader reader;
    std::string error;
    if (!reader.Start(options.address, options.port, ids, &error)) {
        p.failure = "bare reader: " + error;
        return p;
    }
    for (int c = 0; c < channels && p.failure.empty(); ++c)
        if (!sim.WaitForActive(kChannels[c].connId, 3000)) p.failure = "connection not active";
    if (p.failure.empty()) {
        int64_t startMs = 0, endMs = 0;
        p.sent = RunTraffic(sim, channels, ratePerChannel, &startMs, &endMs, &p.simSentFps);
        Drain(
            p.sent - sim.DirectFramesDropped(), endMs, [&] { return reader.Frames(); },
            [&] { return reader.LastFrameMs(); });
        p.adapterDropped = sim.DirectFramesDropped();
        p.delivered = reader.Frames();
        p.gaps = reader.Gaps();
        const double seconds = static_cast<double>(std::max(reader.LastFrameMs(), startMs + 1) - startMs) / 1000.0;
        p.deliveredFps = static_cast<double>(p.delivered) / seconds;
    }
    reader.Stop();
    sim.Stop();
    return p;
}

void Record(const std::string& series, int channels, const Point& p)
{
    std::printf("sweep %-8s channels %d  offered %9.0f/s  simulator sent %9.0f/s  delivered %9.0f/s  lost %llu "
                "(%.3f%%, %llu of them by the adapter)  gaps %llu  overflows %llu%s%s\n",
                series.c_str(), channels, p.offeredFps, p.simSentFps, p.deliveredFps,
                static_cast<unsigned long long>(p.Lost()), p.LossPercent(),
                static_cast<unsigned long long>(p.adapterDropped), static_cast<unsigned long long>(p.gaps),
                static_cast<unsigned long long>(p.overflows), p.failure.empty() ? "" : "  failed: ",
                p.failure.c_str());
    std::fflush(stdout);
    const char* path = std::getenv("VELKO_BENCH_SWEEP_OUT");
    if (path == nullptr || *path == '\0' || !p.failure.empty()) return;
    std::ofstream out(path, std::ios::app);
    out << series << ',' << channels << ',' << p.offeredFps << ',' << p.simSentFps << ',' << p.deliveredFps << ','
        << p.sent << ',' << p.delivered << ',' << p.Lost() << ',' << p.adapterDropped << ',' << p.gaps << ','
        << p.overflows << '\n';
}

struct SweepResult {
    std::vector<Point> points;
    double noLossFps = 0;     // highest offered rate without loss
    double firstLossFps = 0;  // lowest offered rate with loss
    double peakDeliveredFps = 0;
    double peakSimSentFps = 0;
    uint64_t overflows = 0;
    uint64_t adapterDropped = 0;
    bool generatorLimited = false;  // the generators fell short of the offered rate
    std::string failure;
};

// Doubles the rate until loss and a delivered rate that no longer rises (or
// the cap, or generators that fall short), then bisects between the last
// rate without loss and the first with loss; with loss at the first rate,
// halves it instead.
template <typename Probe>
SweepResult Sweep(const std::string& series, int channels, double startPerChannel, bool bisect, Probe probe)
{
    SweepResult r;
    auto run = [&](double perChannel) {
        Point p = probe(perChannel);
        Record(series, channels, p);
        if (!p.failure.empty()) {
            r.failure = p.failure;
            return false;
        }
        if (!p.Lossless() && (r.firstLossFps == 0 || p.offeredFps < r.firstLossFps)) r.firstLossFps = p.offeredFps;
        r.points.push_back(p);
        // The highest rate without loss below the lowest with loss.
        r.noLossFps = 0;
        for (const Point& q : r.points)
            if (q.Lossless() && (r.firstLossFps == 0 || q.offeredFps < r.firstLossFps))
                r.noLossFps = std::max(r.noLossFps, q.offeredFps);
        r.peakDeliveredFps = std::max(r.peakDeliveredFps, p.deliveredFps);
        r.peakSimSentFps = std::max(r.peakSimSentFps, p.simSentFps);
        r.overflows += p.overflows;
        r.adapterDropped += p.adapterDropped;
        return true;
    };
    double rate = startPerChannel;
    double lastDelivered = 0;
    for (;;) {
        if (!run(rate)) return r;
        const Point& p = r.points.back();
        const bool flat = p.deliveredFps < lastDelivered * 1.1;
        lastDelivered = std::max(lastDelivered, p.deliveredFps);
        if (p.simSentFps < 0.9 * p.offeredFps) r.generatorLimited = true;
        if ((r.firstLossFps != 0 && flat) || r.generatorLimited || rate * 2 * channels > kMaxTotalFps) break;
        rate *= 2;
    }
    if (!bisect || r.firstLossFps == 0) return r;
    for (int i = 0; i < kBisections && r.noLossFps == 0; ++i)
        if (!run(r.firstLossFps / 2 / channels)) return r;
    for (int i = 0; i < kBisections && r.noLossFps != 0; ++i) {
        const double mid = std::sqrt(r.noLossFps * r.firstLossFps);
        if (!run(mid / channels)) return r;
    }
    return r;
}

// The bare reader's peak per channel count, for the driver sweeps' fraction.
std::map<int, double>& BaselinePeaks()
{
    static std::map<int, double> peaks;
    return peaks;
}

void Report(benchmark::State& state, const SweepResult& r)
{
    if (!r.failure.empty()) {
        state.SkipWithError(r.failure.c_str());
        return;
    }
    const Point* firstLoss = nullptr;
    for (const Point& p : r.points)
        if (p.offeredFps == r.firstLossFps) firstLoss = &p;
    state.counters["no_loss_fps"] = r.noLossFps;
    state.counters["first_loss_fps"] = r.firstLossFps;
    state.counters["loss_pct_there"] = firstLoss != nullptr ? firstLoss->LossPercent() : 0;
    state.counters["peak_delivered_fps"] = r.peakDeliveredFps;
    state.counters["sim_sent_fps"] = r.peakSimSentFps;
    state.counters["overflows"] = static_cast<double>(r.overflows);
    state.counters["adapter_dropped"] = static_cast<double>(r.adapterDropped);
    state.counters["generator_limited"] = r.generatorLimited ? 1 : 0;
    state.counters["points"] = static_cast<double>(r.points.size());
}

// A sweep is one run of a few seconds.
void OneRun(benchmark::internal::Benchmark* b) { b->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime(); }

void BM_BareTcpReader(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    for (auto _ : state) {
        SweepResult r = Sweep("baseline", channels, kBaselineStartFpsPerChannel, false,
                              [channels](double perChannel) { return BaselinePoint(channels, perChannel); });
        BaselinePeaks()[channels] = r.peakDeliveredFps;
        Report(state, r);
    }
}
BENCHMARK(BM_BareTcpReader)->ArgName("channels")->DenseRange(1, 4)->Apply(OneRun);

void BM_ReceiveSweep(benchmark::State& state, Clients kind)
{
    const int channels = static_cast<int>(state.range(0));
    const char* series = kind == Clients::kCan ? "can" : kind == Clients::kJ1939 ? "j1939" : "mixed";
    TheHost();
    for (auto _ : state) {
        SweepResult r = Sweep(series, channels, kStartFpsPerChannel, true,
                              [kind, channels](double perChannel) { return DriverPoint(kind, channels, perChannel); });
        Report(state, r);
        auto baseline = BaselinePeaks().find(channels);
        if (baseline != BaselinePeaks().end() && baseline->second > 0)
            state.counters["of_baseline"] = r.peakDeliveredFps / baseline->second;
    }
}
BENCHMARK_CAPTURE(BM_ReceiveSweep, can, Clients::kCan)->ArgName("channels")->DenseRange(1, 4)->Apply(OneRun);
BENCHMARK_CAPTURE(BM_ReceiveSweep, j1939, Clients::kJ1939)->ArgName("channels")->Arg(1)->Arg(4)->Apply(OneRun);
BENCHMARK_CAPTURE(BM_ReceiveSweep, mixed, Clients::kMixed)->ArgName("channels")->Arg(4)->Apply(OneRun);

}  // namespace
