/*
 * Builds condensed messages for the driver and cuts the driver's own byte stream into messages,
 * markers and garbage. The two tables turn an adapter protocol and a device ID into small indexes
 * that fit beside other bits, and the caller's kept timestamp decides between one and four
 * timestamp bytes. The parser works in the other direction and holds an unfinished tail between
 * Feed calls, so a message may arrive in pieces.
 */
#include "bt_stream.h"

#include <algorithm>

namespace velko_sim {

const Bytes kBtRefusal = {0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0xFF};
const Bytes kBtAdapterReady = {0x0A, 0x00, 0x01, 0x00, 0x03};
const Bytes kBtResyncMarker = {0xAA, 0x55};

namespace {

bool CanProtocol(uint8_t ap) { return ap == 208 || ap == 234 || ap == 236 || ap == 242 || ap == 245 || ap == 255; }

uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// The driver sends these types only; anything else is out of step.
bool DriverType(uint8_t type) { return type == 1 || type == 2 || type == 10 || type == 20; }

}  // namespace

bool BtTable::Append(uint8_t value)
{
    // The limit of eight keeps an index within 0 to 7, the three bits that CondenseMessage gives
    // it in the first byte and in the routing byte.
    if (IndexOf(value) >= 0 || m_entries.size() >= 8) return false;
    m_entries.push_back(value);
    return true;
}

int BtTable::IndexOf(uint8_t value) const
{
    auto it = std::find(m_entries.begin(), m_entries.end(), value);
    return it == m_entries.end() ? -1 : static_cast<int>(it - m_entries.begin());
}

Bytes CondenseMessage(const Bytes& m, const BtTable& slots, const BtTable& dictionary, uint32_t* kept,
                      bool* keptValid)
{
    if (m.size() < 11 || m[0] != 1) return {};
    const size_t length = static_cast<size_t>(m[2] | ((m[3] & 0x7F) << 8));
    // The length counts what follows the 4-byte header, so a 15-byte message must declare 11,
    // which leaves 4 data bytes after the 7 routing and timestamp bytes.
    if ((m[3] & 0x80) != 0 || length + 4 != m.size() || length < 8) return {};
    const int slot = slots.IndexOf(m[1]);
    if (slot < 0) return {};
    const size_t payload = length - 7;
    if (payload > 0xFFF || (CanProtocol(m[1]) && payload > 12)) return {};
    const uint8_t device = m[4], client = m[5], handle = m[6];
    bool routing = false;
    int index = 0;
    if (!(device == 0xFF && client == 0xFF && handle == 0xFF)) {
        index = dictionary.IndexOf(device);
        // The client shares a byte with the index and has five bits: index 2 and client 5 give
        // 0x45.
        if (index < 0 || client > 31) return {};
        routing = true;
    }
    const uint32_t stamp = Le32(&m[7]);
    // Must run before kept is overwritten. With 0x12345678 kept, 0x123456F0 goes out as F0 alone,
    // while 0x12345700 needs all four bytes. The early returns above leave kept as it was.
    const bool shortStamp = *keptValid && (stamp & 0xFFFFFF00u) == (*kept & 0xFFFFFF00u);
    *kept = stamp;
    *keptValid = true;
    const bool longLength = payload > 15;
    const uint8_t flags = static_cast<uint8_t>((longLength ? 1 : 0) | (shortStamp ? 0 : 2) | (routing ? 4 : 0));
    Bytes out;
    out.push_back(static_cast<uint8_t>(0x80 | (1 << 3) | slot));  // type index 1: type 1
    // A payload of 300 (0x12C) puts 1 in the low nibble and 2C in the next byte; one of 15 or less
    // fits the nibble.
    out.push_back(static_cast<uint8_t>((flags << 4) | (longLength ? (payload >> 8) & 0x0F : payload)));
    if (longLength) out.push_back(static_cast<uint8_t>(payload & 0xFF));
    if (routing) {
        out.push_back(static_cast<uint8_t>((index << 5) | client));
        out.push_back(handle);
    }
    if (shortStamp) {
        out.push_back(static_cast<uint8_t>(stamp));
    } else {
        out.insert(out.end(), m.begin() + 7, m.begin() + 11);
    }
    out.insert(out.end(), m.begin() + 11, m.end());
    return out;
}

void BtStreamParser::Feed(const uint8_t* data, size_t length, std::vector<BtDriverEvent>& out)
{
    m_buffer.insert(m_buffer.end(), data, data + length);
    size_t pos = 0;
    Bytes garbage;
    auto flushGarbage = [&] {
        if (!garbage.empty()) out.push_back({BtDriverEvent::Kind::kGarbage, garbage});
        garbage.clear();
    };
    while (pos < m_buffer.size()) {
        const size_t avail = m_buffer.size() - pos;
        const uint8_t* at = m_buffer.data() + pos;
        if (at[0] == 0xAA) {
            // A last AA may be half a marker, so it waits for the next call.
            if (avail < 2) break;
            if (at[1] == 0x55) {
                flushGarbage();
                out.push_back({BtDriverEvent::Kind::kMarker, kBtResyncMarker});
                pos += 2;
                continue;
            }
        }
        // An implausible length is dropped here, since waiting for that many bytes would stall the
        // stream. Dropping one byte at a time lets parsing resume at the next possible start.
        if (!DriverType(at[0]) || (avail >= 4 && static_cast<size_t>((at[2] | (at[3] << 8)) & 0x7FFF) > 4200)) {
            garbage.push_back(at[0]);
            ++pos;
            continue;
        }
        if (avail < 4) break;
        const size_t total = 4 + static_cast<size_t>((at[2] | (at[3] << 8)) & 0x7FFF);
        if (avail < total) break;
        // Garbage goes out first so that events keep the order of the stream.
        flushGarbage();
        out.push_back({BtDriverEvent::Kind::kMessage, Bytes(at, at + total)});
        pos += total;
    }
    flushGarbage();
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<long>(pos));
}

}  // namespace velko_sim
