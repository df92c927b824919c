// DList: an intrusive doubly linked list that never owns its items.
//
// Objects that live in a list derive from DListItem (or hold one). The list
// header holds two sentinel items, a head sentinel {first, null} and a tail
// sentinel {null, last}: the first item's previous pointer is the head
// sentinel and the last item's next pointer is the tail sentinel, so linking
// and unlinking never test for the ends. The list does no locking: every
// owner guards its list with its own lock.
#pragma once

#include <cstdint>

class DListItem {
public:
    DListItem() : m_pNext(nullptr), m_pPrev(nullptr) {}

    DListItem* m_pNext;
    DListItem* m_pPrev;
};

class DList {
public:
    DList();
    // Does nothing: the items are neither unlinked nor freed; owners empty
    // the list first.
    ~DList() {}

    DList(const DList&) = delete;
    DList& operator=(const DList&) = delete;

    // Null: the first item (null when empty); otherwise the item after item,
    // null after the last.
    DListItem* Next(DListItem* item) const;
    // Null: the last item (null when empty); otherwise the item before item,
    // null before the first.
    DListItem* Prev(DListItem* item) const;
    // Links item after `after`, or at the front when after is null.
    void Insert(DListItem* item, DListItem* after);
    // Links item at the end.
    void AddTail(DListItem* item);
    // Unlinks item (null: the first item) and returns it without freeing it;
    // null when the list is empty.
    DListItem* Remove(DListItem* item);

    bool IsEmpty() const { return m_count == 0; }

    // Number of linked items. Owners read it directly.
    int32_t m_count;

private:
    DListItem* HeadSentinel() { return &m_head; }
    DListItem* TailSentinel() { return &m_tail; }

    // m_head.m_pNext is the first item (the tail sentinel when empty);
    // m_head.m_pPrev is always null.
    DListItem m_head;
    // m_tail.m_pPrev is the last item (the head sentinel when empty);
    // m_tail.m_pNext is always null.
    DListItem m_tail;
};
