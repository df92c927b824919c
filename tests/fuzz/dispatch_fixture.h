// The receive dispatch both links share, with nothing behind it: a
// connection table of the target's own, a connection control whose connect
// messages go nowhere and a frame check as the callback. Every frame handed
// up must be readable whole and carry a length that matches its size.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "links/adapter_message.h"
#include "links/connection_table.h"
#include "portability/devent.h"

namespace velko_fuzz {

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

inline short CheckFrame(void*, void* frame, unsigned short size)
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

struct DispatchFixture {
    explicit DispatchFixture(velko_link::LinkKind kind, velko_link::ConnectionTable& rows)
        : table(rows), control(kind, table, response, connectedId, port, 0), receiver(kind, control, &counter)
    {
        receiver.SetCallback(&CheckFrame, nullptr);
    }

    velko_link::ConnectionTable& table;
    DEvent response{false, true};
    std::atomic<uint8_t> connectedId{0};
    NoPort port;
    NoCounter counter;
    velko_link::ConnectionControl control;
    velko_link::AdapterMessageReceiver receiver;
};

}  // namespace velko_fuzz
