// CPtrArray: a growable array of pointers that never owns the objects.
// No locking: owners guard it with their own lock.
#pragma once

#include <cstdint>

namespace velko_rp1210 {

class CPtrArray {
public:
    // Capacity grows by this many entries whenever the array is full.
    static constexpr int32_t kGrowth = 5;

    CPtrArray() : m_count(0), m_capacity(0), m_items(nullptr) {}
    ~CPtrArray();

    CPtrArray(const CPtrArray&) = delete;
    CPtrArray& operator=(const CPtrArray&) = delete;

    // Stores p at the end; 1, or 0 when no storage could be had.
    int Append(void* p);
    // Removes the entry at index (nothing at or past the count); later
    // entries move down by one.
    void Remove(uint32_t index);
    // Removes the first entry equal to p: 1, or 0 when p is not stored.
    int RemovePtr(void* p);

    uint32_t GetCount() const { return m_count; }
    void* GetAt(uint32_t index) const { return index < m_count ? m_items[index] : nullptr; }
    void* operator[](uint32_t index) const { return GetAt(index); }

    uint32_t m_count;
    int32_t m_capacity;
    // Owned storage of m_capacity pointers.
    void** m_items;
};

} // namespace velko_rp1210
