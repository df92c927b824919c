// CClientRxQ: one client's receive queue. A byte ring of ClientRxRecords
// (the exact bytes RP1210_ReadMessage returns, after a 16-bit length in host
// order), the client's filter chain and its filter, echo and receive modes,
// and the echo records of sent J1939 and ISO 15765 messages that wait for
// the adapter's confirmation.
//
// The device's receive thread stores frames (PutMessage, device lock held,
// then this queue's lock); API threads read (Read takes the lock and drops
// it before it waits); the transmit thread appends echo nodes. Lock order:
// device, then receive queue; client, then receive queue; transmit queue,
// then receive queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/device_records.h"
#include "portability/devent.h"
#include "portability/dlist.h"
#include "portability/lock.h"

namespace velko_rp1210 {

class CFilter;
class CRp1210Client;

// An echo record: a sent message in received form, kept until the adapter
// confirms the transmit. Bytes 0 to 6 are the transmitted frame's header
// with the length field rewritten, 7 to 10 the timestamp (0 until
// confirmed), then the message (ISO 15765: a 0 byte, then the message).
class CEchoNode : public DListItem {
public:
    ~CEchoNode();
    CEchoNode(const CEchoNode&) = delete;
    CEchoNode& operator=(const CEchoNode&) = delete;

    uint8_t* Record() { return m_pRecord; }
    size_t RecordSize() const { return m_nSize; }
    // Device ID, client ID and handle of the transmit (record bytes 4 to 6).
    uint8_t DeviceId() const { return m_pRecord[4]; }
    uint8_t ClientId() const { return m_pRecord[5]; }
    uint8_t Handle() const { return m_pRecord[6]; }

protected:
    // header: the transmitted frame's first 7 bytes; message: its bytes;
    // extra: 1 for the ISO 15765 form.
    CEchoNode(const FrameHdr* header, const unsigned char* message, size_t length, size_t extra);

private:
    uint8_t* m_pRecord;  // owned
    size_t m_nSize;
};

// Record length field: message length + 7.
class C1939EchoNode : public CEchoNode {
public:
    C1939EchoNode(const FrameHdr* header, const unsigned char* message, size_t length)
        : CEchoNode(header, message, length, 0)
    {
    }
};

// Record length field: message length + 8; a 0 byte precedes the message.
class C15765EchoNode : public CEchoNode {
public:
    C15765EchoNode(const FrameHdr* header, const unsigned char* message, size_t length)
        : CEchoNode(header, message, length, 1)
    {
    }
};

class CClientRxQ : public CLock {
public:
    // size: the ring's bytes (the client's receive size).
    CClientRxQ(long size, CRp1210Client* client, void* notificationHandle);
    // Deletes the filter chain, the echo nodes and the ring.
    ~CClientRxQ() override;

    CClientRxQ(const CClientRxQ&) = delete;
    CClientRxQ& operator=(const CClientRxQ&) = delete;

    // 1 when the ring could be made.
    bool IsValid() const { return !m_Ring.empty(); }

    // A data frame the client takes (checksums, own J1939 traffic, filters,
    // then the record); frames shorter than their 7-byte data header are
    // dropped.
    void PutMessage(const BufferMsg* frame);
    // One record from the ring: its byte count, 0 when none, or a negated
    // error code (-148 disconnected, -139 a record was lost, -140 corrupt,
    // -141 the buffer is too small, the unblock code). Blocking waits for
    // the client's blocking time-out, or without limit when that is 0.
    short Read(void* buffer, short size, int blocking);

    // Empties the ring and clears the overflow and record state; a nonzero
    // mark makes every later read give -148 and wakes the readers. FlushRX
    // expects the queue lock held; Flush takes it.
    void FlushRX(int mark);
    void Flush(int mark);

    // Flushes (mark 0), then sets the echo mode.
    void SetEchoMode(int on);
    int EchoMode() const { return m_bEchoMode.load(std::memory_order_acquire); }
    // Reception on or off; off also flushes (mark 0).
    void SetReceiveMode(int on);
    // Sets the filter mode (1: only what the chain passes) and deletes the
    // whole chain.
    void SetFilterMode(int mode);
    int FilterMode();
    // Appends a chain; with no chain the filter mode becomes 1.
    void AddFilters(CFilter* chain);
    void RemoveFilters();
    // The chain's duplicate of candidate, or null.
    CFilter* FilterLookup(CFilter* candidate);

    // Wakes a blocked reader with code (0 only wakes it).
    void Unblock(short code);

    // Appends an echo node (the transmit thread).
    void AppendEcho(CEchoNode* node);
    int EchoCount();

    // A J1939 transmit confirmation: PGN 0 and how/priority 0x40.
    static bool IsJ1939TransmitConfirm(const BufferMsg* frame);

    // Records stored and not yet read.
    int RecordCount();

private:
    // What a stored record is made of: the frame's timestamp, its echo byte
    // and the protocol data, with the client's own edits.
    struct RecordSource {
        const BufferMsg* frame;
        const uint8_t* data;     // protocol data
        int dataLength;          // after the edits
        int patchOffset;         // -1 none; else data bytes patchOffset, +1 come from patch
        uint8_t patch[2];
    };

    void J1939ProcessConfirmLocked(const BufferMsg* frame, int dataLength);
    void EchoConfirmedLocked(CEchoNode* node, const uint8_t* timestamp);
    bool PassesLocked(const uint8_t* data, int length);
    void StoreLocked(const RecordSource& source);
    void StoreMsgLocked(const BufferMsg* frame);
    void RingPutLocked(const void* bytes, size_t n);
    size_t RingGetLocked(void* bytes, size_t n);
    size_t RingFreeLocked() const { return m_Ring.size() - m_nUsed; }

    CRp1210Client* const m_pClient;
    void* const m_hNotify;

    // Signalled on a stored record while a reader waits, on a flush with a
    // mark and by Unblock; automatic reset.
    DEvent m_Event;
    // Blocking readers that found nothing and wait for m_Event: counted in
    // under the queue lock before they let it go, out after the wait.
    std::atomic<int32_t> m_nReadersWaiting{0};

    // The queue lock (CLock) guards everything below unless said otherwise.
    int32_t m_bReceiveOn;
    CFilter* m_pFilters;            // first filter of the chain, null none
    int32_t m_nFilterMode;          // 1: only what the chain passes
    std::atomic<int32_t> m_bEchoMode;  // written under the lock, read by the device without it
    int32_t m_bOverflowed;
    int32_t m_bOverflowReported;
    int32_t m_bDisconnected;
    std::atomic<int16_t> m_nUnblockCode;  // taken without the lock
    int32_t m_nRecordCount;
    int32_t m_bLengthRead;
    int16_t m_nRecordLength;        // -1 when none has been taken
    std::vector<uint8_t> m_Ring;
    size_t m_nRead = 0;
    size_t m_nWrite = 0;
    size_t m_nUsed = 0;
    DList m_EchoList;               // CEchoNode, oldest first
};

}  // namespace velko_rp1210
