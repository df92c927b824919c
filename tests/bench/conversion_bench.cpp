// Figures for the per-message conversions: a client's device frame into the
// link's adapter message (the transmit mailbox) and a received adapter
// message into a device frame, for a J1939/CAN frame and ISO 15765 messages
// of several sizes, and the transmit scheduler's J1939-to-CAN conversion.
// Bytes/s count the frame bytes converted.
//
// The receive conversion and the J1939-to-CAN conversion work in place, so
// every iteration first copies the original bytes back; that copy is part
// of the figure, as the receive thread copies each message out of its
// socket buffer too.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/tx_conversion.h"
#include "links/adapter_message.h"
#include "links/connection_table.h"

namespace {

using namespace velko_link;
using Bytes = std::vector<uint8_t>;

// The WiFi link's table with CAN (215, adapter protocol 255) and ISO15765
// (224, adapter protocol 241) of channel 1 active.
ConnectionTable& Table()
{
    static ConnectionTable* table = [] {
        auto* t = new ConnectionTable;
        for (int id : {215, 224}) {
            int row = t->FindConnection(static_cast<uint8_t>(id));
            if (row >= 0) t->SetActive(static_cast<size_t>(row), true);
        }
        return t;
    }();
    return *table;
}

void PutLengthBigEndian(Bytes& frame)
{
    const size_t length = frame.size() - 4;
    frame[2] = static_cast<uint8_t>(length >> 8);
    frame[3] = static_cast<uint8_t>(length);
}

void PutLengthLittleEndian(Bytes& message)
{
    const size_t length = message.size() - 4;
    message[2] = static_cast<uint8_t>(length);
    message[3] = static_cast<uint8_t>(length >> 8);
}

// ---- Transmit: device frame to adapter message ----

// J1939 frame: PGN FECA, priority 6, source F9, destination FF, 8 data bytes.
Bytes J1939Frame()
{
    Bytes f = {0x01, 0x00, 0, 0, 0x02, 0x01, 0x02, 0xCA, 0xFE, 0x00, 0x06, 0xF9, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8};
    PutLengthBigEndian(f);
    return f;
}

// CAN frame: 29-bit identifier 18FEF100 big-endian, 8 data bytes.
Bytes CanFrame()
{
    Bytes f = {0x01, 0x03, 0, 0, 0x02, 0x01, 0x02, 0x98, 0xFE, 0xF1, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};
    PutLengthBigEndian(f);
    return f;
}

// ISO 15765 frame: type byte 0, identifier 000007E0 big-endian, data bytes.
Bytes IsoFrame(size_t dataBytes)
{
    Bytes f = {0x01, 0x12, 0, 0, 0x02, 0x01, 0x02, 0x00, 0x00, 0x00, 0x07, 0xE0};
    for (size_t i = 0; i < dataBytes; ++i) f.push_back(static_cast<uint8_t>(i));
    PutLengthBigEndian(f);
    return f;
}

void RunFrameToMessage(benchmark::State& state, Bytes frame)
{
    ConnectionTable& table = Table();
    static AdapterMessage mailbox;
    for (auto _ : state) {
        uint16_t length = 0;
        bool flag = false;
        short check = CheckFrameToSend(frame.data(), LinkKind::kWifi, true, &length, &flag);
        TxConversion tx = ConvertFrameToMessage(frame.data(), length, flag, table, false, &mailbox);
        if (check != 0 || !tx.post) {
            state.SkipWithError("frame not converted");
            break;
        }
        benchmark::DoNotOptimize(tx);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}

void BM_FrameToMessage_J1939(benchmark::State& state) { RunFrameToMessage(state, J1939Frame()); }
void BM_FrameToMessage_Can29(benchmark::State& state) { RunFrameToMessage(state, CanFrame()); }
void BM_FrameToMessage_Iso15765(benchmark::State& state)
{
    RunFrameToMessage(state, IsoFrame(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_FrameToMessage_J1939);
BENCHMARK(BM_FrameToMessage_Can29);
BENCHMARK(BM_FrameToMessage_Iso15765)->Arg(8)->Arg(256)->Arg(4000);

// ---- Receive: adapter message to device frame ----

// CAN message on adapter protocol 255 from another node: timestamp, the
// identifier 18FEF100 as a little-endian word, 8 data bytes.
Bytes CanMessage()
{
    Bytes m = {0x01, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0x10, 0x27, 0x00, 0x00, 0x00, 0xF1, 0xFE, 0x18,
               1, 2, 3, 4, 5, 6, 7, 8};
    PutLengthLittleEndian(m);
    return m;
}

// ISO 15765 message on adapter protocol 241: timestamp, two bytes, the
// identifier 000007E8 as a little-endian word, data bytes.
Bytes IsoMessage(size_t dataBytes)
{
    Bytes m = {0x01, 0xF1, 0, 0, 0xFF, 0xFF, 0xFF, 0x10, 0x27, 0x00, 0x00, 0x00, 0x00, 0xE8, 0x07, 0x00, 0x00};
    for (size_t i = 0; i < dataBytes; ++i) m.push_back(static_cast<uint8_t>(i));
    PutLengthLittleEndian(m);
    return m;
}

void RunMessageToFrame(benchmark::State& state, const Bytes& original)
{
    ConnectionTable& table = Table();
    Bytes work(original.size());
    for (auto _ : state) {
        std::memcpy(work.data(), original.data(), original.size());
        RxConversion rx = ConvertVehicleMessage(work.data(), work.size(), table, 0);
        if (rx.frameBytes == 0) {
            state.SkipWithError("message not converted");
            break;
        }
        benchmark::DoNotOptimize(rx);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(original.size()));
}

void BM_MessageToFrame_Can29(benchmark::State& state) { RunMessageToFrame(state, CanMessage()); }
void BM_MessageToFrame_Iso15765(benchmark::State& state)
{
    RunMessageToFrame(state, IsoMessage(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_MessageToFrame_Can29);
BENCHMARK(BM_MessageToFrame_Iso15765)->Arg(8)->Arg(256)->Arg(4000);

// ---- The transmit scheduler's J1939 to CAN conversion ----

void BM_ConvertJ1939ToCan(benchmark::State& state)
{
    const Bytes original = J1939Frame();
    Bytes work(original.size() + 1);
    size_t size = 0;
    for (auto _ : state) {
        std::memcpy(work.data(), original.data(), original.size());
        size = velko_rp1210::ConvertJ1939ToCan(work.data(), original.size());
        benchmark::DoNotOptimize(size);
        benchmark::ClobberMemory();
    }
    // Identifier 98 FE CA F9 and the length two bytes shorter.
    const uint8_t id[4] = {0x98, 0xFE, 0xCA, 0xF9};
    if (size != original.size() - 2 || std::memcmp(work.data() + 7, id, 4) != 0) {
        state.SkipWithError("wrong conversion");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(original.size()));
}
BENCHMARK(BM_ConvertJ1939ToCan);

}  // namespace
