// CBit: a pool of transmit IDs kept as a bit map, one bit per ID, a set bit
// meaning the ID is free. IDs are handed out in turn from a cursor, wrapping,
// so an ID comes back only after the others have had their turn, and never
// while its transmit is pending.
//
// No lock of its own: the owning CBlockedList guards it.
#pragma once

#include <cstdint>

namespace velko_rp1210 {

class CBit {
public:
    // count IDs starting at first; every byte of the map starts as fill
    // (0xFF: all free).
    CBit(int count, unsigned char fill, int first);
    ~CBit();

    CBit(const CBit&) = delete;
    CBit& operator=(const CBit&) = delete;

    // Takes the first free ID at or after the cursor, else the first free
    // one from the start; -1 when every ID is taken.
    int GetSet();
    // Gives an ID back; an ID outside the pool is ignored.
    void Set(int id);
    // 1 when the ID belongs to the pool.
    int Holds(int id) const { return id >= m_first && id < m_first + m_count ? 1 : 0; }

private:
    bool IsFree(int index) const { return (m_bits[index >> 3] >> (index & 7)) & 1; }

    unsigned char* m_bits;  // (count - 1) / 8 + 1 bytes
    int m_count;
    int m_first;
    int m_cursor;           // the ID after the one last handed out
};

}  // namespace velko_rp1210
