// Message queues: whole messages in fixed slots, with blocking send and
// receive.
//
// A queue is reached through its handle, the address of its MsgQ record.
// Time-outs are in milliseconds: 0 does not wait, -1 waits without limit;
// a finite time-out bounds the whole call. Priority 1 (urgent) puts a
// message at the head; any other value appends it.
#pragma once

#include <cstdint>

#include "portability/win32_types.h"

constexpr int32_t MSGQ_PRIORITY_URGENT = 1;
constexpr int32_t MSGQ_PRIORITY_NORMAL = 0;

struct MsgQ {
    int32_t maxMsgs;
    int32_t maxLength;
    // Messages queued; changed under the lock event, read by MsgQNumMsgs
    // without it.
    int32_t count;
    // Auto-reset change events: blocked senders wait on roomEvent, set
    // after every receive; blocked receivers on messageEvent, set after
    // every send. A party that succeeds sets its own side's event again
    // while room (or a message) is left, so merged wakes are passed on. Two
    // events, not one, so a wake meant for a receiver can never be taken by
    // a sender that still finds the queue full (and the other way round).
    HANDLE roomEvent;
    HANDLE messageEvent;
    // The queue's lock: an auto-reset event that starts signalled, taken by
    // an unlimited wait and given back by SetEvent. Guards count, the
    // indices and the slots.
    HANDLE lockEvent;
    // maxMsgs slots of a 32-bit length (host order) and maxLength bytes.
    uint8_t* slots;
    int32_t writeIndex;
    int32_t readIndex;
};

typedef MsgQ* MSG_Q_ID;

// Null when maxMsgs < 1, maxLength < 0 or memory runs out.
MSG_Q_ID MsgQCreate(int32_t maxMsgs, int32_t maxLength);
// Frees the queue; 0 (also for null). No thread may still use it.
int MsgQDelete(MSG_Q_ID q);
// 0 queued (cut to the maximum length), -1 full after the time-out or null
// queue (or a null message of nonzero length).
int MsgQSend(MSG_Q_ID q, const void* message, uint32_t length, int32_t timeout, int32_t priority);
// Bytes copied into buffer (at most maxBytes; the rest of that message is
// lost), or -1 when empty after the time-out or for a null queue.
int MsgQReceive(MSG_Q_ID q, void* buffer, uint32_t maxBytes, int32_t timeout);
// Messages queued (a snapshot), -1 for null.
int MsgQNumMsgs(MSG_Q_ID q);
