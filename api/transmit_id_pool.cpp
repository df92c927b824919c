/*
 * Finds, takes and returns IDs by their index from the first one, eight to a map byte, lowest bit
 * first.
 */
#include "api/transmit_id_pool.h"

#include <cstring>

namespace velko_rp1210 {

CBit::CBit(int count, unsigned char fill, int first)
    : m_bits(nullptr), m_count(count > 0 ? count : 0), m_first(first), m_cursor(first)
{
    if (m_count > 0) {
        // Rounds up: 8 IDs need one byte, 9 need two. Spare bits in the last byte are never looked
        // at.
        const int bytes = (m_count - 1) / 8 + 1;
        m_bits = new unsigned char[bytes];
        memset(m_bits, fill, static_cast<size_t>(bytes));
    }
}

CBit::~CBit() { delete[] m_bits; }

int CBit::GetSet()
{
    if (m_count == 0) return -1;
    int start = m_cursor - m_first;
    // After the last ID was handed out the cursor lies one past the pool, so the search restarts
    // at index 0.
    if (start < 0 || start >= m_count) start = 0;
    for (int step = 0; step < m_count; ++step) {
        const int index = (start + step) % m_count;
        if (IsFree(index)) {
            m_bits[index >> 3] = static_cast<unsigned char>(m_bits[index >> 3] & ~(1u << (index & 7)));
            m_cursor = m_first + index + 1;
            return m_first + index;
        }
    }
    return -1;
}

void CBit::Set(int id)
{
    // Keeps the index inside the map.
    if (!Holds(id)) return;
    const int index = id - m_first;
    m_bits[index >> 3] = static_cast<unsigned char>(m_bits[index >> 3] | (1u << (index & 7)));
}

}  // namespace velko_rp1210
