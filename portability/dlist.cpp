/*
 * Walks, links and unlinks caller-owned items in constant time by rewriting their neighbours'
 * pointers. Next and Prev turn a sentinel into null, while Insert and Remove keep m_count in step
 * with the links.
 */
#include "portability/dlist.h"

DList::DList() : m_count(0)
{
    m_head.m_pNext = &m_tail;
    m_head.m_pPrev = nullptr;
    m_tail.m_pNext = nullptr;
    m_tail.m_pPrev = &m_head;
}

DListItem* DList::Next(DListItem* item) const
{
    DListItem* next = item == nullptr ? m_head.m_pNext : item->m_pNext;
    return next == &m_tail ? nullptr : next;
}

DListItem* DList::Prev(DListItem* item) const
{
    DListItem* prev = item == nullptr ? m_tail.m_pPrev : item->m_pPrev;
    return prev == &m_head ? nullptr : prev;
}

void DList::Insert(DListItem* item, DListItem* after)
{
    if (item == nullptr) {
        return;
    }
    DListItem* prev = after == nullptr ? HeadSentinel() : after;
    DListItem* next = prev->m_pNext;
    item->m_pPrev = prev;
    item->m_pNext = next;
    prev->m_pNext = item;
    next->m_pPrev = item;
    ++m_count;
}

void DList::AddTail(DListItem* item)
{
    // In an empty list Prev gives null, which Insert takes as the front.
    Insert(item, Prev(nullptr));
}

DListItem* DList::Remove(DListItem* item)
{
    if (m_count == 0) {
        return nullptr;
    }
    if (item == nullptr) {
        item = m_head.m_pNext;
    }
    item->m_pPrev->m_pNext = item->m_pNext;
    item->m_pNext->m_pPrev = item->m_pPrev;
    // With its links cleared, Next on a removed item returns null, so a removing loop must fetch
    // the successor first.
    item->m_pNext = nullptr;
    item->m_pPrev = nullptr;
    --m_count;
    return item;
}
