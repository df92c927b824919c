/*
 * Keeps pointers packed in insertion order in a block that grows in steps and is released only by
 * the destructor. Removal closes the gap, so indices past the removed entry change.
 */
#include "portability/ptr_array.h"

#include <new>

namespace velko_rp1210 {

CPtrArray::~CPtrArray()
{
    delete[] m_items;
}

int CPtrArray::Append(void* p)
{
    if (m_count >= static_cast<uint32_t>(m_capacity)) {
        int32_t capacity = m_capacity + kGrowth;
        // The new block is obtained before the old one is released, so a failure leaves the array
        // unchanged.
        void** items = new (std::nothrow) void*[capacity]();
        if (items == nullptr) {
            return 0;
        }
        for (uint32_t i = 0; i < m_count; ++i) {
            items[i] = m_items[i];
        }
        delete[] m_items;
        m_items = items;
        m_capacity = capacity;
    }
    m_items[m_count++] = p;
    return 1;
}

void CPtrArray::Remove(uint32_t index)
{
    if (index >= m_count) {
        return;
    }
    --m_count;
    for (uint32_t i = index; i < m_count; ++i) {
        // The count is already lowered, so i + 1 reaches at most the old last entry.
        m_items[i] = m_items[i + 1];
    }
    m_items[m_count] = nullptr;
}

int CPtrArray::RemovePtr(void* p)
{
    for (uint32_t i = 0; i < m_count; ++i) {
        if (m_items[i] == p) {
            // Stops at the first match; further copies of p stay stored.
            Remove(i);
            return 1;
        }
    }
    return 0;
}

} // namespace velko_rp1210
