#include "api/protocol_filters.h"

#include <cstring>

namespace velko_rp1210 {

int CTypedFilter::FilterMsg(const unsigned char* data, short length, int type)
{
    if (data == nullptr || length < m_shortestMessage) return 0;
    // The match, turned round by an exclusive filter type.
    return (ChainMatches(data, length) ? 1 : 0) ^ (type != 0 ? 1 : 0);
}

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
    : CTypedFilter(6), m_nFlags(record[0]), m_Pgn{record[1], record[2], record[3]}, m_nPriority(record[4]),
      m_nSource(record[5]), m_nDestination(record[6])
{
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

CCanFilter::CCanFilter(const unsigned char* record)
    : CTypedFilter(1), m_nType(record[0]), m_Identifier(record + 1, record + 5)
{
}

int CCanFilter::FilterMsg(const unsigned char* data, short length, int type)
{
    if (data != nullptr && length >= 1 && (data[0] == 0 ? length < 3 : data[0] == 1 ? length < 5 : true)) return 0;
    return CTypedFilter::FilterMsg(data, length, type);
}

bool CCanFilter::Matches(const unsigned char* data, short) const
{
    if (data[0] != m_nType) return false;
    // An 11-bit identifier is compared with the last two mask and header
    // bytes.
    return m_nType == 1 ? m_Identifier.Matches(data + 1) : m_Identifier.Matches(data + 1, 2, 2);
}

bool CCanFilter::Equals(const CFilter& other) const
{
    const auto* f = dynamic_cast<const CCanFilter*>(&other);
    return f != nullptr && f->m_nType == m_nType && f->m_Identifier == m_Identifier;
}

// ---------------------------------------------------------------------------
// J1708

C1708Filter::C1708Filter(const unsigned char* mids, int count) : CTypedFilter(1), m_Mids()
{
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

bool C1708Filter::Matches(const unsigned char* data, short) const { return m_Mids[data[0]] != 0; }

// ---------------------------------------------------------------------------
// J1850

C1850Filter::C1850Filter(const unsigned char* record) : CTypedFilter(7), m_Header(record, record + 3) {}

bool C1850Filter::Matches(const unsigned char* data, short) const { return m_Header.Matches(data + 4); }

bool C1850Filter::Equals(const CFilter& other) const
{
    const auto* f = dynamic_cast<const C1850Filter*>(&other);
    return f != nullptr && f->m_Header == m_Header;
}

// ---------------------------------------------------------------------------
// ISO 15765

C15765Filter::C15765Filter(const unsigned char* record)
    : m_nType(record[0]), m_Identifier(record + 1, record + 6), m_ExtAddress(record + 5, record + 10)
{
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
    const uint8_t type = data[1];
    if (type > 4) return false;
    const bool extended = m_ExtAddress.Matches(data + 6);
    if ((type == 1 || type == 3) && !m_Identifier.Matches(data + 2, 0, 2)) return false;
    if (type == 3 && !extended) return false;
    if ((type == 2 || type == 4) && !extended) return false;
    return m_Identifier.Matches(data + 4, 2, 2);
}

bool C15765Filter::Equals(const CFilter& other) const
{
    const auto* f = dynamic_cast<const C15765Filter*>(&other);
    return f != nullptr && f->m_nType == m_nType && f->m_ExtAddress == m_ExtAddress && f->m_Identifier == m_Identifier;
}

}  // namespace velko_rp1210
