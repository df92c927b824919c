// Fuzz target: the adapter messages of one received packet body (count, then
// messages back to back) through the receive dispatch both links share, on a
// connection table whose active rows the input chooses, for either link
// kind. Every frame handed up must lie within what was received and carry a
// length that matches its size.
//
// Input: link kind byte, row count, that many row indexes, then the body.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "links/adapter_message.h"
#include "links/connection_table.h"
#include "portability/devent.h"

namespace {

using velko_link::AdapterMessageReceiver;

class NoPort : public velko_link::IConnectionPort {
public:
    int WriteConnectMessage(const uint8_t*, size_t length) override { return static_cast<int>(length); }
    void PostDisconnectMessage(const uint8_t*, size_t) override {}
};

// The link's bus-load counting is fuzzed with the link (wifi_stream_fuzz).
class NoCounter : public velko_link::ICanFrameCounter {
public:
    void CountCanFrame(const uint8_t*, uint16_t, bool) override {}
};

short CheckFrame(void*, void* frame, unsigned short size)
{
    const uint8_t* f = static_cast<const uint8_t*>(frame);
    if (size < 4) std::abort();
    // Every byte handed up is readable.
    std::vector<uint8_t> copy(f, f + size);
    const uint8_t type = copy[0];
    if (type == 1 || type == 7) {
        const size_t length = ((copy[2] << 8) | copy[3]) & 0x7FFF;
        if (length + 4 != size) std::abort();
    } else if (type == 20) {
        const size_t length = (copy[2] | (copy[3] << 8)) & 0x7FFF;
        if (length + 4 != size) std::abort();
    } else if (type == 6) {
        if (size != 28) std::abort();
    } else if (type == 4) {
        if (size != 4) std::abort();
    } else {
        std::abort();  // no other frame type goes up
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    velko_fuzz::FuzzInput in(data, size);
    const velko_link::LinkKind kind =
        (in.Byte() & 1) != 0 ? velko_link::LinkKind::kBluetooth : velko_link::LinkKind::kWifi;

    static velko_link::ConnectionTable table;
    table.Clear();
    const unsigned rows = in.Byte() % 8;
    for (unsigned i = 0; i < rows; ++i) {
        table.SetActive(in.Byte() % velko_link::kConnectionRows, true);
    }

    DEvent response(false, true);
    std::atomic<uint8_t> connectedId{0};
    NoPort port;
    velko_link::ConnectionControl control(kind, table, response, connectedId, port, 0);
    NoCounter counter;
    AdapterMessageReceiver receiver(kind, control, &counter);
    receiver.SetCallback(&CheckFrame, nullptr);

    // The body in a buffer of exactly its size, as the link's receive loop
    // walks it.
    const std::vector<uint8_t> rest = in.Rest();
    if (rest.empty()) return 0;
    uint8_t* body = static_cast<uint8_t*>(std::malloc(rest.size()));
    std::memcpy(body, rest.data(), rest.size());
    const unsigned count = body[0];
    size_t offset = 1;
    for (unsigned i = 0; i < count && offset + velko_link::kMessageHeaderSize <= rest.size(); ++i) {
        uint8_t* message = body + offset;
        const size_t messageSize = velko_link::kMessageHeaderSize + velko_link::MessageDataLength(message);
        if (messageSize > rest.size() - offset) break;
        // A connect response may wait for the autobaud event, which a
        // client count change signals; here it is always signalled, so that
        // an input takes no seconds.
        control.AutobaudEvent().Signal();
        receiver.Dispatch(message, messageSize);
        offset += messageSize;
    }
    receiver.GoOffline();
    std::free(body);
    return 0;
}
