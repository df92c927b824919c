/*
 * Cuts a byte stream into messages and hands each usable one to the owner. Received first
 * completes a message left pending by an earlier call, then parses on until the bytes run out or a
 * header is bad, and last moves the unparsed rest to the front of the buffer. Both message forms
 * leave through Deliver, which expands the condensed ones.
 */
#include "links/bluetooth/bt_receive_stream.h"

#include <cstdio>
#include <cstring>

#include "links/adapter_message.h"

namespace velko_bt {

// The tables, the timestamp and the owner are held by reference and must outlive the stream; the
// two buffers are its own.
BtReceiveStream::BtReceiveStream(const EntryTable& slots, const EntryTable& dictionary,
                                 std::atomic<uint32_t>& keptTimestamp, IOwner& owner)
    : m_slots(slots),
      m_dictionary(dictionary),
      m_keptTimestamp(keptTimestamp),
      m_owner(owner),
      m_buffer(new uint8_t[kReceiveBufferSize]),
      m_expanded(new uint8_t[kExpandedBufferSize])
{
}

BtReceiveStream::~BtReceiveStream()
{
    delete[] m_expanded;
    delete[] m_buffer;
}

void BtReceiveStream::Reset()
{
    m_count = 0;
    m_pending = false;
    m_pendingCondensed = false;
    m_pendingLength = 0;
    m_resync.Reset();
}

void BtReceiveStream::Deliver(uint8_t* message, size_t size, bool condensed)
{
    if (condensed) {
        uint32_t kept = m_keptTimestamp.load();
        const size_t expanded =
            TranslateCondensedMsg(message, m_slots, m_dictionary, &kept, m_expanded, kExpandedBufferSize);
        // The timestamp is stored back even when the expansion gives 0 and the message is dropped.
        m_keptTimestamp.store(kept);
        if (expanded == 0) {
            return;
        }
        message = m_expanded;
        size = expanded;
    }
    // The message lies in one of the stream's own buffers, which later messages overwrite, so the
    // owner must not keep the pointer.
    m_owner.OnMessage(message, size);
}

BtReceiveStream::Outcome BtReceiveStream::Received(size_t got)
{
    m_count += got;
    size_t pos = 0;
    // A message whose header came earlier.
    if (m_pending) {
        // A pending message starts at the front of the buffer. Its condensed length already
        // includes the header, while a standard one with 20 data bytes needs 20 plus the header
        // size.
        const size_t need = m_pendingCondensed ? m_pendingLength : m_pendingLength + velko_link::kMessageHeaderSize;
        if (m_count < need) {
            return Outcome::kWaiting;
        }
        if (!m_pendingCondensed) {
            Deliver(m_buffer, need, false);
        } else if (m_slots.Count() > 0 && !m_unknownSlot) {
            Deliver(m_buffer, need, true);
        }
        // The bytes are passed over even when the message was not handed up, so that parsing goes
        // on at the next header.
        pos = need;
        m_pending = false;
    }
    bool bad = false;
    for (;;) {
        const size_t avail = m_count - pos;
        uint8_t* at = m_buffer + pos;
        if (m_resync.state() != Resynchroniser::kInStep) {
            if (avail == 0) break;
            // The resynchroniser takes its share of the bytes; once it is in step, what remains is
            // parsed in this same call.
            pos += m_resync.Consume(at, avail);
            continue;
        }
        // Too few bytes for a header stay in the buffer without being marked pending, and the next
        // call examines them afresh.
        if (avail < velko_link::kMessageHeaderSize) break;
        // The high bit of the first byte marks a condensed message.
        if (at[0] & 0x80) {
            const CondensedCheck check = VerifyCondensedHeader(at, m_slots, m_dictionary, m_owner.ConnectPending());
            if (check.length == 0) {
                bad = true;
                break;
            }
            m_unknownSlot = check.unknownSlot;
            if (avail >= check.length) {
                if (m_slots.Count() > 0 && !m_unknownSlot) Deliver(at, check.length, true);
                pos += check.length;
                continue;
            }
            m_pending = true;
            m_pendingCondensed = true;
            m_pendingLength = check.length;
            break;
        }
        if (!VerifyHeader(at, avail)) {
            std::printf("trk: bt_frame_format_error\n");
            std::fflush(stdout);
            bad = true;
            break;
        }
        const size_t length = velko_link::MessageDataLength(at);
        if (avail >= length + velko_link::kMessageHeaderSize) {
            Deliver(at, length + velko_link::kMessageHeaderSize, false);
            pos += length + velko_link::kMessageHeaderSize;
            continue;
        }
        std::printf("trk: bt_frame_valid, waiting for more data\n");
        std::fflush(stdout);
        m_pending = true;
        m_pendingCondensed = false;
        m_pendingLength = length;
        break;
    }
    if (bad) {
        // Messages ahead of the bad header have already been delivered; everything from it on is
        // discarded.
        m_resync.Start();
        m_count = 0;
        m_pending = false;
        return Outcome::kBadHeader;
    }
    if (pos > 0) {
        // The regions may overlap, hence memmove.
        std::memmove(m_buffer, m_buffer + pos, m_count - pos);
        m_count -= pos;
    }
    return Outcome::kParsed;
}

}  // namespace velko_bt
