/*
 * Cuts the driver's bytes into packets that start with a doubled marker byte and a 16-bit
 * big-endian body length. Feed adds new bytes to the buffer, consumes what is complete and keeps
 * the tail for the next call. Command bodies are passed on whole, while data bodies go through
 * ParsePacket, which either yields their messages or has the packet reported as malformed.
 */
#include "driver_stream.h"

namespace velko_sim {
namespace {

bool IsMarkerPair(const Bytes& b, size_t i) {
    return i + 1 < b.size() && b[i] == b[i + 1] && (b[i] == wire::kDataMarker || b[i] == wire::kCommandMarker);
}

}  // namespace

// Messages gather in a local list and reach out once the whole body adds up, so a malformed packet
// never leaves some of its messages behind. A count of 0 with nothing after it is valid and yields
// no event.
bool DriverStreamParser::ParsePacket(const Bytes& body, std::vector<DriverEvent>& out) {
    if (body.empty()) return false;
    const size_t count = body[0];
    size_t pos = 1;
    std::vector<DriverEvent> messages;
    for (size_t i = 0; i < count; ++i) {
        if (pos + 2 > body.size()) return false;
        const size_t size = wire::Be16(&body[pos]);
        pos += 2;
        if (size < 4 || pos + size > body.size()) return false;
        // The message's own length must agree with the size in front of it: size 12 needs a
        // little-endian length of 8. The top bit is not part of the length.
        const size_t declared = 4u + (wire::Le16(&body[pos + 2]) & 0x7FFFu);
        if (declared != size) return false;
        messages.push_back(DriverEvent{DriverEvent::Kind::kMessage,
                                       Bytes(body.begin() + static_cast<long>(pos),
                                             body.begin() + static_cast<long>(pos + size)),
                                       m_packets});
        pos += size;
    }
    if (pos != body.size()) return false;
    out.insert(out.end(), messages.begin(), messages.end());
    return true;
}

void DriverStreamParser::Feed(const uint8_t* data, size_t length, std::vector<DriverEvent>& out) {
    m_buffer.insert(m_buffer.end(), data, data + length);
    size_t pos = 0;
    Bytes garbage;
    auto flushGarbage = [&] {
        if (!garbage.empty()) out.push_back(DriverEvent{DriverEvent::Kind::kGarbage, garbage, 0});
        garbage.clear();
    };
    while (pos < m_buffer.size()) {
        if (!IsMarkerPair(m_buffer, pos)) {
            // A lone marker byte at the end may start a packet: wait for more.
            if (pos + 1 == m_buffer.size() &&
                (m_buffer[pos] == wire::kDataMarker || m_buffer[pos] == wire::kCommandMarker))
                break;
            garbage.push_back(m_buffer[pos++]);
            continue;
        }
        if (pos + 4 > m_buffer.size()) break;
        const size_t n = wire::Be16(&m_buffer[pos + 2]);
        // Without this limit a wrong length could hold the stream back for up to 65535 bytes.
        // Dropping a single byte leaves the second marker byte free to begin another pair.
        if (n > kMaxBody) {
            garbage.push_back(m_buffer[pos++]);
            continue;
        }
        if (pos + 4 + n > m_buffer.size()) break;
        flushGarbage();
        const bool command = m_buffer[pos] == wire::kCommandMarker;
        const Bytes body(m_buffer.begin() + static_cast<long>(pos + 4), m_buffer.begin() + static_cast<long>(pos + 4 + n));
        // Counted before parsing, so the first packet is number 1 and malformed packets use up a
        // number too.
        ++m_packets;
        if (command) {
            out.push_back(DriverEvent{DriverEvent::Kind::kCommand, body, m_packets});
        } else if (!ParsePacket(body, out)) {
            out.push_back(DriverEvent{DriverEvent::Kind::kMalformed,
                                      Bytes(m_buffer.begin() + static_cast<long>(pos),
                                            m_buffer.begin() + static_cast<long>(pos + 4 + n)),
                                      m_packets});
        }
        pos += 4 + n;
    }
    // Garbage is reported in the call that found it, even when an unfinished packet behind it
    // stays buffered.
    flushGarbage();
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<long>(pos));
}

}  // namespace velko_sim
