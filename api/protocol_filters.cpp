/*
 * Decides whether a received message passes a client's filters, with one class for each protocol.
 * FilterMsg is the way in: it drops null or short messages, has the chain searched and, for the
 * protocols that use the filter type, turns the answer round. Its length check must come first,
 * because Matches reads fixed offsets and ignores the length it is given. Constructors that take a
 * record read fixed offsets too, so the caller must supply a whole record.
 */
#include "api/protocol_filters.h"

#include <cstring>

namespace velko_rp1210 {

namespace {

// The match, turned round by an exclusive filter type.
int Result(bool match, int type) { return (match ? 1 : 0) ^ (type != 0 ? 1 : 0); }

// Only the message byte is masked here, so header must already be ANDed with mask; a header bit
// outside the mask could never match. With mask 0xF0 and header 0x10, byte 0x1A passes and 0x2A
// fails.
bool MaskedEqual(const unsigned char* bytes, const uint8_t* mask, const uint8_t* header, int n)
{
    for (int i = 0; i < n; ++i) {
        if ((bytes[i] & mask[i]) != header[i]) return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// J1939

bool C1939Filter::ValidRecord(const unsigned char* record)
{
    const uint8_t flags = record[0];
    // Flags of 0 would compare nothing and match every message. The two range checks below refuse
    // values Matches could never find, since it masks the priority to three bits and the data page
    // to one.
    if (flags < 1 || flags > 15) return false;
    if ((flags & 0x02) != 0 && record[4] >= 8) return false;
    if ((flags & 0x01) != 0 && record[3] > 1) return false;
    return true;
}

C1939Filter::C1939Filter(const unsigned char* record)
    : m_nFlags(record[0]), m_Pgn{record[1], record[2], record[3]}, m_nPriority(record[4]), m_nSource(record[5]),
      m_nDestination(record[6])
{
}

int C1939Filter::FilterMsg(const unsigned char* data, short length, int type)
{
    if (data == nullptr || length < 6) return 0;
    return Result(ChainMatches(data, length), type);
}

bool C1939Filter::Matches(const unsigned char* data, short) const
{
    // Only the fields chosen by the flags count. Flags 0x05 with PGN bytes 04 F0 00 and source 0
    // match a message starting 04 F0 00 06 00 FF, whatever its priority and destination.
    if ((m_nFlags & 0x01) != 0 &&
        (data[0] != m_Pgn[0] || data[1] != m_Pgn[1] || (data[2] & 0x01) != m_Pgn[2]))
        return false;
    if ((m_nFlags & 0x02) != 0 && (data[3] & 0x07) != m_nPriority) return false;
    if ((m_nFlags & 0x04) != 0 && data[4] != m_nSource) return false;
    if ((m_nFlags & 0x08) != 0 && data[5] != m_nDestination) return false;
    return true;
}

bool C1939Filter::Equals(const CFilter& other) const
{
    const auto* f = dynamic_cast<const C1939Filter*>(&other);
    if (f == nullptr || f->m_nFlags != m_nFlags) return false;
    // Fields whose flag is clear are left out, so records that differ only there are equal.
    if ((m_nFlags & 0x01) != 0 && memcmp(f->m_Pgn, m_Pgn, sizeof m_Pgn) != 0) return false;
    if ((m_nFlags & 0x02) != 0 && f->m_nPriority != m_nPriority) return false;
    if ((m_nFlags & 0x04) != 0 && f->m_nSource != m_nSource) return false;
    if ((m_nFlags & 0x08) != 0 && f->m_nDestination != m_nDestination) return false;
    return true;
}

// ---------------------------------------------------------------------------
// CAN

CCanFilter::CCanFilter(const unsigned char* record) : m_nType(record[0])
{
    for (int i = 0; i < 4; ++i) {
        m_Mask[i] = record[1 + i];
        m_Header[i] = static_cast<uint8_t>(record[5 + i] & record[1 + i]);
    }
}

int CCanFilter::FilterMsg(const unsigned char* data, short length, int type)
{
    if (data == nullptr || length < 1) return 0;
    // A type byte with a 2-byte identifier needs 3 bytes, with a 4-byte identifier 5. Other types
    // are dropped before Result, so an exclusive filter type cannot let them through.
    if (data[0] == 0 ? length < 3 : data[0] == 1 ? length < 5 : true) return 0;
    return Result(ChainMatches(data, length), type);
}

bool CCanFilter::Matches(const unsigned char* data, short) const
{
    // The other identifier length is a plain mismatch, which an exclusive type turns into a pass:
    // with only 11-bit filters in the chain, 29-bit messages get through.
    if (data[0] != m_nType) return false;
    // An 11-bit identifier is compared with the last two mask and header
    // bytes.
    return m_nType == 1 ? MaskedEqual(data + 1, m_Mask, m_Header, 4) : MaskedEqual(data + 1, m_Mask + 2, m_Header + 2, 2);
}

bool CCanFilter::Equals(const CFilter& other) const
{
    const auto* f = dynamic_cast<const CCanFilter*>(&other);
    return f != nullptr && f->m_nType == m_nType && memcmp(f->m_Mask, m_Mask, sizeof m_Mask) == 0 &&
           memcmp(f->m_Header, m_Header, sizeof m_Header) == 0;
}

// ---------------------------------------------------------------------------
// J1708

C1708Filter::C1708Filter(const unsigned char* mids, int count) : m_Mids()
{
    // A repeated MID just sets the same entry again. A null or empty list leaves the table zero,
    // so nothing matches.
    for (int i = 0; mids != nullptr && i < count; ++i) m_Mids[mids[i]] = 1;
}

void C1708Filter::Append(CFilter* next)
{
    auto* other = dynamic_cast<C1708Filter*>(next);
    if (other == nullptr) {
        CFilter::Append(next);
        return;
    }
    for (int i = 0; i < 256; ++i) m_Mids[i] = static_cast<uint8_t>(m_Mids[i] | other->m_Mids[i]);
    // The MIDs of next are now in this table, so next is given up here and the caller must not use
    // it again.
    next->Delete();
}

int C1708Filter::FilterMsg(const unsigned char* data, short length, int type)
{
    if (data == nullptr || length < 1) return 0;
    return Result(ChainMatches(data, length), type);
}

bool C1708Filter::Matches(const unsigned char* data, short) const { return m_Mids[data[0]] != 0; }

// ---------------------------------------------------------------------------
// J1850

C1850Filter::C1850Filter(const unsigned char* record)
{
    for (int i = 0; i < 3; ++i) {
        m_Mask[i] = record[i];
        m_Header[i] = static_cast<uint8_t>(record[3 + i] & record[i]);
    }
}

int C1850Filter::FilterMsg(const unsigned char* data, short length, int type)
{
    if (data == nullptr || length < 7) return 0;
    return Result(ChainMatches(data, length), type);
}

bool C1850Filter::Matches(const unsigned char* data, short) const { return MaskedEqual(data + 4, m_Mask, m_Header, 3); }

bool C1850Filter::Equals(const CFilter& other) const
{
    const auto* f = dynamic_cast<const C1850Filter*>(&other);
    return f != nullptr && memcmp(f->m_Mask, m_Mask, sizeof m_Mask) == 0 &&
           memcmp(f->m_Header, m_Header, sizeof m_Header) == 0;
}

// ---------------------------------------------------------------------------
// ISO 15765

C15765Filter::C15765Filter(const unsigned char* record)
    : m_nType(record[0]), m_nExtMask(record[5]), m_nExtPattern(static_cast<uint8_t>(record[10] & record[5]))
{
    for (int i = 0; i < 4; ++i) {
        m_Mask[i] = record[1 + i];
        m_Pattern[i] = static_cast<uint8_t>(record[6 + i] & record[1 + i]);
    }
}

int C15765Filter::FilterMsg(const unsigned char* data, short length, int)
{
    if (data == nullptr || length < 7) return 0;
    // The adapter's own indications reach the client whatever its filters.
    if (data[0] == 1) return 1;
    return ChainMatches(data, length) ? 1 : 0;
}

bool C15765Filter::Matches(const unsigned char* data, short) const
{
    // Message types 1 and 3 are compared on all four identifier bytes, types 0, 2 and 4 on the
    // last two. The extended address in data[6] counts for types 2, 3 and 4; an extended-address
    // mask of 0 accepts any value there.
    const uint8_t type = data[1];
    if (type > 4) return false;
    const bool extended = (data[6] & m_nExtMask) == m_nExtPattern;
    if ((type == 1 || type == 3) && !MaskedEqual(data + 2, m_Mask, m_Pattern, 2)) return false;
    if (type == 3 && !extended) return false;
    if ((type == 2 || type == 4) && !extended) return false;
    return MaskedEqual(data + 4, m_Mask + 2, m_Pattern + 2, 2);
}

bool C15765Filter::Equals(const CFilter& other) const
{
    const auto* f = dynamic_cast<const C15765Filter*>(&other);
    return f != nullptr && f->m_nType == m_nType && f->m_nExtMask == m_nExtMask && f->m_nExtPattern == m_nExtPattern &&
           memcmp(f->m_Mask, m_Mask, sizeof m_Mask) == 0 && memcmp(f->m_Pattern, m_Pattern, sizeof m_Pattern) == 0;
}

}  // namespace velko_rp1210
