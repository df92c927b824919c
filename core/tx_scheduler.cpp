// The transmit thread's passes (CDeviceTxQ::Run) and the conversion of a
// client's message before the link sees it (TxProcessProtocol).
#include "core/device_tx_queue.h"

#include "core/client_interface.h"
#include "core/connections.h"
#include "rp1210/protocol_table.h"
#include "rp1210/result_codes.h"
#include "core/device.h"
#include "core/device_rx_dispatcher.h"
#include "core/physical_device.h"
#include "core/tx_conversion.h"
#include "portability/dmonitor.h"
#include "portability/tick_count.h"

namespace velko_rp1210 {

namespace {

constexpr unsigned int kPutFrameTimeoutMs = 3000;

// The protocol a device command goes out on: a J1939 protocol's CAN twin.
RP1210_PROTOCOL CommandProtocol(RP1210_PROTOCOL protocol)
{
    return IsJ1939Protocol(protocol) ? CanTwinOfJ1939(protocol) : protocol;
}

}  // namespace

// Each pass takes at most one item, in a fixed order: transport frames, transmits freed by a
// completion, transmits freed by a time-out, then client tokens. Lock is taken at the top and has
// two ways out: the idle branch unlocks before it sleeps, and Serve unlocks on each of its return
// paths. A new path through either must do the same.
void CDeviceTxQ::Run()
{
    m_device.EnterOwnThread();
    while (m_bStop.load(std::memory_order_acquire) == 0) {
        Lock();
        PassItem item{};
        bool have = TakeTransportFrame(item);
        // Wait(0) only polls. With an item already in hand the semaphore is not touched, so its
        // count stays for a later pass. A check that yields no frame leaves have false, and the
        // next source gets its turn.
        if (!have && m_15765Semaphore.Wait(0) == 0) {
            short length = Check15765TxPending(&item.token, reinterpret_cast<char*>(m_Frame));
            if (length > 0) {
                item.restoredLength = length;
                item.isoRestored = true;
                have = true;
            }
        }
        if (!have && m_1939Semaphore.Wait(0) == 0) {
            short length = Check1939TxPending(&item.token, reinterpret_cast<char*>(m_Frame));
            if (length > 0) {
                item.restoredLength = length;
                item.j1939Restored = true;
                have = true;
            }
        }
        if (!have && HeldCheckDue()) {
            // A held transmit whose key a time-out (or a lost completion
            // count) has freed goes next, as after a completion.
            short length = TakeReleasable15765(&item.token, m_Frame);
            if (length > 0) {
                item.isoRestored = true;
            } else {
                length = TakeReleasable1939(&item.token, m_Frame);
                item.j1939Restored = length > 0;
            }
            if (length > 0) {
                item.restoredLength = length;
                have = true;
            }
        }
        if (!have) {
            have = TakeClientToken(item);
        }
        if (!have) {
            // While a transfer is awaited, look again every millisecond for
            // time-outs; otherwise sleep until a producer signals.
            const bool busy = ListsBusy();
            Unlock();
            m_WakeEvent.Wait(busy ? 1 : -1);
            continue;
        }
        // False means the stop flag was seen, and the thread ends; a token that was merely dropped
        // or held returns true.
        if (!Serve(item)) {
            return;
        }
    }
}

// Called under the scheduler lock. The frame found is left in m_Frame, where Serve expects it, and
// item gets a token built from it.
bool CDeviceTxQ::TakeTransportFrame(PassItem& item)
{
    for (int tries = 0; tries < kTransportQueues; ++tries) {
        const int queue = m_nTransportStart;
        // The start moves on before the queue is looked at, so a busy queue cannot starve the
        // others: after a frame from queue 0 the next search begins at queue 1. Queue index 0
        // belongs to channel 1, hence queue + 1.
        m_nTransportStart = (m_nTransportStart + 1) % kTransportQueues;
        if (m_TransportQ[queue] == nullptr || m_device.IsSlotPaused(CanOfChannel(queue + 1))) {
            continue;
        }
        const int got = MsgQReceive(m_TransportQ[queue], m_Frame, kTransportFrameSize, 0);
        if (got < 0) {
            continue;
        }
        if (CheckedFrameLength(m_Frame, static_cast<size_t>(got)) < 0 || got < static_cast<int>(kFrameHeaderSize)) {
            continue;  // not a whole frame: dropped
        }
        item.token = MakeTransportToken(reinterpret_cast<FrameHdr*>(m_Frame));
        item.transportBytes = got;
        return true;
    }
    return false;
}

// Limits the search of the held lists to once per tick while traffic keeps the loop running.
// Testing for a changed tick, not a larger one, keeps this working when the counter wraps from
// 0xFFFFFFFF to 0.
bool CDeviceTxQ::HeldCheckDue()
{
    if (!ListsBusy()) {
        return false;
    }
    const uint32_t now = GetTickCount();
    if (now == m_nLastHeldCheck) {
        return false;
    }
    m_nLastHeldCheck = now;
    return true;
}

// Slots are tried in array order on every call, so a later slot is served only when those before
// it are empty or paused. A paused slot keeps its tokens queued.
bool CDeviceTxQ::TakeClientToken(PassItem& item)
{
    for (ProtocolSlot& slot : m_device.m_Slot) {
        MSG_Q_ID tokens = slot.m_TokenQ.load(std::memory_order_acquire);
        if (tokens == nullptr || slot.m_Paused.load(std::memory_order_acquire) != 0) {
            continue;
        }
        if (MsgQReceive(tokens, &item.token, sizeof item.token, 0) == static_cast<int>(sizeof item.token)) {
            return true;
        }
    }
    return false;
}

bool CDeviceTxQ::ListsBusy()
{
    return !m_15765Confirm.IsEmpty() || !m_15765Held.IsEmpty() || !m_1939Confirm.IsEmpty() ||
           !m_1939Held.IsEmpty();
}

// Takes the one record that belongs to the token being served and leaves its body in m_Frame.
// Returns its length, or -1 when there is no usable record. Tokens and records are matched by
// order alone, so a record must be read exactly once for its token.
int CDeviceTxQ::ReadClientRecord(CClient* client)
{
    RING_ID ring = client->TxRing();
    const int used = RingNBytes(ring);
    if (ring == nullptr || used < static_cast<int>(kClientTxPrefixSize)) {
        return -1;
    }
    uint8_t prefix[kClientTxPrefixSize];
    RingBufGet(ring, prefix, sizeof prefix);
    // The prefix is already out of the ring, so only the remaining used bytes can back the length.
    // The limit of kMaxFrameSize - 1 lets a conversion append one checksum byte and still stay
    // within kMaxFrameSize.
    const int32_t n = ReadClientTxLength(prefix, static_cast<size_t>(used) - kClientTxPrefixSize, kMaxFrameSize - 1);
    if (n < 0) {
        // Only Send writes the ring, whole records of checked sizes; a
        // prefix that does not fit means the ring cannot be read in step
        // with its tokens again.
        RingFlush(ring);
        return -1;
    }
    RingBufGet(ring, m_Frame, n);
    return n;
}

// Entered with the scheduler lock held and left with it released. The client from GetClient is
// released on each path that has one. Only a transport frame may go on without a client.
bool CDeviceTxQ::Serve(PassItem& item)
{
    MsgInfo& token = item.token;
    if (m_bStop.load(std::memory_order_acquire) != 0) {
        Unlock();
        return false;
    }
    CClient* client = g_Connections.GetClient(token.clientId);
    if (client == nullptr && token.nKind != kTokenTransportFrame) {
        Unlock();
        return true;
    }
    if (client != nullptr && token.nKind != kTokenTransportFrame && !TokenOfCurrentClientLocked(token)) {
        // Queued by a client that has left; the client now holding its ID
        // must not get its answers.
        Unlock();
        client->Release();
        return true;
    }
    // The client's records of tokens queued before its last flush were
    // dropped with it.
    const bool flushed = client != nullptr && token.clientId < 128 &&
                         token.nSpare != m_nFlushGeneration[token.clientId];
    int n = 0;
    bool engineTransfer = false;
    switch (token.nKind) {
    case kTokenMessage: {
        if (client->TxRing() == nullptr) {
            Unlock();
            client->Release();
            return true;
        }
        // The ring must not be read here: the record of this token went with the flush, so a read
        // would take the record of a later token and put the two out of step.
        if (flushed) {
            Unlock();
            PostRecord(kRxTxResult, token, kErrMessageNotSent);
            client->Release();
            return true;
        }
        // A restored transmit already has its converted frame in m_Frame and no record in the
        // ring.
        int length = item.restoredLength;
        if (length <= 0) {
            length = ReadClientRecord(client);
            if (length < 0 || !IsClientTxMessageBody(m_Frame, static_cast<size_t>(length))) {
                Unlock();
                client->Release();
                return true;
            }
        }
        // The lock is given up before the conversion, which can take the device section and call
        // an engine. The client is released only afterwards, because the conversion still asks it
        // for its raw and mode settings.
        Unlock();
        // A restored transmit was converted when it was first served.
        n = item.restoredLength > 0 ? length
                                    : TxProcessProtocol(client, reinterpret_cast<FrameHdr*>(m_Frame),
                                                        static_cast<short>(length), &engineTransfer);
        client->Release();
        if (n <= 0) {
            return true;
        }
        break;
    }
    case kTokenDeviceCommand: {
        if (flushed) {
            Unlock();
            client->Release();
            return true;
        }
        const int length = ReadClientRecord(client);
        // A raw command skips conversion, the key checks and the result records; its protocol is
        // worked out while the lock is still held.
        const RP1210_PROTOCOL protocol = CommandProtocol(client->Protocol());
        Unlock();
        if (length >= 0 && m_device.Link() != nullptr) {
            m_device.Link()->Cmd2(255, protocol, m_Frame, static_cast<short>(length), nullptr, 0);
        }
        client->Release();
        return true;
    }
    case kTokenTransportFrame:
        n = static_cast<int>(kFramePrefixSize) + FrameLength(reinterpret_cast<FrameHdr*>(m_Frame));
        Unlock();
        if (client != nullptr) {
            client->Release();
        }
        break;
    case kTokenFlushEnd:
        Unlock();
        // The scheduler lock is released first, so it is not held while the client lock is taken.
        client->Lock();
        client->ClearTxFlags(CClient::kTxFlushing);
        client->Unlock();
        client->Release();
        return true;
    default:
        Unlock();
        client->Release();
        return true;
    }

    // The stop flag may have been set since the lock was released, so it is tested again before
    // anything is posted or written.
    if (m_bStop.load(std::memory_order_acquire) != 0) {
        return false;
    }
    FrameHdr* frame = reinterpret_cast<FrameHdr*>(m_Frame);
    const bool restored = item.restoredLength > 0;
    // The check uses the protocol of the converted frame. A J1939 message of up to 14 bytes is a
    // CAN frame by now and passes unchecked; only longer ones can be held.
    if (token.nKind == kTokenMessage) {
        bool held = false;
        if (IsIso15765Protocol(frame->protocol)) {
            held = Check15765TxConflict(&token, frame, n, item.isoRestored);
        } else if (IsJ1939Protocol(frame->protocol)) {
            held = Check1939TxConflict(&token, frame, n, item.j1939Restored);
        }
        if (held) {
            // Answered once, when first held.
            if (!restored) {
                PostRecord(kRxTxResult, token, 0);
            }
            return true;
        }
    }
    // Posted before the write, so that it precedes the result record posted below. A held transmit
    // has the reverse order: its result 0 goes out when it is held, and this record only when it
    // is released.
    if (token.nKind != kTokenTransportFrame) {
        PostRecord(kRxTxStarted, token, token.nStatus);
    }

    short m;
    if (token.nKind == kTokenMessage && frame->protocol == RP1210_OBDII) {
        IObdEngine* obd;
        {
            // The engine pointer is loaded and used under one hold of the device section.
            DMonitor hold(m_device.Section());
            obd = m_device.m_pActiveOBD.load(std::memory_order_acquire);
            m = obd != nullptr ? static_cast<short>(obd->PutOBDCommandMsg(frame)) : 0;
        }
        if (obd == nullptr) {
            // No engine to take the command: nothing is written.
            PostRecord(kRxTxResult, token, kErrMessageNotSent);
            return true;
        }
    } else {
        CPhysicalDevice* link = m_device.Link();
        m = link != nullptr ? link->PutFrame(frame, kPutFrameTimeoutMs) : static_cast<short>(-134);
    }
    // With n = 19, a return of 19 posts nothing because the adapter will report the transmission;
    // 0 means complete at once and posts result 0; -134 posts 134. Transport frames are never
    // answered here.
    if (m >= n || token.nKind == kTokenTransportFrame) {
        return true;
    }
    if (restored) {
        return true;  // answered when it was held
    }
    if (engineTransfer && m >= 0) {
        // The link took the announcement; the engine completes the transmit.
        return true;
    }
    PostRecord(kRxTxResult, token, static_cast<short>(-m));
    return true;
}

// Converts the frame in place and returns its new size, which Serve later compares with what the
// link took. A frame that is not whole, well-formed message data comes back unchanged.
short CDeviceTxQ::TxProcessProtocol(CClient* client, FrameHdr* frame, short length, bool* toEngine)
{
    *toEngine = false;
    if (frame == nullptr || length < static_cast<short>(kFrameHeaderSize) || frame->type != kFrameData) {
        return length;
    }
    uint8_t* bytes = reinterpret_cast<uint8_t*>(frame);
    const size_t size = static_cast<size_t>(length);
    const size_t frameLength = FrameLength(frame);
    if (frameLength + kFramePrefixSize != size) {
        return length;
    }
    const int32_t protocol = frame->protocol;
    // The length field also counts three header bytes ahead of the message: a 21-byte frame has
    // length field 17 and a message of 14. The checks above keep this subtraction from wrapping.
    const size_t message = frameLength - 3;

    if (IsJ1939Protocol(protocol)) {
        // 14 bytes are 6 of PGN, priority and addresses plus 8 of data, the most one CAN frame
        // carries. Such a frame shrinks from 21 to 19 bytes. Below 6 bytes there is no complete
        // address part, so only the protocol changes.
        if (message <= 14) {
            frame->protocol = static_cast<uint8_t>(CanTwinOfJ1939(protocol));
            return static_cast<short>(message >= 6 ? ConvertJ1939ToCan(bytes, size) : size);
        }
        // The top bit of the how/priority byte sends a long message to the channel's J1939 engine,
        // if there is one. Otherwise the frame keeps its J1939 protocol and goes to the link
        // whole.
        if ((bytes[kFramePayloadOffset + 3] & 0x80) != 0) {
            if (IJ1939Engine* engine = m_device.J1939Engine(protocol)) {
                *toEngine = true;
                return engine->PutMsg(frame);
            }
        }
        return length;
    }
    // The conversions below read or drop message byte 0, so an empty message must not reach them.
    if (message == 0) {
        return length;
    }
    if (protocol == RP1210_J1708) {
        return client != nullptr && client->J1708Raw() ? length : static_cast<short>(AppendJ1708Checksum(bytes, size));
    }
    if (IsCanProtocol(protocol)) {
        return static_cast<short>(DropCanTypeByte(bytes, size));
    }
    if (protocol == RP1210_OBDII) {
        DMonitor hold(m_device.Section());
        if (IObdEngine* obd = m_device.m_pOBD.load(std::memory_order_acquire)) {
            return static_cast<short>(obd->PutOBDCommandMsg(frame));
        }
        return length;
    }
    if (protocol == RP1210_ISO9141 || protocol == RP1210_KWP2000) {
        // The checksum is added only for a client in KWP2000 mode that is not raw; without a
        // client the frame stays as it is, whereas J1708 above then adds its checksum.
        if (client != nullptr && !client->Kwp2000Raw() && client->Kwp2000Mode()) {
            return static_cast<short>(AppendKwp2000Checksum(bytes, size));
        }
        return length;
    }
    return length;
}

}  // namespace velko_rp1210
