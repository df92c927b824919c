/*
 * Passes messages between threads through a circular array of fixed-size slots. Send and receive
 * follow the same path: take the lock, test the count, and either move one message or release the
 * lock and wait on an event before testing again. Each success signals the opposite side, and the
 * count alone tells a full queue from an empty one, since the two indices are equal in both cases.
 */
#include "portability/msgq.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "portability/monotonic_deadline.h"
#include "portability/win32_events.h"

namespace {

constexpr size_t kLengthField = sizeof(uint32_t);

uint8_t* Slot(MsgQ* q, int32_t index)
{
    // The stride is the length field plus maxLength, without padding: with maxLength 5, slot 2
    // begins at byte 18.
    return q->slots + static_cast<size_t>(index) * (kLengthField + static_cast<size_t>(q->maxLength));
}

void TakeLock(MsgQ* q)
{
    // The event is auto-reset, so a successful wait also takes it and other callers block until
    // GiveLock. It is not recursive: a thread that takes it twice waits for itself.
    WaitForSingleObject(q->lockEvent, INFINITE);
}

void GiveLock(MsgQ* q)
{
    SetEvent(q->lockEvent);
}

// Waits for event within what is left of the caller's time-out; false when
// the time is up (or the wait failed).
bool WaitForChange(HANDLE event, int32_t timeout, const timespec& deadline)
{
    DWORD ms = INFINITE;
    if (timeout >= 0) {
        // Recomputed for every wait, so time spent on earlier wake-ups counts against the caller's
        // limit.
        int64_t left = MonotonicMillisecondsLeft(deadline);
        if (left <= 0) {
            return false;
        }
        ms = static_cast<DWORD>(left);
    }
    return WaitForSingleObject(event, ms) == WAIT_OBJECT_0;
}

int32_t LoadCount(MsgQ* q)
{
    // Atomic because MsgQNumMsgs reads the count without the lock; relaxed order is enough, as no
    // slot data is read on the strength of that value.
    return __atomic_load_n(&q->count, __ATOMIC_RELAXED);
}

void StoreCount(MsgQ* q, int32_t count)
{
    __atomic_store_n(&q->count, count, __ATOMIC_RELAXED);
}

}  // namespace

MSG_Q_ID MsgQCreate(int32_t maxMsgs, int32_t maxLength)
{
    if (maxMsgs < 1 || maxLength < 0) {
        return nullptr;
    }
    size_t slotSize = kLengthField + static_cast<size_t>(maxLength);
    MsgQ* q = new (std::nothrow) MsgQ{};
    if (q == nullptr) {
        return nullptr;
    }
    q->maxMsgs = maxMsgs;
    q->maxLength = maxLength;
    q->slots = static_cast<uint8_t*>(calloc(static_cast<size_t>(maxMsgs), slotSize));
    q->roomEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    q->messageEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    q->lockEvent = CreateEvent(nullptr, FALSE, TRUE, nullptr);
    if (q->slots == nullptr || q->roomEvent == nullptr || q->messageEvent == nullptr || q->lockEvent == nullptr) {
        MsgQDelete(q);
        return nullptr;
    }
    return q;
}

int MsgQDelete(MSG_Q_ID q)
{
    if (q == nullptr) {
        return 0;
    }
    free(q->slots);
    CloseHandle(q->roomEvent);
    CloseHandle(q->messageEvent);
    CloseHandle(q->lockEvent);
    delete q;
    return 0;
}

int MsgQSend(MSG_Q_ID q, const void* message, uint32_t length, int32_t timeout, int32_t priority)
{
    if (q == nullptr || (message == nullptr && length != 0)) {
        return -1;
    }
    // Fixed once, before the first lock attempt; it has no effect for a time-out of 0 or below.
    const timespec deadline = MonotonicDeadline(timeout > 0 ? timeout : 0);
    for (;;) {
        TakeLock(q);
        if (q->count < q->maxMsgs) {
            break;
        }
        // The lock must be released before waiting, or no receiver could make room. A receive that
        // slips in between is not missed, because the event stays signalled until a wait consumes
        // it.
        GiveLock(q);
        if (timeout == 0 || !WaitForChange(q->roomEvent, timeout, deadline)) {
            return -1;
        }
    }
    int32_t index;
    if (priority == MSGQ_PRIORITY_URGENT) {
        // Steps the head back by one, wrapping from 0 to maxMsgs - 1; with 4 slots, head 0 becomes
        // 3. That slot is free because the count was below the maximum. Successive urgent messages
        // therefore come out newest first.
        q->readIndex = q->readIndex == 0 ? q->maxMsgs - 1 : q->readIndex - 1;
        index = q->readIndex;
    } else {
        index = q->writeIndex;
        q->writeIndex = q->writeIndex + 1 == q->maxMsgs ? 0 : q->writeIndex + 1;
    }
    StoreCount(q, q->count + 1);
    uint32_t stored = length < static_cast<uint32_t>(q->maxLength) ? length : static_cast<uint32_t>(q->maxLength);
    uint8_t* slot = Slot(q, index);
    // Copied with memcpy because a slot may start at an address not aligned for a 32-bit value.
    memcpy(slot, &stored, kLengthField);
    if (stored > 0) {
        memcpy(slot + kLengthField, message, stored);
    }
    SetEvent(q->messageEvent);
    if (q->count < q->maxMsgs) {
        SetEvent(q->roomEvent);  // passes a wake on to the next blocked sender
    }
    GiveLock(q);
    return 0;
}

int MsgQReceive(MSG_Q_ID q, void* buffer, uint32_t maxBytes, int32_t timeout)
{
    if (q == nullptr || (buffer == nullptr && maxBytes != 0)) {
        return -1;
    }
    const timespec deadline = MonotonicDeadline(timeout > 0 ? timeout : 0);
    for (;;) {
        TakeLock(q);
        // Tested again after every wake, since another receiver may already have taken the
        // message.
        if (q->count > 0) {
            break;
        }
        GiveLock(q);
        if (timeout == 0 || !WaitForChange(q->messageEvent, timeout, deadline)) {
            return -1;
        }
    }
    uint8_t* slot = Slot(q, q->readIndex);
    // The head moves before the bytes are copied, which is sound only because the lock is held
    // until the copy is done, so no sender can reuse the slot.
    q->readIndex = q->readIndex + 1 == q->maxMsgs ? 0 : q->readIndex + 1;
    StoreCount(q, q->count - 1);
    uint32_t stored = 0;
    memcpy(&stored, slot, kLengthField);
    uint32_t copied = stored < maxBytes ? stored : maxBytes;
    if (copied > 0) {
        memcpy(buffer, slot + kLengthField, copied);
    }
    SetEvent(q->roomEvent);
    if (q->count > 0) {
        SetEvent(q->messageEvent);  // passes a wake on to the next blocked receiver
    }
    GiveLock(q);
    // An empty message gives 0, distinct from the -1 of a time-out.
    return static_cast<int>(copied);
}

int MsgQNumMsgs(MSG_Q_ID q)
{
    return q != nullptr ? LoadCount(q) : -1;
}
