// Whole records in and out of byte rings: the device receive record and the
// client transmit record (layouts in device_records.h).
//
// A writer stores a record only when it fits whole and refuses one whose
// length a reader could not take; a reader takes exactly one record, and
// when a length does not fit its buffer or the bytes the ring holds, drops
// that record whole (or, for a length beyond what the ring holds, which only
// a broken ring can show, empties the ring) instead of copying any of it.
// Each function holds the ring's own lock across the pieces of one record,
// so the record is atomic for every reader and writer of that ring.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rp1210/protocol_numbers.h"
#include "core/device_records.h"
#include "portability/ring_buffer.h"

namespace velko_rp1210 {

// Results of the readers besides a record's length.
constexpr int32_t kRingEmpty = -1;
constexpr int32_t kRecordDropped = -2;

// Stores kind, n and the payload; false (nothing stored) when the ring has
// fewer than n + 3 free bytes or WriteDeviceRxPrefix refuses the record.
bool PutDeviceRxRecord(RING_ID ring, uint8_t kind, const void* payload, size_t n);

// Takes the next record: its kind into *kind and its payload into buffer;
// returns n, kRingEmpty when the ring holds no record, or kRecordDropped
// when the record's payload would not fit bufferSize or the ring.
int32_t GetDeviceRxRecord(RING_ID ring, uint8_t* kind, void* buffer, size_t bufferSize);

// Stores a client transmit record: for RP1210_COMMAND_MESSAGE the frame
// header and the message, for RP1210_COMMAND_DEVICE the raw bytes. False
// (nothing stored) when the ring lacks room for the whole record or
// WriteClientTxHeader refuses the length (or data is null with a length).
bool PutClientTxRecord(RING_ID ring, RP1210_COMMAND kind, uint8_t protocol, uint8_t deviceId, uint8_t clientId,
                       uint8_t handle, const void* data, int32_t length);

// Takes the next record's body (n bytes: the frame or the raw command) into
// buffer; returns n, kRingEmpty, or kRecordDropped as above.
int32_t GetClientTxRecord(RING_ID ring, void* buffer, size_t bufferSize);

}  // namespace velko_rp1210
