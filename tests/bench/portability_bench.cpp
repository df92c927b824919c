// Figures for the portability layer on the paths every message takes: a
// record through a byte ring (a 7-byte device-frame header and its payload),
// 12-byte transmit tokens through a message queue, an event ping-pong
// between two threads, and a key read from a 200-line INI file (the driver
// reads its INI files on every connect).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "portability/devent.h"
#include "portability/dini.h"
#include "portability/msgq.h"
#include "portability/ring_buffer.h"

namespace {

constexpr int32_t kHeaderBytes = 7;
constexpr int32_t kTokenBytes = 12;

// ---- Ring buffer records ----

// One record in and out again per iteration: the writer checks the free room
// and puts header and payload under the ring's lock, the reader takes the
// header and then its payload.
void BM_RingRecordPutGet(benchmark::State& state)
{
    const int32_t payload = static_cast<int32_t>(state.range(0));
    RING_ID ring = RingCreate(32768);
    std::vector<uint8_t> in(static_cast<size_t>(payload), 0x5A), out(static_cast<size_t>(payload));
    uint8_t header[kHeaderBytes] = {1, 3, static_cast<uint8_t>(payload >> 8), static_cast<uint8_t>(payload), 1, 0, 0};
    uint8_t headerOut[kHeaderBytes];
    for (auto _ : state) {
        {
            RingHold hold(ring);
            if (RingFreeBytes(ring) >= kHeaderBytes + payload) {
                RingBufPut(ring, header, kHeaderBytes);
                RingBufPut(ring, in.data(), payload);
            }
        }
        RingBufGet(ring, headerOut, kHeaderBytes);
        benchmark::DoNotOptimize(RingBufGet(ring, out.data(), payload));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (kHeaderBytes + payload));
    RingDelete(ring);
}
BENCHMARK(BM_RingRecordPutGet)->Arg(8)->Arg(64)->Arg(512)->Arg(4096);

// Records of one size written by one thread and read by another through a
// 32768-byte ring, as the link's receive thread and the device's dispatcher
// share the receive ring. A full ring makes the writer retry (nothing is
// counted lost here: the figure is the transfer rate).
void BM_RingRecordProducerConsumer(benchmark::State& state)
{
    const int32_t payload = static_cast<int32_t>(state.range(0));
    const int64_t records = 20000;
    std::vector<uint8_t> in(static_cast<size_t>(payload), 0x33), out(static_cast<size_t>(payload));
    for (auto _ : state) {
        RING_ID ring = RingCreate(32768);
        std::thread writer([&] {
            uint8_t header[kHeaderBytes] = {1, 3, static_cast<uint8_t>(payload >> 8), static_cast<uint8_t>(payload),
                                            1, 0, 0};
            for (int64_t i = 0; i < records;) {
                RingHold hold(ring);
                if (RingFreeBytes(ring) >= kHeaderBytes + payload) {
                    RingBufPut(ring, header, kHeaderBytes);
                    RingBufPut(ring, in.data(), payload);
                    ++i;
                } else {
                    std::this_thread::yield();
                }
            }
        });
        uint8_t headerOut[kHeaderBytes];
        for (int64_t i = 0; i < records;) {
            RingHold hold(ring);
            if (RingNBytes(ring) >= kHeaderBytes + payload) {
                RingBufGet(ring, headerOut, kHeaderBytes);
                RingBufGet(ring, out.data(), payload);
                ++i;
            } else {
                std::this_thread::yield();
            }
        }
        writer.join();
        RingDelete(ring);
    }
    state.SetItemsProcessed(state.iterations() * records);
    state.SetBytesProcessed(state.iterations() * records * (kHeaderBytes + payload));
}
BENCHMARK(BM_RingRecordProducerConsumer)->Arg(8)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Message queues ----

void BM_MsgQTokenSendReceive(benchmark::State& state)
{
    MSG_Q_ID q = MsgQCreate(256, kTokenBytes);
    uint8_t token[kTokenBytes] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    uint8_t out[kTokenBytes];
    for (auto _ : state) {
        MsgQSend(q, token, kTokenBytes, 0, MSGQ_PRIORITY_NORMAL);
        benchmark::DoNotOptimize(MsgQReceive(q, out, kTokenBytes, 0));
    }
    state.SetItemsProcessed(state.iterations());
    MsgQDelete(q);
}
BENCHMARK(BM_MsgQTokenSendReceive);

// A producer thread sends tokens with an unlimited wait (blocking while the
// queue is full), the benchmark thread receives them with an unlimited wait.
void BM_MsgQTokenProducerConsumer(benchmark::State& state)
{
    const int32_t depth = static_cast<int32_t>(state.range(0));
    const int64_t tokens = 20000;
    for (auto _ : state) {
        MSG_Q_ID q = MsgQCreate(depth, kTokenBytes);
        std::thread producer([&] {
            uint8_t token[kTokenBytes] = {};
            for (int64_t i = 0; i < tokens; ++i) {
                std::memcpy(token, &i, sizeof i);
                MsgQSend(q, token, kTokenBytes, -1, MSGQ_PRIORITY_NORMAL);
            }
        });
        uint8_t out[kTokenBytes];
        int64_t received = 0;
        for (int64_t i = 0; i < tokens; ++i) {
            if (MsgQReceive(q, out, kTokenBytes, -1) == kTokenBytes) ++received;
        }
        producer.join();
        MsgQDelete(q);
        if (received != tokens) state.SkipWithError("tokens lost");
    }
    state.SetItemsProcessed(state.iterations() * tokens);
}
BENCHMARK(BM_MsgQTokenProducerConsumer)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Events ----

// Round trips: this thread signals ping and waits for pong; a partner thread
// waits for ping and signals pong. Auto-reset events, as the driver's wake-up
// events are.
void BM_DEventPingPong(benchmark::State& state)
{
    DEvent ping(false, true), pong(false, true);
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        while (ping.Wait(-1) == 0) {
            if (stop) break;
            pong.Signal();
        }
    });
    for (auto _ : state) {
        ping.Signal();
        pong.Wait(-1);
    }
    stop = true;
    ping.Signal();
    partner.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DEventPingPong)->UseRealTime();

// ---- INI reads ----

// A 200-line INI file in the style of a family's internal INI: 40 sections
// of a header, three keys and a blank line.
class IniFile {
public:
    IniFile()
    {
        char pattern[] = "/tmp/velko_bench_ini_XXXXXX";
        int fd = mkstemp(pattern);
        if (fd >= 0) close(fd);
        m_path = pattern;
        std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
        for (int s = 1; s <= 40; ++s) {
            out << "[ProtocolInformation" << s << "]\n"
                << "ProtocolString=PROTO" << s << "\n"
                << "ProtocolDescription=Protocol number " << s << " of the bench file\n"
                << "Devices=1,2,3\n\n";
        }
        m_wide.assign(m_path.begin(), m_path.end());
    }
    ~IniFile() { std::remove(m_path.c_str()); }
    const wchar_t* Path() const { return m_wide.c_str(); }

private:
    std::string m_path;
    std::wstring m_wide;
};

// Reads "Devices" of the first, the middle or the last section (range 1, 20
// or 40): every read reopens and scans the file.
void BM_DIniGetKeyValue(benchmark::State& state)
{
    IniFile file;
    const std::wstring section = L"ProtocolInformation" + std::to_wstring(state.range(0));
    DIni ini(file.Path());
    wchar_t out[64];
    for (auto _ : state) {
        int n = ini.GetKeyValue(section.c_str(), L"Devices", L"", out, 64);
        if (n != 5) {
            state.SkipWithError("key not read");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DIniGetKeyValue)->Arg(1)->Arg(20)->Arg(40);

// As the driver does on a connect: a DIni built on the path, one key read.
void BM_DIniOpenAndRead(benchmark::State& state)
{
    IniFile file;
    wchar_t out[64];
    for (auto _ : state) {
        DIni ini(file.Path());
        benchmark::DoNotOptimize(ini.GetKeyValue(L"ProtocolInformation40", L"ProtocolString", L"", out, 64));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DIniOpenAndRead);

}  // namespace
