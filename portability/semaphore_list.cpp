/*
 * Keeps a count of permits per node and a shared list in which equal names lead to the same node.
 * Create makes a private node or searches and extends the list; Release passes the node to Drop,
 * which unlinks and frees it. The list lock covers the list and the reference counts while each
 * node's mutex covers its own count, so a thread asleep in Wait does not block Create or Drop.
 */
#include "portability/semaphore_list.h"

#include <cerrno>
#include <cstdlib>
#include <new>

#include "portability/dmonitor.h"
#include "portability/monotonic_deadline.h"
#include "portability/wide_string.h"

CSemaphoreNode::CSemaphoreNode(uint32_t initial, uint32_t maximum, const wchar_t* name)
    : m_references(1),
      m_name(name != nullptr ? _strdup(name) : nullptr),
      m_maximum(maximum),
      m_count(initial)
{
    pthread_mutex_init(&m_mutex, nullptr);
    MonotonicConditionInit(&m_available);
}

CSemaphoreNode::~CSemaphoreNode()
{
    pthread_cond_destroy(&m_available);
    pthread_mutex_destroy(&m_mutex);
    free(m_name);
}

void CSemaphoreNode::Post(int32_t n)
{
    pthread_mutex_lock(&m_mutex);
    int32_t added = 0;
    // With count 3, maximum 5 and n = 4 this adds 2 and the count stops at 5; an n of 0 or less
    // adds nothing.
    while (added < n && m_count < m_maximum) {
        ++m_count;
        ++added;
    }
    if (added > 0) {
        // Several permits may have been added, so every sleeper wakes and re-checks the count;
        // those that find 0 sleep again.
        pthread_cond_broadcast(&m_available);
    }
    pthread_mutex_unlock(&m_mutex);
}

int CSemaphoreNode::Wait(int32_t ms)
{
    const bool untimed = ms < 0;
    // Fixed once before the loop, so repeated wake-ups cannot lengthen the wait.
    const timespec deadline = untimed ? timespec{} : MonotonicDeadline(ms);
    int outcome = 0;
    pthread_mutex_lock(&m_mutex);
    while (m_count == 0) {
        if (!untimed && ms == 0) {
            outcome = 1;
            break;
        }
        // An interrupted or spurious wake-up waits again for the time left.
        int result = untimed ? pthread_cond_wait(&m_available, &m_mutex)
                             : pthread_cond_timedwait(&m_available, &m_mutex, &deadline);
        if (result == 0 || result == EINTR) {
            continue;
        }
        if (m_count > 0) {
            break;  // released as the deadline passed: still taken
        }
        outcome = result == ETIMEDOUT ? 1 : 2;
        break;
    }
    if (outcome == 0) {
        // The count is at least 1 here and the mutex is still held, so the unsigned value cannot
        // wrap.
        --m_count;
    }
    pthread_mutex_unlock(&m_mutex);
    return outcome;
}

void CSemaphoreNode::Release()
{
    CSemaphoreList::Instance().Drop(this);
}

uint32_t CSemaphoreNode::Count()
{
    pthread_mutex_lock(&m_mutex);
    uint32_t count = m_count;
    pthread_mutex_unlock(&m_mutex);
    return count;
}

CSemaphoreList& CSemaphoreList::Instance()
{
    static CSemaphoreList list;
    return list;
}

CSemaphoreList& g_semaphore_list = CSemaphoreList::Instance();

CSemaphoreNode* CSemaphoreList::Create(uint32_t initial, uint32_t maximum, const wchar_t* name)
{
    if (name == nullptr || name[0] == L'\0') {
        return new (std::nothrow) CSemaphoreNode(initial, maximum, nullptr);
    }
    // Held from the search to the insertion, so two threads cannot both list a node for one name.
    DMonitor hold(m_lock);
    for (DListItem* item = m_nodes.Next(nullptr); item != nullptr; item = m_nodes.Next(item)) {
        CSemaphoreNode* node = static_cast<CSemaphoreNode*>(item);
        if (_stricmp(node->Name(), name) == 0) {
            node->m_references.Increment();
            return node;
        }
    }
    CSemaphoreNode* node = new (std::nothrow) CSemaphoreNode(initial, maximum, name);
    if (node == nullptr) {
        return nullptr;
    }
    // Drop takes a null name to mean an unlisted node, so such a node must never enter the list.
    if (node->Name() == nullptr) {  // the name could not be copied
        delete node;
        return nullptr;
    }
    m_nodes.Insert(node, nullptr);
    return node;
}

void CSemaphoreList::Drop(CSemaphoreNode* node)
{
    if (node == nullptr) {
        return;
    }
    if (node->Name() == nullptr) {
        delete node;
        return;
    }
    DMonitor hold(m_lock);
    // Counting down under the lock that Create searches under keeps Create from finding a node
    // whose count has reached 0.
    if (node->m_references.Decrement() == 0) {
        m_nodes.Remove(node);
        delete node;
    }
}

int32_t CSemaphoreList::ListedCount()
{
    DMonitor hold(m_lock);
    return m_nodes.m_count;
}
