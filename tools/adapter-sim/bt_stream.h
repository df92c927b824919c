// The adapter's side of the Bluetooth RFCOMM stream: adapter messages back to
// back, no packets. Toward the driver a vehicle message may go condensed (a
// shorter header naming the adapter protocol by slot and the device ID by
// dictionary index, with a one-byte timestamp when only its low byte
// changed); the driver's stream holds standard messages and the
// resynchronisation marker AA 55. Encoded and decoded here on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wire_format.h"

namespace velko_sim {

// Bytes of the identification exchange.
extern const Bytes kBtRefusal;         // 80 90 A0 B0 C0 D0 E0 F0 FF
extern const Bytes kBtAdapterReady;    // 0A 00 01 00 03
extern const Bytes kBtResyncMarker;    // AA 55

// Eight entries, appended in order, never twice, never a ninth.
class BtTable {
public:
    bool Append(uint8_t value);
    int IndexOf(uint8_t value) const;  // -1 when absent
    void Clear() { m_entries.clear(); }
    const std::vector<uint8_t>& Entries() const { return m_entries; }

private:
    std::vector<uint8_t> m_entries;
};

// The condensed form of a standard message when it has one: a type-1
// message whose adapter protocol is in the slot table, with 1 to 4095 data
// bytes behind its 7 routing and timestamp bytes (at most 12 on a CAN
// protocol), routed to a dictionary entry or not routed (FF FF FF). kept is
// the driver's kept timestamp as the adapter tracks it. Empty: send it
// standard.
Bytes CondenseMessage(const Bytes& message, const BtTable& slots, const BtTable& dictionary, uint32_t* kept,
                      bool* keptValid);

// Splits the driver's stream.
struct BtDriverEvent {
    enum class Kind { kMessage, kMarker, kGarbage };
    Kind kind;
    Bytes bytes;
};

class BtStreamParser {
public:
    void Feed(const uint8_t* data, size_t length, std::vector<BtDriverEvent>& out);
    void Reset() { m_buffer.clear(); }
    // True when no partial message is held.
    bool Idle() const { return m_buffer.empty(); }

private:
    Bytes m_buffer;
};

}  // namespace velko_sim
