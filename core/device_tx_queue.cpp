/*
 * Takes in the transmit work of a device and starts and ends the thread that serves it. A client's
 * message or command becomes a record in the client's ring plus a token in its protocol slot's
 * queue, while engine frames go straight into one of four transport queues; both paths then signal
 * one wake event. Flush and Attach leave queued tokens where they are and raise a per-client
 * generation, against which the stamp in each token is compared later. Init has to run before
 * engine frames are accepted, and after Kill they are refused until Init runs again.
 */
#include "core/device_tx_queue.h"

#include <cstring>
#include <new>

#include "core/client_interface.h"
#include "rp1210/protocol_table.h"
#include "rp1210/result_codes.h"
#include "core/device.h"
#include "core/device_rx_dispatcher.h"
#include "portability/dmonitor.h"

namespace velko_rp1210 {

namespace {

// The largest record body Send queues: the scheduler's frame buffer less
// the checksum byte a conversion may append.
constexpr size_t kMaxQueuedBody = kMaxFrameSize - 1;

}  // namespace

// The stop flag starts at 1 and the queue handles at null, so SendJ1939Msg refuses frames until
// Init. All generations start at 0, so a token stamped 0 counts as current before the first
// Attach.
CDeviceTxQ::CDeviceTxQ(CDevice& device)
    : DThread("tTX_RP1210", 98, 65536, 0),
      m_device(device),
      m_TransportQ{},
      m_WakeEvent(false, true),
      m_bStop(1),
      m_15765Semaphore(0, 10),
      m_1939Semaphore(0, 10),
      m_nFlushGeneration{},
      m_nAttachGeneration{},
      m_Frame(new (std::nothrow) uint8_t[kMaxFrameSize]),
      m_nTransportStart(0),
      m_nLastHeldCheck(0)
{
}

CDeviceTxQ::~CDeviceTxQ()
{
    Kill();
    {
        DMonitor hold(Section());
        for (MSG_Q_ID& queue : m_TransportQ) {
            MsgQDelete(queue);
            queue = nullptr;
        }
    }
    // Comes after Kill, which waits for the thread that works with these lists.
    FlushLists();
    delete[] m_Frame;
}

short CDeviceTxQ::Init()
{
    {
        DMonitor hold(Section());
        // The first handle stands for all four, because Kill clears them together; a second Init
        // without a Kill keeps the queues and their frames.
        if (m_TransportQ[0] == nullptr) {
            for (MSG_Q_ID& queue : m_TransportQ) {
                queue = MsgQCreate(kTransportQueueFrames, kTransportFrameSize);
            }
        }
    }
    // Cleared before Start, so that the new thread does not see the stop flag of an earlier Kill.
    m_bStop.store(0, std::memory_order_release);
    Start();
    return 0;
}

void CDeviceTxQ::Kill()
{
    // The flag is set before the signal, so a thread woken by it finds the stop request.
    m_bStop.store(1, std::memory_order_release);
    m_WakeEvent.Signal();
    WaitForThreadDeath(5000);
    DMonitor hold(Section());
    for (MSG_Q_ID& queue : m_TransportQ) {
        MsgQDelete(queue);
        queue = nullptr;
    }
}

// Checks everything before the first write, then stores record and token under one hold of the
// scheduler lock, so the two stay in step and a refusal leaves neither behind.
short CDeviceTxQ::Send(CClient* client, RP1210_COMMAND kind, unsigned char handle, const void* data, short length)
{
    if (client == nullptr) {
        return kErrInvalidClientId;
    }
    const RP1210_PROTOCOL protocol = client->Protocol();
    const uint8_t deviceId = static_cast<uint8_t>(client->DeviceId() & 0xFF);
    const uint8_t clientId = client->ClientId();

    DMonitor hold(Section());
    RING_ID ring = client->TxRing();
    // The generation arrays have 128 entries, so a larger ID must not reach them.
    if (ring == nullptr || clientId >= 128) {
        return kErrInvalidClientId;
    }
    ProtocolSlot* slot = m_device.Slot(protocol);
    MSG_Q_ID tokens = slot != nullptr ? slot->m_TokenQ.load(std::memory_order_acquire) : nullptr;
    if (tokens == nullptr) {
        return kErrInvalidProtocol;
    }
    const int32_t recordSize = ClientTxRecordSize(kind, length);
    // Null data is accepted only with length 0. The prefix is left out of the size compared, as it
    // is no part of the frame body.
    if (length < 0 || (length > 0 && data == nullptr) || recordSize < 0 ||
        static_cast<size_t>(recordSize) - kClientTxPrefixSize > kMaxQueuedBody) {
        return kErrMessageTooLong;
    }
    const int queued = MsgQNumMsgs(tokens);
    // The smaller of the two bounds applies: a queue of 100 slots takes client tokens up to 98,
    // one of 2000 slots up to 1022.
    const int limit = tokens->maxMsgs - kTokenQueueReserve < kTokenQueueLimit ? tokens->maxMsgs - kTokenQueueReserve
                                                                              : kTokenQueueLimit;
    if (RingFreeBytes(ring) < length + 9 || queued < 0 || queued >= limit) {
        return kErrTxQueueFull;
    }

    MsgInfo token = MakeToken(kind == RP1210_COMMAND_MESSAGE ? kTokenMessage : kTokenDeviceCommand, clientId,
                              static_cast<uint8_t>(protocol), deviceId, handle);
    // Ties the token to the present generation; a later Flush or Attach raises the counter and so
    // marks this token as old.
    token.nSpare = m_nFlushGeneration[clientId];

    uint8_t header[kMaxClientTxHeader];
    const int32_t headerSize = WriteClientTxHeader(header, kind, static_cast<uint8_t>(protocol), deviceId, clientId,
                                                   handle, length);
    // The record goes in before its token, since a token announces a record that can already be
    // read.
    RingBufPut(ring, header, headerSize);
    if (length > 0) {
        RingBufPut(ring, data, length);
    }
    MsgQSend(tokens, &token, sizeof token, 0, MSGQ_PRIORITY_NORMAL);
    m_WakeEvent.Signal();

    if (kind == RP1210_COMMAND_MESSAGE) {
        // The length test comes first, so data[3] is read only from a message that has it. The
        // echo is appended with the scheduler lock still held, before the thread can take the
        // token.
        const bool j1939Echo = IsJ1939Protocol(protocol) && length >= 15 &&
                               (static_cast<const uint8_t*>(data)[3] & 0x80) == 0;
        if ((j1939Echo || IsIso15765Protocol(protocol)) && client->IsEchoOn()) {
            client->AppendEcho(reinterpret_cast<const FrameHdr*>(header + kClientTxPrefixSize),
                               static_cast<const unsigned char*>(data), length);
        }
    }
    return 0;
}

// Empties the ring at once but leaves the tokens queued; their older stamp shows that their
// records are gone. With generation 4 raised to 5, queued tokens carry 4 and the end-of-flush
// token carries 5.
short CDeviceTxQ::Flush(CClient* client)
{
    if (client == nullptr) {
        return kErrInvalidProtocol;
    }
    const RP1210_PROTOCOL protocol = client->Protocol();
    const uint8_t clientId = client->ClientId();

    DMonitor hold(Section());
    RING_ID ring = client->TxRing();
    if (ring != nullptr) {
        RingFlush(ring);
    }
    if (clientId < 128) {
        // Every token queued so far now belongs to a dropped record.
        ++m_nFlushGeneration[clientId];
    }
    ProtocolSlot* slot = m_device.Slot(protocol);
    MSG_Q_ID tokens = slot != nullptr ? slot->m_TokenQ.load(std::memory_order_acquire) : nullptr;
    if (tokens == nullptr) {
        return kErrInvalidProtocol;
    }
    // One end-of-flush token at a time per client; it only clears the flag,
    // so a flush while one is on its way needs none of its own.
    if ((client->TxFlags() & CClient::kTxFlushing) == 0) {
        client->SetTxFlags(CClient::kTxFlushing);
        MsgInfo token = MakeToken(kTokenFlushEnd, clientId, static_cast<uint8_t>(protocol), 0, 0);
        token.nSpare = clientId < 128 ? m_nFlushGeneration[clientId] : 0;
        // If the token cannot be queued, nothing would clear the flag later, so it is taken back
        // here and the next flush can try again.
        if (MsgQSend(tokens, &token, sizeof token, 0, MSGQ_PRIORITY_NORMAL) != 0) {
            client->ClearTxFlags(CClient::kTxFlushing);
        }
    }
    m_WakeEvent.Signal();
    return 0;
}

void CDeviceTxQ::Attach(CClient* client)
{
    // A null client gets an ID outside the range and is turned away by the same check.
    const uint8_t clientId = client != nullptr ? client->ClientId() : 0xFF;
    if (clientId >= 128) {
        return;
    }
    DMonitor hold(Section());
    // Raising the generation first puts every token queued under this ID so far before the new
    // base.
    m_nAttachGeneration[clientId] = ++m_nFlushGeneration[clientId];
}

bool CDeviceTxQ::TokenOfCurrentClientLocked(const MsgInfo& token) const
{
    if (token.clientId >= 128) {
        return false;
    }
    // Generations count up (wrapping) from the attach on; a token of an
    // earlier client lies before it.
    const uint16_t base = m_nAttachGeneration[token.clientId];
    // The 16-bit subtraction keeps the order across a wrap. With base 10 and present generation 12
    // the span is 2: a token stamped 11 has age 1 and is current, one stamped 9 has age 65535 and
    // is not.
    const uint16_t age = static_cast<uint16_t>(token.nSpare - base);
    const uint16_t span = static_cast<uint16_t>(m_nFlushGeneration[token.clientId] - base);
    return age <= span;
}

bool CDeviceTxQ::TokenOfCurrentClient(const MsgInfo& token)
{
    DMonitor hold(Section());
    return TokenOfCurrentClientLocked(token);
}

int CDeviceTxQ::SendJ1939Msg(BufferMsg* frame, int index, int32_t timeoutMs)
{
    if (frame == nullptr || index < 0 || index >= kTransportQueues) {
        return -1;
    }
    MSG_Q_ID queue;
    {
        // Only the handle is read under the lock. The send may wait for room, and the thread that
        // makes room needs this lock to take frames.
        DMonitor hold(Section());
        queue = m_TransportQ[index];
    }
    if (queue == nullptr) {
        return -1;
    }
    // Reads 19 bytes from the frame, whatever its real length; any negative timeout becomes -1, a
    // wait without limit.
    int result = MsgQSend(queue, frame, kTransportFrameSize, timeoutMs < 0 ? -1 : timeoutMs, MSGQ_PRIORITY_NORMAL);
    m_WakeEvent.Signal();
    return result;
}

bool CDeviceTxQ::J1939MsgQFull(int index)
{
    if (index < 0 || index >= kTransportQueues) {
        return false;
    }
    DMonitor hold(Section());
    // True from 245 frames on, while 10 of the 255 places are still free, so a caller can hold
    // back before sends fail.
    return MsgQNumMsgs(m_TransportQ[index]) > kTransportQueueHigh;
}

// Works on a copy of the token and fills in the status only for a result record. PutMessage does
// not wait, so a full receive ring loses the record instead of stalling the caller.
void CDeviceTxQ::PostRecord(uint8_t kind, const MsgInfo& token, short status)
{
    MsgInfo record = token;
    if (kind == kRxTxResult) {
        record.nStatus = status;
    }
    if (CDeviceRxQ* rx = m_device.RxQ()) {
        rx->PutMessage(kind, &record, sizeof record);
    }
}

}  // namespace velko_rp1210
