#include "api/client_rx_queue.h"

#include <cstring>
#include <new>

#include "api/client.h"
#include "core/connections.h"
#include "rp1210/protocol_table.h"
#include "api/receive_filter.h"

namespace velko_rp1210 {

namespace {

// Bytes of a data frame before its protocol data: header, timestamp.
constexpr int kDataHeaderLength = 7;  // of the length field: device ID, client ID, handle, timestamp

// The length field also counts the 7 bytes before the data, so a field of 9 means 2 data bytes. A
// field under 7 gives a negative result, which callers must test before touching the data.
int FrameDataLength(const BufferMsg* frame) { return static_cast<int>(FrameLength(frame)) - kDataHeaderLength; }

const uint8_t* FrameData(const BufferMsg* frame) { return reinterpret_cast<const uint8_t*>(frame) + kFrameDataOffset; }

// Both ends are included, and a range with to below from sums to 0.
uint8_t Sum8(const uint8_t* bytes, int from, int to)
{
    unsigned sum = 0;
    for (int i = from; i <= to; ++i) sum += bytes[i];
    return static_cast<uint8_t>(sum);
}

}  // namespace

// ---------------------------------------------------------------------------
// Echo records

CEchoNode::CEchoNode(const FrameHdr* header, const unsigned char* message, size_t length, size_t extra)
    : m_pRecord(nullptr), m_nSize(0)
{
    // Cuts the message so that the whole record stays within kMaxFrameSize.
    if (length > kMaxFrameSize - kFrameDataOffset - extra) length = kMaxFrameSize - kFrameDataOffset - extra;
    m_nSize = kFrameDataOffset + extra + length;
    m_pRecord = new uint8_t[m_nSize];
    memcpy(m_pRecord, header, kFrameHeaderSize);
    // The field leaves out the record's first 4 bytes. A 10-byte ISO 15765 message gives 10 + 7 +
    // 1 = 18, stored as 00 12, in a record of 22 bytes.
    const size_t field = length + kDataHeaderLength + extra;
    m_pRecord[2] = static_cast<uint8_t>(field >> 8);
    m_pRecord[3] = static_cast<uint8_t>(field);
    // Clears the timestamp and, in the ISO 15765 form, the extra byte that follows it.
    memset(m_pRecord + kFrameTimestampOffset, 0, 4 + extra);
    if (length != 0 && message != nullptr) memcpy(m_pRecord + kFrameDataOffset + extra, message, length);
}

CEchoNode::~CEchoNode() { delete[] m_pRecord; }

// ---------------------------------------------------------------------------
// Queue

CClientRxQ::CClientRxQ(long size, CRp1210Client* client, void* notificationHandle)
    : m_pClient(client), m_hNotify(notificationHandle), m_Event(false, true), m_bReceiveOn(1), m_pFilters(nullptr),
      m_nFilterMode(1), m_bEchoMode(0), m_bOverflowed(0), m_bOverflowReported(0), m_bDisconnected(0),
      m_nUnblockCode(0), m_nRecordCount(0), m_bLengthRead(0), m_nRecordLength(-1)
{
    // A failed allocation or a size of 0 or less leaves the ring empty. IsValid then gives false
    // and PutMessage drops what it is given.
    try {
        if (size > 0) m_Ring.assign(static_cast<size_t>(size), 0);
    } catch (const std::bad_alloc&) {
        m_Ring.clear();
    }
}

CClientRxQ::~CClientRxQ()
{
    Lock();
    if (m_pFilters != nullptr) m_pFilters->Delete();
    m_pFilters = nullptr;
    while (DListItem* item = m_EchoList.Remove(nullptr)) delete static_cast<CEchoNode*>(item);
    Unlock();
}

// Does not check for room: the caller must have compared n with RingFreeLocked, or unread records
// are overwritten.
void CClientRxQ::RingPutLocked(const void* bytes, size_t n)
{
    const uint8_t* from = static_cast<const uint8_t*>(bytes);
    const size_t size = m_Ring.size();
    while (n != 0) {
        // A run stops at the ring's end and the rest goes to its start. With a ring of 100,
        // m_nWrite at 98 and 5 bytes to put, 2 go to the end, 3 to the start, and m_nWrite becomes
        // 3.
        const size_t run = n < size - m_nWrite ? n : size - m_nWrite;
        memcpy(m_Ring.data() + m_nWrite, from, run);
        m_nWrite = (m_nWrite + run) % size;
        m_nUsed += run;
        from += run;
        n -= run;
    }
}

size_t CClientRxQ::RingGetLocked(void* bytes, size_t n)
{
    // Callers compare the returned count with what they asked for to detect a short ring. With
    // nothing stored the loop is skipped, so an empty ring is never used as a divisor.
    if (n > m_nUsed) n = m_nUsed;
    uint8_t* to = static_cast<uint8_t*>(bytes);
    const size_t size = m_Ring.size();
    size_t left = n;
    while (left != 0) {
        const size_t run = left < size - m_nRead ? left : size - m_nRead;
        if (to != nullptr) {
            memcpy(to, m_Ring.data() + m_nRead, run);
            to += run;
        }
        m_nRead = (m_nRead + run) % size;
        m_nUsed -= run;
        left -= run;
    }
    return n;
}

bool CClientRxQ::IsJ1939TransmitConfirm(const BufferMsg* frame)
{
    if (FrameDataLength(frame) < 4) return false;
    const uint8_t* data = FrameData(frame);
    return data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 0x40;
}

bool CClientRxQ::PassesLocked(const uint8_t* data, int length)
{
    if (m_nFilterMode != 1) return true;
    // Mode 1 without a chain passes nothing. A new queue starts this way, so it stores no messages
    // until AddFilters or SetFilterMode is called.
    if (m_pFilters == nullptr) return false;
    return m_pFilters->FilterMsg(data, static_cast<short>(length), static_cast<int>(m_pClient->FilterType())) != 0;
}

void CClientRxQ::PutMessage(const BufferMsg* frame)
{
    if (frame == nullptr) return;
    Lock();
    const int dataLength = FrameDataLength(frame);
    // A frame too short for its timestamp carries nothing a client can take.
    if (!m_bReceiveOn || dataLength < 0 || m_Ring.empty()) {
        Unlock();
        return;
    }
    const uint8_t* data = FrameData(frame);
    const int32_t protocol = m_pClient->Protocol();

    RecordSource source = {frame, data, dataLength, -1, {0, 0}};

    if (IsJ1939Protocol(protocol) && m_pClient->DriverPacketizes()) {
        if (IsJ1939TransmitConfirm(frame)) {
            J1939ProcessConfirmLocked(frame, dataLength);
            Unlock();
            return;
        }
        // The client's own traffic, while it holds the address: once the
        // address is lost, frames from it are the winner's.
        if (dataLength >= 5 && data[4] == m_pClient->J1939Address() && m_pClient->ClaimState() == 3) {
            Unlock();
            return;
        }
    }

    if (IsKLineProtocol(protocol)) {
        if (FrameLength(frame) == 8 && data[0] == 0xFF) {
            Unlock();
            return;
        }
        if (!m_pClient->Kwp2000Raw() && m_pClient->Kwp2000Mode()) {
            // Header byte, 16-bit length, ..., checksum over bytes 4 to D - 2.
            if (dataLength < 3 || Sum8(data, 4, dataLength - 2) != data[dataLength - 1]) {
                Unlock();
                return;
            }
            const unsigned declared = (static_cast<unsigned>(data[1]) << 8) | data[2];
            const unsigned shorter = (declared - 1) & 0xFFFF;
            source.dataLength = dataLength - 1;
            source.patchOffset = 1;
            source.patch[0] = static_cast<uint8_t>(shorter >> 8);
            source.patch[1] = static_cast<uint8_t>(shorter);
        }
    }

    if (protocol == RP1210_J1708 && !m_pClient->J1708Raw()) {
        // A frame of its checksum alone carries no message.
        if (dataLength < 2 || static_cast<uint8_t>(-Sum8(data, 0, dataLength - 2)) != data[dataLength - 1]) {
            Unlock();
            return;
        }
        source.dataLength = dataLength - 1;
    }

    // The filters see the frame's data as it came, checksum included.
    if (PassesLocked(data, dataLength)) StoreLocked(source);

    if (IsIso15765Protocol(protocol) && EchoMode() && frame->type == kFrameData) {
        for (DListItem* item = m_EchoList.Next(nullptr); item != nullptr; item = m_EchoList.Next(item)) {
            CEchoNode* node = static_cast<CEchoNode*>(item);
            if (node->DeviceId() == frame->deviceId && node->ClientId() == frame->clientId &&
                node->Handle() == frame->handle) {
                m_EchoList.Remove(node);
                EchoConfirmedLocked(node, frame->payload);
                delete node;
                break;
            }
        }
    }
    Unlock();
}

// The oldest matching node goes whatever the outcome; a failed transfer is dropped without an
// echo.
void CClientRxQ::J1939ProcessConfirmLocked(const BufferMsg* frame, int dataLength)
{
    for (DListItem* item = m_EchoList.Next(nullptr); item != nullptr; item = m_EchoList.Next(item)) {
        CEchoNode* node = static_cast<CEchoNode*>(item);
        if (node->ClientId() == frame->clientId && node->DeviceId() == frame->deviceId &&
            node->Handle() == frame->handle) {
            m_EchoList.Remove(node);
            // Data byte 1 of the confirmation's J1939 message (frame byte
            // 18): 0 when the transfer went out.
            if (dataLength >= 8 && FrameData(frame)[7] == 0) EchoConfirmedLocked(node, frame->payload);
            delete node;
            return;
        }
    }
}

// Stamps the record with the confirming frame's time and treats it like a received frame, filters
// included. The node stays the caller's to delete, which is possible at once because the ring
// holds a copy.
void CClientRxQ::EchoConfirmedLocked(CEchoNode* node, const uint8_t* timestamp)
{
    uint8_t* record = node->Record();
    memcpy(record + kFrameTimestampOffset, timestamp, 4);
    const BufferMsg* echo = reinterpret_cast<const BufferMsg*>(record);
    const int dataLength = FrameDataLength(echo);
    // The length field must not reach past the bytes allocated for the record.
    if (dataLength < 0 || static_cast<size_t>(dataLength) + kFrameDataOffset > node->RecordSize()) return;
    const uint8_t* data = record + kFrameDataOffset;
    if (!PassesLocked(data, dataLength)) return;
    RecordSource source = {echo, data, dataLength, -1, {0, 0}};
    StoreLocked(source);
}

void CClientRxQ::StoreMsgLocked(const BufferMsg* frame)
{
    const int dataLength = FrameDataLength(frame);
    if (dataLength < 0) return;
    RecordSource source = {frame, FrameData(frame), dataLength, -1, {0, 0}};
    StoreLocked(source);
}

void CClientRxQ::StoreLocked(const RecordSource& source)
{
    const BufferMsg* frame = source.frame;
    const bool echo = EchoMode() != 0;
    // Completion frames are not messages for the reader.
    if (frame->type == kFrameCompletion) return;
    // Timestamp, echo byte when present, data.
    int n = 4 + source.dataLength + (echo ? 1 : 0);
    if (source.dataLength + 4 <= 0) return;
    bool echoByte = echo;
    uint8_t echoValue = frame->clientId == m_pClient->ClientId() ? 1 : 0;
    // Without promiscuous mode, an OBDII client gets only frames that carry no client ID. With it,
    // the record has an echo byte even when echo mode is off, and that byte holds the frame's
    // client ID instead of 0 or 1.
    if (m_pClient->Protocol() == RP1210_OBDII) {
        if (!m_pClient->Promiscuous()) {
            if (frame->clientId != kNoClientId) return;
        } else {
            if (!echo) {
                ++n;
                echoByte = true;
            }
            echoValue = frame->clientId;
        }
    }
    // The record and its 2 length bytes must fit together, so no partial record is written. 14
    // data bytes without an echo byte make n 18 and need 20 free bytes. Otherwise this record is
    // lost and the overflow is flagged for Read.
    if (RingFreeLocked() < static_cast<size_t>(n) + 2) {
        if (!m_bOverflowed) m_bOverflowReported = 0;
        m_bOverflowed = 1;
        return;
    }
    const uint16_t length = static_cast<uint16_t>(n);
    RingPutLocked(&length, sizeof length);
    RingPutLocked(frame->payload, 4);
    if (echoByte) RingPutLocked(&echoValue, 1);
    if (source.patchOffset < 0) {
        RingPutLocked(source.data, static_cast<size_t>(source.dataLength));
    } else {
        // The data goes out in three runs: before the patch, the patch, and the rest. For offset 1
        // and 7 data bytes these are 1, 2 and 4 bytes, the last run starting at data byte 3.
        const int at = source.patchOffset;
        const int before = at < source.dataLength ? at : source.dataLength;
        RingPutLocked(source.data, static_cast<size_t>(before));
        const int patched = source.dataLength - at < 2 ? source.dataLength - at : 2;
        if (patched > 0) RingPutLocked(source.patch, static_cast<size_t>(patched));
        if (source.dataLength > at + 2)
            RingPutLocked(source.data + at + 2, static_cast<size_t>(source.dataLength - at - 2));
    }
    // Tested before the count rises, so the window is told only when the queue goes from empty to
    // one record, not for each record.
    if (m_nRecordCount == 0 && m_hNotify != nullptr)
        m_pClient->SendMsg(CConnections::WM_RP1210_MESSAGE, 0, 0);
    ++m_nRecordCount;
    // A reader that found the queue empty counted itself in under the lock
    // before it waits; with none waiting there is no one to wake.
    if (m_nReadersWaiting.load() != 0) m_Event.Signal();
}

short CClientRxQ::Read(void* buffer, short size, int blocking)
{
    // Clears a code left from before this read, so that it cannot end this one.
    const int16_t taken = m_nUnblockCode.exchange(0);
    for (;;) {
        short result = 0;
        bool corrupt = false;
        Lock();
        if (m_bDisconnected) {
            result = -148;
            // The event wakes one reader and resets itself. Signalling again passes the wake on,
            // so other blocked readers learn of the disconnection too.
            m_Event.Signal();
        } else if (m_nUsed == 0 && !m_bLengthRead) {
            // Looked at only when nothing is stored, so waiting records are delivered ahead of an
            // unblock code.
            const int16_t code = m_nUnblockCode.load();
            if (taken == 0 && code != 0) {
                result = static_cast<short>(-code);
                m_Event.Signal();
            }
        } else if (m_bOverflowed && !m_bOverflowReported) {
            // The records still in the ring are dropped along with the lost one. FlushRX clears
            // both overflow flags, so the reported flag has to be set after it.
            FlushRX(0);
            m_bOverflowReported = 1;
            result = -139;
        } else {
            // The length leaves the ring once and is remembered across calls. After -141 the body
            // is still stored, and a later read with a larger buffer picks it up without taking a
            // second length.
            if (!m_bLengthRead) {
                uint16_t length = 0;
                if (RingGetLocked(&length, sizeof length) != sizeof length) {
                    corrupt = true;
                } else {
                    m_nRecordLength = static_cast<int16_t>(length);
                    m_bLengthRead = 1;
                }
            }
            if (!corrupt) {
                // A stored length of 0x8000 or more turns negative as an int16_t and counts as
                // corrupt, as does one larger than what the ring holds.
                if (m_nRecordLength < 0 || m_nUsed < static_cast<size_t>(m_nRecordLength)) {
                    corrupt = true;
                } else if (size < m_nRecordLength || buffer == nullptr) {
                    result = -141;
                } else {
                    const size_t got = RingGetLocked(buffer, static_cast<size_t>(m_nRecordLength));
                    m_bOverflowed = 0;
                    m_bOverflowReported = 0;
                    m_bLengthRead = 0;
                    if (m_nRecordCount > 0) --m_nRecordCount;
                    if (got != static_cast<size_t>(m_nRecordLength)) {
                        corrupt = true;
                    } else {
                        result = m_nRecordLength;
                    }
                    m_nRecordLength = -1;
                }
            }
            if (corrupt) {
                result = -140;
                // Once a length is wrong the start of the next record cannot be found, so the
                // whole ring is emptied.
                FlushRX(0);
            }
        }
        // StoreLocked writes no empty records, so a result of 0 here means there was nothing to
        // read.
        const bool wait = blocking && result == 0;
        if (wait) m_nReadersWaiting.fetch_add(1);
        Unlock();

        if (result > 0) m_nUnblockCode.store(0);
        if (!wait) return result;
        const uint16_t timeout = m_pClient->BlockingTimeout();
        // A wake that finds nothing loops and waits the full time-out again.
        const int woke = m_Event.Wait(timeout != 0 ? static_cast<int32_t>(timeout) : -1);
        m_nReadersWaiting.fetch_sub(1);
        if (woke != 0 && timeout != 0) return 0;
    }
}

// The mark becomes the disconnected state, so a flush with 0 also ends an earlier disconnection.
// Filters, modes and echo nodes are left alone.
void CClientRxQ::FlushRX(int mark)
{
    m_bOverflowed = 0;
    m_bOverflowReported = 0;
    m_nRecordCount = 0;
    m_bLengthRead = 0;
    m_nRecordLength = -1;
    m_nRead = m_nWrite = m_nUsed = 0;
    m_bDisconnected = mark;
    if (mark != 0) m_Event.Signal();
}

void CClientRxQ::Flush(int mark)
{
    Lock();
    FlushRX(mark);
    Unlock();
}

void CClientRxQ::SetEchoMode(int on)
{
    Lock();
    // Stored records have or lack the echo byte according to the old mode, and a reader could not
    // tell the two layouts apart, so they go before the mode changes.
    FlushRX(0);
    m_bEchoMode.store(on, std::memory_order_release);
    Unlock();
}

void CClientRxQ::SetReceiveMode(int on)
{
    Lock();
    m_bReceiveOn = on;
    if (on == 0) FlushRX(0);
    Unlock();
}

void CClientRxQ::SetFilterMode(int mode)
{
    Lock();
    m_nFilterMode = mode;
    // The chain goes whatever the mode. Setting mode 1 therefore blocks messages until AddFilters
    // supplies a new chain.
    if (m_pFilters != nullptr) m_pFilters->Delete();
    m_pFilters = nullptr;
    Unlock();
}

int CClientRxQ::FilterMode()
{
    Lock();
    const int mode = m_nFilterMode;
    Unlock();
    return mode;
}

// The queue owns the chain from here on and deletes it later, so the caller must not.
void CClientRxQ::AddFilters(CFilter* chain)
{
    if (chain == nullptr) return;
    Lock();
    if (m_pFilters == nullptr) {
        // Needed only for a first chain: SetFilterMode deletes any chain, so where one exists the
        // mode is already 1.
        m_nFilterMode = 1;
        m_pFilters = chain;
    } else {
        m_pFilters->Append(chain);
    }
    Unlock();
}

// Leaves the mode as it is, so in mode 1 nothing passes afterwards.
void CClientRxQ::RemoveFilters()
{
    Lock();
    if (m_pFilters != nullptr) m_pFilters->Delete();
    m_pFilters = nullptr;
    Unlock();
}

// The result points into the queue's own chain and is no longer guarded once the lock is released.
// It must not be used after the chain is deleted.
CFilter* CClientRxQ::FilterLookup(CFilter* candidate)
{
    Lock();
    CFilter* found = m_pFilters != nullptr ? m_pFilters->FilterLookup(candidate) : nullptr;
    Unlock();
    return found;
}

void CClientRxQ::Unblock(short code)
{
    // Stored before the signal, so that the reader it wakes finds the code.
    m_nUnblockCode.store(code);
    m_Event.Signal();
}

// The queue takes ownership: the node is deleted on confirmation or with the queue.
void CClientRxQ::AppendEcho(CEchoNode* node)
{
    if (node == nullptr) return;
    Lock();
    m_EchoList.AddTail(node);
    Unlock();
}

int CClientRxQ::EchoCount()
{
    Lock();
    const int n = m_EchoList.m_count;
    Unlock();
    return n;
}

// A record whose length has been taken but whose body is still in the ring is counted until the
// body is read.
int CClientRxQ::RecordCount()
{
    Lock();
    const int n = m_nRecordCount;
    Unlock();
    return n;
}

}  // namespace velko_rp1210
