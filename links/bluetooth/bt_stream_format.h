// The Bluetooth link's stream format. From the adapter the RFCOMM stream
// holds standard adapter messages and condensed ones: a shorter header that
// names the adapter protocol by a slot of the link's slot table and the
// device ID by an index into its routing dictionary, and may carry a
// one-byte timestamp (only the low byte of the last full one changes).
//
// Condensed header: byte 0 bit 7 set, bits 6..3 the type index (type table),
// bits 2..0 the slot; byte 1 bits 6..4 the flags F (bit 4 long length, bit 5
// four-byte timestamp, bit 6 routing bytes), bits 3..0 the length or its high
// four bits; the further fields at the offsets of gHdrs[F]. Byte 1 bit 7 is
// outside the format: such a header is bad.
//
// After a bad header the link drops what it has buffered, sends AA 55 to the
// adapter and discards input up to the adapter's AA 55 (Resynchroniser).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace velko_bt {

constexpr size_t kReceiveBufferSize = 24000;
constexpr size_t kTableEntries = 8;
constexpr uint8_t kInvalidType = 0xFF;

// Message type of each type index.
extern const uint8_t kCondensedTypes[16];
// Per F: offsets of the route byte, the handle, the timestamp and the data
// (the header length). Rows without routing hold 2 and 3 in the first two
// places, which are not used.
extern const int gHdrs[8][4];

// The slot table (adapter protocols of the connections the link activated,
// in order of activation) or the routing dictionary (device IDs of the
// frames sent, in order of first appearance): 8 entries, appended only,
// never a duplicate, never a ninth. Written by callers' threads and the
// receive thread, read by the receive thread: a leaf lock guards it.
class EntryTable {
public:
    // False when the value is there already or the table is full.
    bool Append(uint8_t value);
    // The entry at index, 0 beyond the count.
    uint8_t At(size_t index) const;
    size_t Count() const;
    void Clear();

private:
    mutable std::mutex m_lock;
    uint8_t m_entries[kTableEntries] = {};
    size_t m_count = 0;
};

// Standard header check on the 4 header bytes and the n bytes buffered from
// it (n >= 4). A message that could never fit the receive buffer is bad.
bool VerifyHeader(const uint8_t* header, size_t n);

struct CondensedCheck {
    size_t length;     // the whole message; 0 for a bad header
    bool unknownSlot;  // the slot is not in the table (passed only while a connect is pending)
};

// Condensed header check on at least 4 buffered bytes.
CondensedCheck VerifyCondensedHeader(const uint8_t* header, const EntryTable& slots, const EntryTable& dictionary,
                                     bool connectPending);

// Header length and data length of a condensed header (checked or not).
size_t CondensedHeaderLength(const uint8_t* header);
size_t CondensedDataLength(const uint8_t* header);

// Expands a checked condensed message into a standard one of L + 11 bytes at
// out (room bytes): type, adapter protocol of the slot, length L + 7
// little-endian, device ID, client ID and handle (FF FF FF without routing),
// the kept timestamp little-endian (a four-byte timestamp replaces it, a
// one-byte one its low byte), the data. The bytes written; 0 when out is too
// small.
size_t TranslateCondensedMsg(const uint8_t* message, const EntryTable& slots, const EntryTable& dictionary,
                             uint32_t* keptTimestamp, uint8_t* out, size_t room);

// Discarding input up to the adapter's AA 55. Receive thread only.
class Resynchroniser {
public:
    enum State : uint8_t { kInStep = 0, kSeeking = 1, kAfterAA = 2 };

    State state() const { return m_state; }
    // A bad header: seek the marker from now on.
    void Start() { m_state = kSeeking; }
    void Reset() { m_state = kInStep; }
    // Consumes buffered bytes while seeking; the bytes consumed (the caller
    // drops them from the front).
    size_t Consume(const uint8_t* data, size_t n);

private:
    State m_state = kInStep;
};

}  // namespace velko_bt
