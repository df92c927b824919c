// Byte rings under their own recursive lock, for length-prefixed records.
//
// The record convention: a writer asks RingFreeBytes first and writes a
// record only when it fits whole, as a length prefix and its payload (one
// or several RingBufPut calls under the writer's own lock); a reader takes
// the prefix and then exactly that many payload bytes with RingBufGet.
// RingFreeBytes and RingNBytes are snapshots another thread may change at
// once.
#pragma once

#include <cstdint>

#include "portability/critical_section_calls.h"

struct RingBuf {
    // Owned, size bytes.
    uint8_t* buffer;
    int32_t size;
    // lock guards the indices and used; recursive.
    int32_t writeIndex;
    int32_t readIndex;
    int32_t used;
    CriticalSectionRecord lock;
};

typedef RingBuf* RING_ID;

// Holds a ring's own lock for a scope, e.g. for the pieces of one record.
class RingHold {
public:
    explicit RingHold(RING_ID ring) : m_ring(ring) { EnterCriticalSection(&m_ring->lock); }
    ~RingHold() { LeaveCriticalSection(&m_ring->lock); }
    RingHold(const RingHold&) = delete;
    RingHold& operator=(const RingHold&) = delete;

private:
    RING_ID m_ring;
};

// An empty ring of size bytes; null when size < 0 or memory runs out.
RING_ID RingCreate(int32_t size);
// Frees the ring; nothing for null. No thread may still use it.
void RingDelete(RING_ID ring);
// Empties the ring.
void RingFlush(RING_ID ring);
// Copies in min(n, free bytes) bytes and returns that count; -1 for a null
// ring (or a null source with n > 0).
int RingBufPut(RING_ID ring, const void* source, int32_t n);
// Removes min(n, used) bytes into destination and returns that count; -1
// for a null ring (or a null destination with n > 0).
int RingBufGet(RING_ID ring, void* destination, int32_t n);
// size - used; -1 for null.
int RingFreeBytes(RING_ID ring);
// used; -1 for null.
int RingNBytes(RING_ID ring);
// Nonzero when empty; 0 for null.
int RingIsEmpty(RING_ID ring);
// Nonzero when full; 0 for null.
int RingIsFull(RING_ID ring);
