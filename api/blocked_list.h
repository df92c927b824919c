// CBlockedList: the pending blocking and notified transmits of one client,
// each tracked under a transmit ID that travels as the device frame's handle
// byte. Blocking IDs are 128 to 247, notify IDs 1 to 126, so they never meet
// the special handles 0 (untracked), 254 (every pending transmit) and 255
// (none).
//
// A tracked transmit is added before it is queued, may get a timer when the
// transmit thread begins it, and completes by the adapter's echo (Notify),
// a flush, a timer that ran out (159) or its waiter's time-out (142). A
// blocking entry is freed by its waiter, a notified one when it completes.
#pragma once

#include <cstdint>
#include <functional>

#include "portability/devent.h"
#include "portability/dlist.h"
#include "portability/lock.h"
#include "api/transmit_id_pool.h"

namespace velko_rp1210 {

class CRp1210Client;

// One tracked transmit.
struct BlockEntry : public DListItem {
    BlockEntry();

    DEvent m_Event;           // manual reset; a blocked sender waits on it
    uint32_t m_nDeadline;     // timer start + duration, GetTickCount milliseconds
    uint32_t m_nStart;        // GetTickCount when the timer started
    uint32_t m_nDuration;     // timer length in milliseconds
    short m_nStatus;          // the completion result; 159 until completed
    unsigned char m_nId;      // 128 to 247 blocking, 1 to 126 notified
    unsigned char m_bTimerRunning;
    unsigned char m_bPending;  // 1 while on the pending list, 2 while on the completed list
    // The shortest timer the transmit may get, whatever the client's
    // time-out: a broadcast transfer of p packets takes about p x 50 ms.
    uint32_t m_nMinimumDuration;
};

class CBlockedList : public CLock {
public:
    static constexpr int kBlockingFirstId = 128;
    static constexpr int kBlockingIdCount = 120;
    static constexpr int kNotifyFirstId = 1;
    static constexpr int kNotifyIdCount = 126;
    static constexpr int kMaxSpareEntries = 10;

    CBlockedList(CRp1210Client* client, void* notificationHandle);
    // Deletes every pending and spare entry; runs when no sender can wait
    // any more (the client's last reference is gone).
    ~CBlockedList() override;

    CBlockedList(const CBlockedList&) = delete;
    CBlockedList& operator=(const CBlockedList&) = delete;

    // A new pending entry from the blocking or the notify pool: 0 with *id
    // and *entry set; 137 when no blocking ID is free, 160 when no notify ID
    // is free. minimumMs: the shortest timer the entry may get
    // (StartTimer).
    short Add(int blocking, unsigned char* id, void** entry, uint32_t minimumMs = 0);
    // Waits up to ms for the entry to complete and frees it; the result is
    // the entry's status, 142 after a time-out, 138 for a null entry.
    short Wait(void* entry, long ms);
    // As Wait, for a transmit that may wait behind others before it begins
    // (a broadcast transfer queued in the J1939 engine): the ms count from
    // the start of its timer once it has one; before that, from the call,
    // and for as long as `queued` says it is still waiting to begin.
    short WaitFromStart(void* entry, long ms, const std::function<bool()>& queued);
    // Takes back, by its transmit ID, an entry whose transmit was never
    // queued. The caller holds the client lock from Add to Cancel, so no new
    // entry can take the ID meanwhile; an entry a flush on another thread
    // completed first is already gone (notified) or waits on the completed
    // list for its sender (blocking) and is freed here. Never touches an
    // entry through a pointer, which that flush may have freed. 0 always.
    short Cancel(unsigned char id);
    // Completes the oldest pending entry with that ID: 0 when there was
    // one, -1 otherwise.
    int Signal(CRp1210Client* client, unsigned char id, short status);
    // Completes every pending entry with the status.
    void Flush(short status);
    // Starts the timer of the pending entry with that ID: ms, or the
    // entry's minimum when that is longer.
    void StartTimer(unsigned char id, int ms);
    // Fails with 159 every pending entry whose timer has run out.
    void CheckTimer();

    // Entries on the pending list.
    int PendingCount();
    // The timer length of the pending entry with that ID; -1 when it has no
    // running timer.
    int TimerDuration(unsigned char id);

private:
    // After the wait on the entry's event: the status (142 when nobody
    // completed it), the entry freed.
    short EndWait(BlockEntry* waited);
    static BlockEntry* FindLocked(DList& list, unsigned char id);
    BlockEntry* FindPendingLocked(unsigned char id);
    void FreeLocked(BlockEntry* entry);

    CRp1210Client* const m_pClient;
    void* const m_hNotify;

    // The list lock (CLock) guards everything below; it is never held while
    // a sender waits on an entry's event or while an entry is allocated.
    DList m_Pending;        // BlockEntry, oldest first
    DList m_Completed;      // completed blocking BlockEntry, until its sender takes it
    DList m_Free;           // spare BlockEntry, at most kMaxSpareEntries
    CBit m_BlockingIds;     // 128 to 247
    CBit m_NotifyIds;       // 1 to 126
};

}  // namespace velko_rp1210
