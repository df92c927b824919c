// The receive side of the Bluetooth stream: the bytes read from the RFCOMM
// connection gathered in the receive buffer and split into standard and
// condensed messages (a condensed one expanded to standard form), a message
// whose header came before the rest of it kept pending until it is whole,
// and, after a bad header, the buffer dropped and the input discarded up to
// the adapter's AA 55. It reads nothing itself: the receive thread reads
// into FreeSpace() and hands the count to Received().
//
// Receive thread only (the slot table and the routing dictionary it reads
// have their own locks).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "links/bluetooth/bt_stream_format.h"

namespace velko_bt {

class BtReceiveStream {
public:
    // A condensed message in standard form: at most 4095 data bytes and 11
    // header, routing and timestamp bytes.
    static constexpr size_t kExpandedBufferSize = 0xFFF + 11;

    class IOwner {
    public:
        // A connect is awaiting its response (a condensed message of a slot
        // not yet in the table then passes the header check).
        virtual bool ConnectPending() const = 0;
        // One whole message in standard form.
        virtual void OnMessage(uint8_t* message, size_t size) = 0;

    protected:
        ~IOwner() = default;
    };

    enum class Outcome {
        kParsed,     // every whole message handed up
        kWaiting,    // the pending message is still not whole; nothing parsed
        kBadHeader,  // a bad header: the buffer dropped, the marker sought
    };

    // keptTimestamp: the condensed timestamp kept between messages.
    BtReceiveStream(const EntryTable& slots, const EntryTable& dictionary, std::atomic<uint32_t>& keptTimestamp,
                    IOwner& owner);
    ~BtReceiveStream();
    BtReceiveStream(const BtReceiveStream&) = delete;
    BtReceiveStream& operator=(const BtReceiveStream&) = delete;

    // Where the next read goes, and how much it may take (never 0).
    uint8_t* FreeSpace() { return m_buffer + m_count; }
    size_t FreeSize() const { return kReceiveBufferSize - m_count; }
    // got bytes (1 to FreeSize()) were read into FreeSpace().
    Outcome Received(size_t got);
    // The input is being discarded up to the adapter's AA 55.
    bool Seeking() const { return m_resync.state() != Resynchroniser::kInStep; }
    // Nothing buffered, nothing pending, in step.
    void Reset();

private:
    void Deliver(uint8_t* message, size_t size, bool condensed);

    const EntryTable& m_slots;
    const EntryTable& m_dictionary;
    std::atomic<uint32_t>& m_keptTimestamp;
    IOwner& m_owner;
    uint8_t* m_buffer;    // kReceiveBufferSize bytes, m_count of them in use
    uint8_t* m_expanded;  // kExpandedBufferSize bytes
    size_t m_count = 0;
    bool m_pending = false;
    bool m_pendingCondensed = false;
    size_t m_pendingLength = 0;  // standard: the data length; condensed: the whole message
    // The slot of the last condensed header was not in the table: its
    // messages are not handed up.
    bool m_unknownSlot = false;
    Resynchroniser m_resync;
};

}  // namespace velko_bt
