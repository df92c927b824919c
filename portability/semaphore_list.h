// The counting semaphore behind DSemaphore and the process-wide registry of
// named semaphores.
//
// A semaphore is one mutex, one condition variable and the count: a wait
// takes one from the count or sleeps until a release (or its deadline on the
// monotonic clock); a release adds to the count up to the maximum and drops
// the surplus silently.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "portability/dcritical_section.h"
#include "portability/dinterlocked_value.h"
#include "portability/dlist.h"

class CSemaphoreNode : public DListItem {
public:
    // name: wide text copied into the node, or null for a private node.
    CSemaphoreNode(uint32_t initial, uint32_t maximum, const wchar_t* name);
    ~CSemaphoreNode();

    CSemaphoreNode(const CSemaphoreNode&) = delete;
    CSemaphoreNode& operator=(const CSemaphoreNode&) = delete;

    // n times in turn: one more, unless the maximum is reached (the rest is
    // dropped).
    void Post(int32_t n);
    // 0 taken, 1 time-out, 2 failure; ms < 0 waits without limit.
    int Wait(int32_t ms);
    // Drops one reference (see CSemaphoreList::Drop).
    void Release();

    const wchar_t* Name() const { return m_name; }
    uint32_t Maximum() const { return m_maximum; }
    // The available count, read under the node's mutex.
    uint32_t Count();

    // References held by DSemaphores. Changed only under the registry lock
    // for a named node.
    DInterlockedValue m_references;

private:
    // Owned copy (freed with free()), or null. Fixed after construction.
    wchar_t* m_name;
    const uint32_t m_maximum;

    // m_mutex guards m_count; m_available is waited on under it.
    pthread_mutex_t m_mutex;
    pthread_cond_t m_available;
    uint32_t m_count;
};

class CSemaphoreList {
public:
    // The registry, built on first use (at load at the latest), so code run
    // from other static constructors may use it.
    static CSemaphoreList& Instance();

    // A null or empty name gives a private node that is not listed. A name
    // equal, without regard to case, to a listed node's name shares that
    // node (its count and maximum stay; initial and maximum are ignored);
    // otherwise a new node goes to the front of the list. Null when memory
    // runs out.
    CSemaphoreNode* Create(uint32_t initial, uint32_t maximum, const wchar_t* name);
    // One reference less; the node is unlinked and freed at 0. A private
    // node is freed at once.
    void Drop(CSemaphoreNode* node);

    // Number of listed nodes, for tests.
    int32_t ListedCount();

private:
    CSemaphoreList() = default;
    ~CSemaphoreList() = default;

    // Guards m_nodes and the references of listed nodes.
    DCriticalSection m_lock;
    DList m_nodes;
};

// The registry; built at load.
extern CSemaphoreList& g_semaphore_list;
