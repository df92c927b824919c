// Fuzz target: the adapter messages of one received packet body (count, then
// messages back to back) through the receive dispatch both links share, on a
// connection table whose active rows the input chooses, for either link
// kind. Every frame handed up must lie within what was received and carry a
// length that matches its size.
//
// Input: link kind byte, row count, that many row indexes, then the body.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dispatch_fixture.h"
#include "fuzz_input.h"
#include "links/adapter_message.h"
#include "links/connection_table.h"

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

    velko_fuzz::DispatchFixture fixture(kind, table);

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
        fixture.control.AutobaudEvent().Signal();
        fixture.receiver.Dispatch(message, messageSize);
        offset += messageSize;
    }
    fixture.receiver.GoOffline();
    std::free(body);
    return 0;
}
