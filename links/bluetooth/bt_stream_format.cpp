/*
 * Checks the headers of both message forms in the received stream, rewrites condensed messages as
 * standard ones and finds the way back into step after a bad header. VerifyCondensedHeader has to
 * accept a message before TranslateCondensedMsg expands it, because the translation looks up type,
 * slot and route again without checking them. Both read the two entry tables, which lock
 * themselves on each access. The timestamp kept by the caller carries over from one translated
 * message to the next.
 */
#include "links/bluetooth/bt_stream_format.h"

#include <cstring>

#include "links/adapter_message.h"

namespace velko_bt {

// A valid index maps to the type of the same number, 0xFF marks the others. A first byte of 0x88
// gives index 1 and slot 0.
const uint8_t kCondensedTypes[16] = {0xFF, 1, 2, 0xFF, 0xFF, 0xFF, 6, 7, 8, 0xFF, 10, 0xFF, 0xFF, 0xFF, 14, 0xFF};

// For example F = 5 (long length and routing) has the low length byte at 2, the route at 3, the
// handle at 4, a one-byte timestamp at 5 and the data from 6.
const int gHdrs[8][4] = {
    {2, 3, 2, 3}, {2, 3, 3, 4}, {2, 3, 2, 6}, {2, 3, 3, 7},
    {2, 3, 4, 5}, {3, 4, 5, 6}, {2, 3, 4, 8}, {3, 4, 5, 9},
};

namespace {

constexpr uint8_t kFlagLong = 0x1;
constexpr uint8_t kFlagStamp4 = 0x2;
constexpr uint8_t kFlagRouting = 0x4;

uint8_t Flags(const uint8_t* h) { return static_cast<uint8_t>((h[1] >> 4) & 0x7); }

bool IsCanAdapterProtocol(uint8_t ap)
{
    return ap == 208 || ap == 234 || ap == 236 || ap == 242 || ap == 245 || ap == 255;
}

}  // namespace

// The search and the append share one hold of the lock, so two threads adding the same value
// cannot both succeed.
bool EntryTable::Append(uint8_t value)
{
    std::lock_guard<std::mutex> hold(m_lock);
    for (size_t i = 0; i < m_count; ++i) {
        if (m_entries[i] == value) return false;
    }
    if (m_count >= kTableEntries) return false;
    m_entries[m_count++] = value;
    return true;
}

// Callers take 0 as "no entry", so a stored 0 could not be told from a missing one.
uint8_t EntryTable::At(size_t index) const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return index < m_count ? m_entries[index] : 0;
}

size_t EntryTable::Count() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_count;
}

void EntryTable::Clear()
{
    std::lock_guard<std::mutex> hold(m_lock);
    std::memset(m_entries, 0, sizeof m_entries);
    m_count = 0;
}

bool VerifyHeader(const uint8_t* h, size_t n)
{
    const uint8_t type = h[0];
    const uint8_t ap = h[1];
    // Little-endian without the top bit: 2C 01 gives 300.
    const uint64_t l = static_cast<uint64_t>((h[2] | (h[3] << 8)) & 0x7FFF);
    if (ap >= 1 && ap <= 14 && ap != 11) return false;
    if (l + velko_link::kMessageHeaderSize > kReceiveBufferSize) return false;
    switch (type) {
    case 1:
        return l <= velko_link::kMaxMessageData;
    case 2:
    case 6:
    case 10:
        return ap == 0 && l <= 30;
    case 7:
    case 8:
        return l <= 30;
    // This type is judged on the bytes buffered so far. A pass with few bytes is provisional: the
    // same header can still fail once more of the message is there.
    case 20: {
        if (l == 0) return false;
        if (n == 4) return true;
        const uint8_t d0 = h[4];
        if (d0 == 0) return false;
        if (d0 == 6) return true;
        if (d0 != 4) return l <= 64;
        if (n == 5) return true;
        const uint8_t d1 = h[5];
        if (d1 < 1 || d1 > 16) return false;
        if (d1 != 1) return l <= 64;
        if (n <= 9) return true;
        const uint64_t count = (static_cast<uint64_t>(h[6]) << 24) | (static_cast<uint64_t>(h[7]) << 16) |
                               (static_cast<uint64_t>(h[8]) << 8) | h[9];
        // The length covers two leading bytes, the four-byte big-endian count and 8 bytes for each
        // counted item, so a count of 2 needs a length of 22.
        return l == 8 * count + 6;
    }
    default:
        return false;
    }
}

size_t CondensedHeaderLength(const uint8_t* h) { return static_cast<size_t>(gHdrs[Flags(h)][3]); }

// In the long form the low four bits of byte 1 come first: 1 there and 0x2C in byte 2 give 300.
size_t CondensedDataLength(const uint8_t* h)
{
    const size_t low = h[1] & 0x0F;
    return (Flags(h) & kFlagLong) ? ((low << 8) | h[2]) : low;
}

CondensedCheck VerifyCondensedHeader(const uint8_t* h, const EntryTable& slots, const EntryTable& dictionary,
                                     bool connectPending)
{
    CondensedCheck out{0, false};
    if ((h[1] & 0x80) != 0) return out;  // flags 8 to 15 have no layout
    const uint8_t type = kCondensedTypes[(h[0] >> 3) & 0x0F];
    if (type == kInvalidType) return out;
    const uint8_t ap = slots.At(h[0] & 0x07);
    if (ap == 0) {
        if (!connectPending) return out;
        // A later check can still refuse the header and leave this true with length 0, so the
        // length has to be looked at first.
        out.unknownSlot = true;
    }
    const size_t l = CondensedDataLength(h);
    // Twelve bytes hold a four-byte identifier and the eight data bytes of a CAN frame.
    if (IsCanAdapterProtocol(ap) && l > 12) return out;
    if (l == 0) return out;
    const uint8_t f = Flags(h);
    if (f & kFlagRouting) {
        // The route byte lies at offset 2 or 3, within the four bytes the caller guarantees; later
        // fields may not have arrived yet.
        const uint8_t route = h[gHdrs[f][0]];
        if (dictionary.At(route >> 5) == 0) return out;
    }
    out.length = CondensedHeaderLength(h) + l;
    return out;
}

size_t TranslateCondensedMsg(const uint8_t* m, const EntryTable& slots, const EntryTable& dictionary,
                             uint32_t* keptTimestamp, uint8_t* out, size_t room)
{
    const uint8_t f = Flags(m);
    const size_t l = CondensedDataLength(m);
    // The 11 are the four header bytes and the seven of device ID, client ID, handle and
    // timestamp. 12 data bytes give a length field of 19 and 23 bytes in all.
    const size_t total = l + 11;
    // Returns before the kept timestamp is touched, so the same message can be translated again
    // with more room.
    if (out == nullptr || room < total) return 0;
    out[0] = kCondensedTypes[(m[0] >> 3) & 0x0F];
    out[1] = slots.At(m[0] & 0x07);
    out[2] = static_cast<uint8_t>((l + 7) & 0xFF);
    out[3] = static_cast<uint8_t>(((l + 7) >> 8) & 0x7F);
    if (f & kFlagRouting) {
        // The top three bits index the dictionary, the low five are the client ID: 0x45 means
        // entry 2, client 5.
        const uint8_t route = m[gHdrs[f][0]];
        out[4] = dictionary.At(route >> 5);
        out[5] = static_cast<uint8_t>(route & 0x1F);
        out[6] = m[gHdrs[f][1]];
    } else {
        out[4] = out[5] = out[6] = 0xFF;
    }
    const uint8_t* stamp = m + gHdrs[f][2];
    // With 0x00012345 kept, a one-byte 0x50 gives 0x00012350. Messages must therefore be
    // translated in the order they arrived.
    if (f & kFlagStamp4) {
        *keptTimestamp = static_cast<uint32_t>(stamp[0]) | (static_cast<uint32_t>(stamp[1]) << 8) |
                         (static_cast<uint32_t>(stamp[2]) << 16) | (static_cast<uint32_t>(stamp[3]) << 24);
    } else {
        *keptTimestamp = (*keptTimestamp & 0xFFFFFF00u) | stamp[0];
    }
    const uint32_t kept = *keptTimestamp;
    out[7] = static_cast<uint8_t>(kept);
    out[8] = static_cast<uint8_t>(kept >> 8);
    out[9] = static_cast<uint8_t>(kept >> 16);
    out[10] = static_cast<uint8_t>(kept >> 24);
    std::memcpy(out + 11, m + gHdrs[f][3], l);
    return total;
}

size_t Resynchroniser::Consume(const uint8_t* d, size_t n)
{
    size_t i = 0;
    if (n == 0 || m_state == kInStep) return 0;
    if (m_state == kAfterAA) {
        if (d[0] == 0x55) {
            m_state = kInStep;
            return 1;
        }
        m_state = kSeeking;
        i = 1;
    }
    while (i < n) {
        if (d[i] != 0xAA) {
            ++i;
            continue;
        }
        // The marker may be split between two calls. The AA is consumed and remembered in the
        // state, so a 55 at the start of the next call completes it.
        if (i + 1 == n) {
            m_state = kAfterAA;
            return n;
        }
        const bool marker = d[i + 1] == 0x55;
        i += 2;
        if (marker) {
            m_state = kInStep;
            // Bytes after the marker are left to the caller, as the start of the next header.
            return i;
        }
    }
    return i;
}

}  // namespace velko_bt
