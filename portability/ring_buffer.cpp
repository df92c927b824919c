/*
 * Implements a byte ring with separate read and write positions and a count of the bytes in use.
 * Put and get move as much as fits or is available, in at most two copies around the end of the
 * buffer, and return the number of bytes moved. The count decides between full and empty, because
 * the positions are equal in both states.
 */
#include "portability/ring_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

RING_ID RingCreate(int32_t size)
{
    if (size < 0) {
        return nullptr;
    }
    RingBuf* ring = new (std::nothrow) RingBuf{};
    if (ring == nullptr) {
        return nullptr;
    }
    // A ring of size 0 still gets one byte, since malloc(0) may return null and would look like a
    // failure.
    ring->buffer = static_cast<uint8_t*>(malloc(size > 0 ? static_cast<size_t>(size) : 1));
    // The lock is initialised only once the buffer exists, so this failure path has no lock to
    // delete.
    if (ring->buffer == nullptr || InitializeCriticalSection(&ring->lock) != 0) {
        free(ring->buffer);
        delete ring;
        return nullptr;
    }
    ring->size = size;
    return ring;
}

void RingDelete(RING_ID ring)
{
    if (ring == nullptr) {
        return;
    }
    free(ring->buffer);
    DeleteCriticalSection(&ring->lock);
    delete ring;
}

void RingFlush(RING_ID ring)
{
    if (ring == nullptr) {
        return;
    }
    RingHold hold(ring);
    // Only the positions and the count are reset; the old bytes stay in the buffer but can no
    // longer be read.
    ring->writeIndex = 0;
    ring->readIndex = 0;
    ring->used = 0;
}

int RingBufPut(RING_ID ring, const void* source, int32_t n)
{
    if (ring == nullptr || (source == nullptr && n > 0)) {
        return -1;
    }
    RingHold hold(ring);
    if (ring->writeIndex == ring->size) {
        ring->writeIndex = 0;
    }
    int32_t free = ring->size - ring->used;
    // A request larger than the free space is cut, not refused, so callers must check the returned
    // count.
    if (n > free) {
        n = free;
    }
    if (n <= 0) {
        return 0;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(source);
    // Bytes that fit before the end of the buffer. With size 8, write position 6 and n 4, two
    // bytes go to the end and two to the start, leaving the position at 2.
    int32_t first = ring->size - ring->writeIndex;
    if (first > n) {
        first = n;
    }
    memcpy(ring->buffer + ring->writeIndex, bytes, static_cast<size_t>(first));
    if (n > first) {
        memcpy(ring->buffer, bytes + first, static_cast<size_t>(n - first));
        ring->writeIndex = n - first;
    } else {
        ring->writeIndex += n;
    }
    // A put that ends exactly at the end of the buffer wraps here, so the next one starts at 0.
    if (ring->writeIndex == ring->size) {
        ring->writeIndex = 0;
    }
    ring->used += n;
    return n;
}

int RingBufGet(RING_ID ring, void* destination, int32_t n)
{
    if (ring == nullptr || (destination == nullptr && n > 0)) {
        return -1;
    }
    RingHold hold(ring);
    if (n > ring->used) {
        n = ring->used;
    }
    if (n <= 0) {
        return 0;
    }
    uint8_t* bytes = static_cast<uint8_t*>(destination);
    // Mirrors the put: with size 8, read position 6 and n 4, two bytes come from the end, the
    // position wraps to 0, and two more leave it at 2.
    int32_t first = ring->size - ring->readIndex;
    if (first > n) {
        first = n;
    }
    memcpy(bytes, ring->buffer + ring->readIndex, static_cast<size_t>(first));
    ring->readIndex += first;
    if (ring->readIndex == ring->size) {
        ring->readIndex = 0;
    }
    if (n > first) {
        memcpy(bytes + first, ring->buffer, static_cast<size_t>(n - first));
        ring->readIndex = n - first;
    }
    ring->used -= n;
    return n;
}

int RingFreeBytes(RING_ID ring)
{
    if (ring == nullptr) {
        return -1;
    }
    RingHold hold(ring);
    return ring->size - ring->used;
}

int RingNBytes(RING_ID ring)
{
    if (ring == nullptr) {
        return -1;
    }
    RingHold hold(ring);
    return ring->used;
}

int RingIsEmpty(RING_ID ring)
{
    // A null ring is reported as neither empty nor full, unlike the -1 of the byte counts.
    if (ring == nullptr) {
        return 0;
    }
    RingHold hold(ring);
    return ring->used == 0 ? 1 : 0;
}

int RingIsFull(RING_ID ring)
{
    if (ring == nullptr) {
        return 0;
    }
    RingHold hold(ring);
    // A ring of size 0 is both full and empty.
    return ring->used == ring->size ? 1 : 0;
}
