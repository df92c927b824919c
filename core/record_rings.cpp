/*
 * Stores variable-length records in byte rings and takes them out whole. Each put checks the room
 * for the complete record before its first byte, under one RingHold, so a refused record leaves
 * nothing behind. Each get holds the ring while it reads the length and body. TakeRecordBody
 * serves both record types and either leaves the ring at the next record's start or empties it.
 */
#include "core/record_rings.h"

#include <cstring>

namespace velko_rp1210 {

namespace {

// Removes n bytes without keeping them.
void Discard(RING_ID ring, size_t n)
{
    // Bytes leave through a small stack buffer: 600 go as 256, 256 and 88.
    uint8_t scrap[256];
    while (n > 0) {
        const int32_t piece = static_cast<int32_t>(n < sizeof scrap ? n : sizeof scrap);
        if (RingBufGet(ring, scrap, piece) != piece) {
            RingFlush(ring);
            return;
        }
        n -= static_cast<size_t>(piece);
    }
}

// Takes a record's 2-byte host-order length and then its body into buffer:
// n, or kRecordDropped when the body would not fit the buffer (the record is
// removed unread) or the length claims more than the ring holds (a broken
// ring: it is emptied).
int32_t TakeRecordBody(RING_ID ring, void* buffer, size_t bufferSize)
{
    uint8_t lengthBytes[2];
    if (RingBufGet(ring, lengthBytes, 2) != 2) {
        RingFlush(ring);
        return kRecordDropped;
    }
    uint16_t n;
    std::memcpy(&n, lengthBytes, sizeof n);
    // Counted after the length bytes are gone, so it covers this body and any later records. A
    // larger n means the record boundaries are lost, and flushing is the way back to a known
    // start.
    const int32_t used = RingNBytes(ring);
    if (used < 0 || n > used) {
        RingFlush(ring);
        return kRecordDropped;
    }
    // The length is plausible here, so only this record is removed and the ones behind it stay
    // readable.
    if (n > bufferSize || (n > 0 && buffer == nullptr)) {
        Discard(ring, n);
        return kRecordDropped;
    }
    if (n > 0 && RingBufGet(ring, buffer, n) != n) {
        RingFlush(ring);
        return kRecordDropped;
    }
    return n;
}

}  // namespace

bool PutDeviceRxRecord(RING_ID ring, uint8_t kind, const void* payload, size_t n)
{
    uint8_t prefix[kDeviceRxPrefixSize];
    if (ring == nullptr || !WriteDeviceRxPrefix(prefix, kind, payload, n)) {
        return false;
    }
    RingHold hold(ring);
    // Checked under the same hold as the puts, so no other holder can use up the room between test
    // and write.
    if (!DeviceRxRecordFits(n, RingFreeBytes(ring))) {
        return false;
    }
    RingBufPut(ring, prefix, static_cast<int32_t>(kDeviceRxPrefixSize));
    if (n > 0) {
        RingBufPut(ring, payload, static_cast<int32_t>(n));
    }
    return true;
}

int32_t GetDeviceRxRecord(RING_ID ring, uint8_t* kind, void* buffer, size_t bufferSize)
{
    if (ring == nullptr) {
        return kRingEmpty;
    }
    RingHold hold(ring);
    uint8_t k;
    if (RingBufGet(ring, &k, 1) != 1) {
        return kRingEmpty;
    }
    // Set before the body is read, so the caller learns the kind even when the result is
    // kRecordDropped.
    if (kind != nullptr) {
        *kind = k;
    }
    return TakeRecordBody(ring, buffer, bufferSize);
}

bool PutClientTxRecord(RING_ID ring, RP1210_COMMAND kind, uint8_t protocol, uint8_t deviceId, uint8_t clientId,
                       uint8_t handle, const void* data, int32_t length)
{
    uint8_t header[kMaxClientTxHeader];
    if (ring == nullptr || (length > 0 && data == nullptr)) {
        return false;
    }
    // A negative size means the record cannot be formed; it is refused before the ring is touched.
    const int32_t size = ClientTxRecordSize(kind, length);
    if (size < 0) {
        return false;
    }
    RingHold hold(ring);
    if (RingFreeBytes(ring) < size) {
        return false;
    }
    const int32_t headerSize = WriteClientTxHeader(header, kind, protocol, deviceId, clientId, handle, length);
    RingBufPut(ring, header, headerSize);
    if (length > 0) {
        RingBufPut(ring, data, length);
    }
    return true;
}

int32_t GetClientTxRecord(RING_ID ring, void* buffer, size_t bufferSize)
{
    if (ring == nullptr) {
        return kRingEmpty;
    }
    RingHold hold(ring);
    // Tested first because TakeRecordBody treats a missing length as a broken ring and would
    // report a dropped record.
    if (RingIsEmpty(ring)) {
        return kRingEmpty;
    }
    return TakeRecordBody(ring, buffer, bufferSize);
}

}  // namespace velko_rp1210
