// Fuzz target: the byte stream of a Bluetooth adapter's RFCOMM connection,
// through the receive stream the link's receive thread uses (standard and
// condensed messages, pending messages, AA 55 resynchronisation) and on
// into the receive dispatch, read in pieces of the input's choosing. Every
// message handed up must be in standard form with a length that matches its
// size; the stream must always have room for the next read.
//
// Input: slot count byte and that many adapter protocols (the slot table),
// dictionary count byte and that many device IDs (the routing dictionary),
// a flags byte (bit 0: a connect is pending), a count byte of read sizes and
// that many words, then the stream.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dispatch_fixture.h"
#include "fuzz_input.h"
#include "links/adapter_message.h"
#include "links/bluetooth/bt_receive_stream.h"
#include "quiet_output.h"

namespace {

using velko_bt::BtReceiveStream;

class StreamOwner : public BtReceiveStream::IOwner {
public:
    StreamOwner(velko_fuzz::DispatchFixture& fixture, bool connectPending)
        : m_fixture(fixture), m_connectPending(connectPending)
    {
    }
    bool ConnectPending() const override { return m_connectPending; }
    void OnMessage(uint8_t* message, size_t size) override
    {
        if (size < velko_link::kMessageHeaderSize) std::abort();
        if (velko_link::MessageDataLength(message) + velko_link::kMessageHeaderSize != size) std::abort();
        // As the receive thread's own handler hands it on.
        m_fixture.control.AutobaudEvent().Signal();
        m_fixture.receiver.Dispatch(message, size);
    }

private:
    velko_fuzz::DispatchFixture& m_fixture;
    const bool m_connectPending;
};

void FillTable(velko_fuzz::FuzzInput& in, velko_bt::EntryTable& table)
{
    table.Clear();
    const unsigned count = in.Byte() % (velko_bt::kTableEntries + 1);
    for (unsigned i = 0; i < count; ++i) table.Append(in.Byte());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    velko_fuzz::QuietDriverOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    velko_fuzz::FuzzInput in(data, size);
    static velko_bt::EntryTable slots;
    static velko_bt::EntryTable dictionary;
    FillTable(in, slots);
    FillTable(in, dictionary);
    const bool connectPending = (in.Byte() & 1) != 0;
    std::vector<size_t> reads;
    const unsigned readCount = in.Byte() % 16;
    for (unsigned i = 0; i < readCount; ++i) reads.push_back(1 + in.Word() % 4096);
    if (reads.empty()) reads.push_back(4096);
    const std::vector<uint8_t> stream = in.Rest();

    static velko_link::ConnectionTable rows;
    rows.Clear();
    velko_fuzz::DispatchFixture fixture(velko_link::LinkKind::kBluetooth, rows);
    std::atomic<uint32_t> keptTimestamp{0};
    StreamOwner owner(fixture, connectPending);
    BtReceiveStream receive(slots, dictionary, keptTimestamp, owner);

    size_t at = 0;
    for (size_t i = 0; at < stream.size(); ++i) {
        const size_t room = receive.FreeSize();
        if (room == 0 || room > velko_bt::kReceiveBufferSize) std::abort();  // a read of nothing: a stuck stream
        size_t n = reads[i % reads.size()];
        if (n > room) n = room;
        if (n > stream.size() - at) n = stream.size() - at;
        std::memcpy(receive.FreeSpace(), stream.data() + at, n);
        at += n;
        receive.Received(n);
    }
    fixture.receiver.GoOffline();
    return 0;
}
