#include "api/blocked_list.h"

#include "api/client.h"
#include "core/connections.h"
#include "api/client_ticks.h"

namespace velko_rp1210 {

BlockEntry::BlockEntry()
    : m_Event(false, false), m_nDeadline(0), m_nStart(0), m_nDuration(0), m_nStatus(159), m_nId(0),
      m_bTimerRunning(0), m_bPending(0), m_nMinimumDuration(0)
{
}

CBlockedList::CBlockedList(CRp1210Client* client, void* notificationHandle)
    : m_pClient(client), m_hNotify(notificationHandle), m_BlockingIds(kBlockingIdCount, 0xFF, kBlockingFirstId),
      m_NotifyIds(kNotifyIdCount, 0xFF, kNotifyFirstId)
{
}

CBlockedList::~CBlockedList()
{
    Lock();
    while (DListItem* item = m_Pending.Remove(nullptr)) delete static_cast<BlockEntry*>(item);
    while (DListItem* item = m_Completed.Remove(nullptr)) delete static_cast<BlockEntry*>(item);
    while (DListItem* item = m_Free.Remove(nullptr)) delete static_cast<BlockEntry*>(item);
    Unlock();
}

short CBlockedList::Add(int blocking, unsigned char* id, void** entry, uint32_t minimumMs)
{
    Lock();
    const int taken = blocking ? m_BlockingIds.GetSet() : m_NotifyIds.GetSet();
    // A spare is taken only once an ID is secured, so a full pool leaves the free list unchanged.
    // Off the list, the entry belongs to this call alone and can be filled in without the lock.
    BlockEntry* spare = taken >= 0 ? static_cast<BlockEntry*>(m_Free.Remove(nullptr)) : nullptr;
    Unlock();
    if (taken < 0) return blocking ? 137 : 160;

    // A reused entry may still carry the signal of its last completion, which would end the next
    // Wait at once.
    if (spare != nullptr)
        spare->m_Event.Reset();
    else
        spare = new BlockEntry();
    spare->m_nDeadline = 0;
    spare->m_nStart = 0;
    spare->m_nDuration = 0;
    spare->m_nStatus = 159;
    spare->m_nId = static_cast<unsigned char>(taken);
    spare->m_bTimerRunning = 0;
    spare->m_nMinimumDuration = minimumMs;

    // Linked only after its fields are set, because from here on other threads can find and
    // complete it.
    Lock();
    spare->m_bPending = 1;
    m_Pending.AddTail(spare);
    Unlock();
    if (id != nullptr) *id = spare->m_nId;
    if (entry != nullptr) *entry = spare;
    return 0;
}

short CBlockedList::Wait(void* entry, long ms)
{
    BlockEntry* waited = static_cast<BlockEntry*>(entry);
    if (waited == nullptr) return 138;
    const int32_t limit = ms < 0 ? -1 : ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(ms);
    waited->m_Event.Wait(limit);
    return EndWait(waited);
}

short CBlockedList::WaitFromStart(void* entry, long ms, const std::function<bool()>& queued)
{
    BlockEntry* waited = static_cast<BlockEntry*>(entry);
    if (waited == nullptr) return 138;
    // How often a transmit still waiting to begin is looked at again once
    // its ms from the call have passed.
    constexpr int32_t kQueuedLookMs = 100;
    const int64_t total = ms < 0 ? 0 : ms;
    uint32_t from = ClientTickCount();
    for (;;) {
        Lock();
        const bool pending = waited->m_bPending == 1;
        const bool started = waited->m_bTimerRunning != 0;
        if (started) from = waited->m_nStart;
        Unlock();
        if (!pending) break;
        int64_t left = total - static_cast<int64_t>(ClientTickCount() - from);
        if (left <= 0) {
            if (started || !queued || !queued()) break;
            left = kQueuedLookMs;
        }
        waited->m_Event.Wait(static_cast<int32_t>(left > 0x7FFFFFFF ? 0x7FFFFFFF : left));
    }
    return EndWait(waited);
}

short CBlockedList::EndWait(BlockEntry* waited)
{
    Lock();
    if (waited->m_bPending == 1) {
        // Timed out: nobody completed it, so it leaves the list here.
        m_Pending.Remove(waited);
        waited->m_nStatus = 142;
    } else if (waited->m_bPending == 2) {
        m_Completed.Remove(waited);
    }
    waited->m_bPending = 0;
    const short status = waited->m_nStatus;
    FreeLocked(waited);
    Unlock();
    return status;
}

short CBlockedList::Cancel(unsigned char id)
{
    Lock();
    if (BlockEntry* cancelled = FindLocked(m_Pending, id)) {
        m_Pending.Remove(cancelled);
        cancelled->m_bPending = 0;
        FreeLocked(cancelled);
    } else if (BlockEntry* completed = FindLocked(m_Completed, id)) {
        // Completed meanwhile; no sender will wait for it.
        m_Completed.Remove(completed);
        completed->m_bPending = 0;
        FreeLocked(completed);
    }
    Unlock();
    return 0;
}

// Returns the entry nearest the head with that ID, or null; the caller holds the list lock.
BlockEntry* CBlockedList::FindLocked(DList& list, unsigned char id)
{
    for (DListItem* item = list.Next(nullptr); item != nullptr; item = list.Next(item)) {
        BlockEntry* candidate = static_cast<BlockEntry*>(item);
        if (candidate->m_nId == id) return candidate;
    }
    return nullptr;
}

BlockEntry* CBlockedList::FindPendingLocked(unsigned char id) { return FindLocked(m_Pending, id); }

int CBlockedList::Signal(CRp1210Client* client, unsigned char id, short status)
{
    Lock();
    BlockEntry* done = FindPendingLocked(id);
    if (done == nullptr) {
        Unlock();
        return -1;
    }
    m_Pending.Remove(done);
    done->m_bPending = 0;
    done->m_nStatus = status;
    // The ID alone tells the two kinds apart. For a blocking entry, status and list move are
    // finished before the event is signalled, and the lock is held until after it, so the woken
    // sender finds state 2.
    if (id >= kBlockingFirstId) {
        // Its sender takes it off the completed list and frees it.
        done->m_bPending = 2;
        m_Completed.AddTail(done);
        done->m_Event.Signal();
        Unlock();
        return 0;
    }
    FreeLocked(done);
    Unlock();
    // Uses the id argument because the entry may be deleted by now. A failure is marked by adding
    // 128: ID 5 is reported as 5 after status 0 and as 133 after status 159.
    if (m_hNotify != nullptr && client != nullptr)
        client->SendMsg(CConnections::WM_RP1210_ERROR_MESSAGE, 145, status != 0 ? id + 128 : id);
    return 0;
}

void CBlockedList::Flush(short status)
{
    // Looks up the head afresh each round, since Signal unlinks it. If another thread completes
    // that entry first, Signal returns -1 and the loop goes on with the new head.
    for (;;) {
        Lock();
        DListItem* first = m_Pending.Next(nullptr);
        const unsigned char id = first != nullptr ? static_cast<BlockEntry*>(first)->m_nId : 0;
        Unlock();
        if (first == nullptr) return;
        Signal(m_pClient, id, status);
    }
}

void CBlockedList::StartTimer(unsigned char id, int ms)
{
    const uint32_t now = ClientTickCount();
    Lock();
    BlockEntry* timed = FindPendingLocked(id);
    if (timed != nullptr) {
        timed->m_nStart = now;
        timed->m_nDuration = ms < 0 ? 0 : static_cast<uint32_t>(ms);
        // With a minimum of 5000, a request for 3000 runs 5000 ms. A negative ms counts as 0, so
        // without a minimum the timer is due at the next check.
        if (timed->m_nDuration < timed->m_nMinimumDuration) timed->m_nDuration = timed->m_nMinimumDuration;
        timed->m_nDeadline = now + timed->m_nDuration;
        timed->m_bTimerRunning = 1;
    }
    Unlock();
}

void CBlockedList::CheckTimer()
{
    // Every pending entry whose timer has run out fails, not only the
    // oldest: a transmit begun later may have a shorter time-out.
    for (;;) {
        const uint32_t now = ClientTickCount();
        int expired = -1;
        Lock();
        for (DListItem* item = m_Pending.Next(nullptr); item != nullptr; item = m_Pending.Next(item)) {
            BlockEntry* candidate = static_cast<BlockEntry*>(item);
            // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to
            // 0x00000010 it gives 32 ms.
            if (candidate->m_bTimerRunning && now - candidate->m_nStart >= candidate->m_nDuration) {
                expired = candidate->m_nId;
                break;
            }
        }
        Unlock();
        if (expired < 0) return;
        // Called after the scan has released the lock; the next round starts again at the head
        // because the list may have changed.
        Signal(m_pClient, static_cast<unsigned char>(expired), 159);
    }
}

int CBlockedList::PendingCount()
{
    Lock();
    const int n = m_Pending.m_count;
    Unlock();
    return n;
}

int CBlockedList::TimerDuration(unsigned char id)
{
    Lock();
    BlockEntry* timed = FindPendingLocked(id);
    const int ms = timed != nullptr && timed->m_bTimerRunning ? static_cast<int>(timed->m_nDuration) : -1;
    Unlock();
    return ms;
}

// The caller holds the lock and has already unlinked the entry, which it must not use afterwards:
// with kMaxSpareEntries spares in stock it is deleted.
void CBlockedList::FreeLocked(BlockEntry* entry)
{
    if (entry->m_nId >= kBlockingFirstId)
        m_BlockingIds.Set(entry->m_nId);
    else
        m_NotifyIds.Set(entry->m_nId);
    entry->m_bTimerRunning = 0;
    if (m_Free.m_count < kMaxSpareEntries)
        m_Free.AddTail(entry);
    else
        delete entry;
}

}  // namespace velko_rp1210
