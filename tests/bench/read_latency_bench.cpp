// Receive latency end to end: the adapter simulator writes one CAN frame to
// the driver's socket and notes the time just before the write; a thread of
// the host blocked in RP1210_ReadMessage notes when the call returns the
// frame. One frame in flight at a time, 0.2 to 1 ms apart. Beside it, in the
// same run, the same measurement on a bare loopback TCP connection: a write
// of that many bytes on one end to a thread blocked in recv on the other.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

#include "can_bench_session.h"
#include "loopback_tcp_pair.h"

namespace {

using namespace velko_bench;

constexpr int kFrames = 3000;
constexpr size_t kPacketBytes = 26;  // about the adapter packet of one handed-up CAN frame

// What the reader hands back for the frame in flight: its counter and the
// time the read returned it. The writer waits for `done` before the next.
struct Handback {
    std::atomic<uint32_t> done{0};  // counter of the last frame read + 1
    std::atomic<uint64_t> readNs{0};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> errors{0};
};

bool WaitForHandback(const Handback& h, uint32_t value)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (h.done.load(std::memory_order_acquire) != value) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// The gap before the next frame, so that frames do not meet the driver's
// threads at one phase only.
std::chrono::microseconds NextGap(std::mt19937& random)
{
    return std::chrono::microseconds(std::uniform_int_distribution<int>(200, 1000)(random));
}

void BM_AdapterWriteToBlockingRead(benchmark::State& state)
{
    CanSession* session = CanSession::GetOrSkip(state);
    if (session == nullptr) return;
    ApiSession& host = *session->api;
    const short client = session->client;
    for (auto _ : state) {
        Handback h;
        // A record: timestamp (4), identifier type (1), identifier (4), data;
        // the counter in the first four data bytes.
        std::thread reader([&] {
            char record[64];
            while (!h.stop.load()) {
                const short n = host.read(client, record, sizeof record, 1);
                const uint64_t now = SteadyNs();
                if (n >= 13) {
                    const uint8_t* d = reinterpret_cast<const uint8_t*>(record) + 9;
                    const uint32_t counter = d[0] | (d[1] << 8) | (d[2] << 16) | (uint32_t{d[3]} << 24);
                    h.readNs.store(now, std::memory_order_relaxed);
                    h.done.store(counter + 1, std::memory_order_release);
                } else if (n < 0) {
                    ++h.errors;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
        TimeSamples latency;
        latency.Reserve(kFrames);
        std::mt19937 random(19);
        uint64_t unwritten = 0, unread = 0;
        for (uint32_t i = 0; i < kFrames; ++i) {
            std::this_thread::sleep_for(NextGap(random));
            const velko_sim::CanFrame frame = velko_sim::CanFrame::Make(
                0x18FEF100, true,
                {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16),
                 static_cast<uint8_t>(i >> 24), 0, 0, 0, 0});
            const uint64_t written = session->api->sim->WriteFrameNow(1, frame);
            if (!WaitForHandback(h, i + 1)) {
                ++unread;
                break;
            }
            if (written == 0) {
                ++unwritten;
                continue;
            }
            latency.AddNs(h.readNs.load(std::memory_order_relaxed) - written);
        }
        // The reader is blocked in its read: one more frame lets it see stop.
        h.stop = true;
        session->api->sim->WriteFrameNow(1, velko_sim::CanFrame::Make(0x18FEF100, true, {0xFF, 0xFF, 0xFF, 0xFF}));
        reader.join();
        state.counters["frames"] = static_cast<double>(latency.Size());
        state.counters["not_written_at_once"] = static_cast<double>(unwritten);
        state.counters["not_read"] = static_cast<double>(unread);
        state.counters["read_errors"] = static_cast<double>(h.errors.load());
        latency.Report(state);
        if (unread != 0) state.SkipWithError("a frame was not read within 2 s");
    }
}
BENCHMARK(BM_AdapterWriteToBlockingRead)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the same pattern of writes on a bare loopback TCP
// connection, read by a thread blocked in recv.
void BM_LoopbackTcpWriteToBlockingRecv(benchmark::State& state)
{
    LoopbackTcpPair pair;
    if (!pair.OpenOrSkip(state)) return;
    for (auto _ : state) {
        Handback h;
        std::thread reader([&] {
            char b[kPacketBytes];
            while (LoopbackTcpPair::ReadAll(pair.far, b, sizeof b)) {
                const uint64_t now = SteadyNs();
                const uint8_t* d = reinterpret_cast<const uint8_t*>(b);
                h.readNs.store(now, std::memory_order_relaxed);
                h.done.store((d[0] | (d[1] << 8) | (d[2] << 16) | (uint32_t{d[3]} << 24)) + 1,
                             std::memory_order_release);
            }
        });
        TimeSamples latency;
        latency.Reserve(kFrames);
        std::mt19937 random(19);
        for (uint32_t i = 0; i < kFrames; ++i) {
            std::this_thread::sleep_for(NextGap(random));
            char b[kPacketBytes] = {static_cast<char>(i), static_cast<char>(i >> 8), static_cast<char>(i >> 16),
                                    static_cast<char>(i >> 24)};
            const uint64_t written = SteadyNs();
            if (!LoopbackTcpPair::WriteAll(pair.near, b, sizeof b) || !WaitForHandback(h, i + 1)) break;
            latency.AddNs(h.readNs.load(std::memory_order_relaxed) - written);
        }
        pair.CloseNear();
        reader.join();
        state.counters["frames"] = static_cast<double>(latency.Size());
        latency.Report(state);
    }
}
BENCHMARK(BM_LoopbackTcpWriteToBlockingRecv)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
