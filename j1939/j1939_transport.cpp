// The J1939-21 transport protocol of the channel: BAM transfers of the
// clients' long broadcast messages, BAM transfers of other nodes, and the
// receiving side of RTS/CTS transfers to an address a client has claimed.
//
// Transfers out live in the transmit lists (transmit lock): queued behind an
// active transfer of the same addresses, then active: the announcement and
// each data packet go out at least 50 ms after the adapter's echo of the
// frame before, so they are that far apart as the adapter writes them on
// the bus, whatever held them on the way there. The echo of the last packet
// completes the transfer; one whose echo has not come 3000 ms after its frame
// is dropped. Transfers in live in
// the receive list (receive-list guard) from their announcement or RTS to
// their last packet, a time-out, an abort or a gap in a BAM.
#include <cstring>
#include <initializer_list>

#include "core/client_interface.h"
#include "core/device.h"
#include "core/device_records.h"
#include "core/device_rx_dispatcher.h"
#include "core/device_tx_queue.h"
#include "j1939/j1939_dll.h"
#include "portability/dmonitor.h"
#include "portability/tick_count.h"
#include "rp1210/result_codes.h"

namespace velko_rp1210 {

using namespace j1939;

namespace {

// Control bytes of the connection-management frames.
constexpr uint8_t kRts = 16;
constexpr uint8_t kCts = 17;
constexpr uint8_t kEndOfMessage = 19;
constexpr uint8_t kBam = 32;
constexpr uint8_t kAbort = 255;

// A data packet spends its first byte on the sequence number, which leaves 7 of the 8 for data.
constexpr size_t kBytesPerPacket = 7;
// Up to 8 bytes fit a single CAN frame, so a transfer starts at 9.
constexpr uint16_t kMinTransferSize = 9;
// How soon a pass held up by a full transport queue tries again.
constexpr int32_t kBlockedRetryMs = 5;

uint8_t PacketsOf(uint16_t size)
{
    // Adding 6 rounds the division up: 9 bytes need 15 / 7 = 2 packets, and 1785 bytes need
    // exactly 255, the largest count the byte can hold.
    return static_cast<uint8_t>((size + 6) / kBytesPerPacket);
}

bool ValidSize(uint16_t size, uint8_t packets)
{
    // The announced packet count must agree with the size, since the receive path ends a transfer
    // by counting packets but cuts the data by size.
    return size >= kMinTransferSize && size <= J1939_Msg::kMaxData && packets == PacketsOf(size);
}

void WriteSize(uint8_t* out, uint16_t size)
{
    out[0] = static_cast<uint8_t>(size);
    out[1] = static_cast<uint8_t>(size >> 8);
}

}  // namespace

void J1939DLL::SetTimer(J1939_Msg* transfer, uint32_t now, int32_t ms)
{
    // TimerRunOut works from start and timeout, so the two must be set together.
    transfer->start = now;
    transfer->timeout = ms;
    transfer->deadline = now + static_cast<uint32_t>(ms);
}

bool J1939DLL::TimerRunOut(const J1939_Msg* transfer, uint32_t now)
{
    return static_cast<int32_t>(TickDifference(now, transfer->start)) >= transfer->timeout;
}

J1939_Msg* J1939DLL::FindTransfer(const DList& list, uint8_t source, uint8_t destination)
{
    // Returns the first match in list order. The transfer still belongs to the list, so the caller
    // must keep that list locked while using it.
    for (DListItem* item = list.Next(nullptr); item != nullptr; item = list.Next(item)) {
        J1939_Msg* transfer = static_cast<J1939_Msg*>(item);
        if (transfer->Source() == source && transfer->Destination() == destination) {
            return transfer;
        }
    }
    return nullptr;
}

J1939_Msg* J1939DLL::FindReceive(uint8_t source, uint8_t destination)
{
    return FindTransfer(m_Receive, source, destination);
}

J1939_Msg* J1939DLL::FindActive(uint8_t source, uint8_t destination)
{
    return FindTransfer(m_Active, source, destination);
}

bool J1939DLL::HasActive(uint8_t source, uint8_t destination)
{
    return FindActive(source, destination) != nullptr;
}

void J1939DLL::WriteTransferFrame(const J1939_Msg* transfer, uint8_t* out, uint8_t pf, uint8_t ps, uint8_t source,
                                  const uint8_t* data)
{
    // IDs and priority come from the stored message, but the addresses are parameters because
    // replies to an incoming transfer run opposite to its own direction.
    const uint8_t* m = transfer->message;
    WriteEngineFrame(out, static_cast<uint8_t>(m_nCanProtocol), m[4], m[5], m[6], transfer->Priority(), pf, ps, source,
                     data);
}

// ---------------------------------------------------------------------------
// Transfers out

void J1939DLL::WriteAnnouncement(J1939_Msg* transfer, uint8_t* out)
{
    // A 20-byte message is announced as 32, 20, 0, 3, 0xFF and then the three PGN bytes.
    uint8_t data[8] = {kBam, 0, 0, transfer->packets, 0xFF, 0, 0, 0};
    WriteSize(data + 1, transfer->size);
    WritePgn(data + 5, transfer->Pgn());
    WriteTransferFrame(transfer, out, kPfTransportControl, kGlobalAddress, transfer->Source(), data);
}

short J1939DLL::PutMsg(BufferMsg* frame)
{
    if (frame == nullptr) {
        return 0;
    }
    uint8_t* f = reinterpret_cast<uint8_t*>(frame);
    const uint16_t length = FrameLength(frame);
    // The message from offset 7: PGN, how/priority, source, destination,
    // then 9 to 1785 data bytes.
    if (length < 3 + 6 + kMinTransferSize || length - 9u > J1939_Msg::kMaxData) {
        return 0;
    }
    DMonitor hold(m_TxLock);
    if (Stopped()) {
        return 0;
    }
    J1939_Msg* transfer = GetFreeNode();
    if (transfer == nullptr) {
        return 0;
    }
    const uint8_t* m = f + kFramePayloadOffset;
    transfer->size = static_cast<uint16_t>(length - 9);
    transfer->packets = PacketsOf(transfer->size);
    transfer->nextSequence = 1;
    uint8_t* out = transfer->message;
    out[0] = kFrameData;
    out[1] = static_cast<uint8_t>(m_nJ1939Protocol);
    SetFrameLength(reinterpret_cast<FrameHdr*>(out), kMsgData - kFramePrefixSize + transfer->size);
    memcpy(out + 4, f + 4, 3);  // device ID, client ID, handle; timestamp 0
    out[kMsgPgn] = m[0];
    out[kMsgPgn + 1] = m[1];
    out[kMsgPgn + 2] = static_cast<uint8_t>(m[2] & 0x03);
    out[kMsgHow] = m[3];
    out[kMsgSource] = m[4];
    out[kMsgDestination] = kGlobalAddress;
    memset(out + kMsgData, 0xFF, J1939_Msg::kMaxData);
    memcpy(out + kMsgData, m + 6, transfer->size);

    if (HasActive(transfer->Source(), transfer->Destination())) {
        m_Queued.AddTail(transfer);
        return 0;
    }
    WriteAnnouncement(transfer, f);
    SetTimer(transfer, GetTickCount(), kTransmitHoldMs);  // until its echo
    m_Active.AddTail(transfer);
    Wake();
    return static_cast<short>(kEngineFrameSize);
}

void J1939DLL::PostTransmitStarted(const J1939_Msg* transfer)
{
    const uint8_t* m = transfer->message;
    // With a zero handle no started record is posted.
    if (m[6] == 0) {
        return;
    }
    MsgInfo record = MakeToken(kTokenMessage, m[5], static_cast<uint8_t>(m_nJ1939Protocol), m[4], m[6]);
    if (CDeviceRxQ* rx = m_device.RxQ()) {
        rx->PutMessage(kRxTxStarted, &record, sizeof record);
    }
}

int32_t J1939DLL::TransmitPass()
{
    DMonitor hold(m_TxLock);
    if (Stopped()) {
        return kBamPacketGapMs;
    }
    // Queued transfers whose addresses are free start, in queue order.
    bool started = true;
    while (started) {
        started = false;
        for (DListItem* item = m_Queued.Next(nullptr); item != nullptr; item = m_Queued.Next(item)) {
            J1939_Msg* transfer = static_cast<J1939_Msg*>(item);
            if (HasActive(transfer->Source(), transfer->Destination())) {
                continue;
            }
            CDeviceTxQ* queue = m_device.TxQ();
            if (queue == nullptr || queue->J1939MsgQFull(m_nQueue)) {
                break;
            }
            uint8_t frame[kEngineFrameSize];
            WriteAnnouncement(transfer, frame);
            if (!SendFrame(frame, 0)) {
                break;
            }
            PostTransmitStarted(transfer);
            m_Queued.Remove(transfer);
            SetTimer(transfer, GetTickCount(), kTransmitHoldMs);  // until its echo
            m_Active.AddTail(transfer);
            started = true;
            break;
        }
    }

    // One data packet per due transfer. A transfer sent from is not due
    // again before the echo of that packet, so one scan serves each at most
    // once.
    const uint32_t now = GetTickCount();
    CDeviceTxQ* tx = m_device.TxQ();
    bool blocked = false;
    DListItem* item = m_Active.Next(nullptr);
    while (item != nullptr) {
        J1939_Msg* transfer = static_cast<J1939_Msg*>(item);
        item = m_Active.Next(item);
        if (!TimerRunOut(transfer, now)) {
            continue;
        }
        if (AwaitingEcho(transfer) || transfer->nextSequence > transfer->packets) {
            // The adapter has not echoed the last frame in 3000 ms: dropped
            // without notice.
            m_Active.Remove(transfer);
            FreeNode(transfer);
            continue;
        }
        // A full transport queue postpones the packet to a later pass.
        if (tx == nullptr || tx->J1939MsgQFull(m_nQueue)) {
            blocked = true;
            break;
        }
        const uint8_t sequence = transfer->nextSequence;
        uint8_t data[8];
        data[0] = sequence;
        memcpy(data + 1, transfer->message + kMsgData + (sequence - 1) * kBytesPerPacket, kBytesPerPacket);
        uint8_t frame[kEngineFrameSize];
        WriteTransferFrame(transfer, frame, kPfTransportData, transfer->Destination(), transfer->Source(), data);
        if (!SendFrame(frame, 0)) {
            blocked = true;
            break;
        }
        ++transfer->nextSequence;
        SetTimer(transfer, now, kTransmitHoldMs);  // until its echo
    }
    if (blocked) {
        return kBlockedRetryMs;
    }

    // Until the next transfer is due.
    int32_t wait = kBamPacketGapMs;
    const uint32_t later = GetTickCount();
    for (DListItem* next = m_Active.Next(nullptr); next != nullptr; next = m_Active.Next(next)) {
        const J1939_Msg* transfer = static_cast<const J1939_Msg*>(next);
        const int32_t left = transfer->timeout - static_cast<int32_t>(TickDifference(later, transfer->start));
        if (left < wait) {
            wait = left < 0 ? 0 : left;
        }
    }
    return wait;
}

void J1939DLL::NotifyTransmit(const J1939_Msg* transfer, short status)
{
    const uint8_t* m = transfer->message;
    if (m[5] >= kClaimSlots || m[6] == 0) {
        return;  // untracked
    }
    ClientCall call{};
    call.kind = ClientCall::kNotify;
    call.clientId = m[5];
    call.value = m[6];
    call.state = status;
    QueueClientCall(call);
}

void J1939DLL::AbortSessions(uint8_t address, short code)
{
    DMonitor hold(m_TxLock);
    for (DList* list : {&m_Active, &m_Queued}) {
        DListItem* item = list->Next(nullptr);
        while (item != nullptr) {
            J1939_Msg* transfer = static_cast<J1939_Msg*>(item);
            item = list->Next(item);
            if (transfer->Source() == address) {
                // Its client's transmit ends with the reason (nothing goes
                // on the bus).
                NotifyTransmit(transfer, code);
                list->Remove(transfer);
                FreeNode(transfer);
            }
        }
    }
}

bool J1939DLL::HoldsTransfer(unsigned char clientId, unsigned char handle)
{
    DMonitor hold(m_TxLock);
    for (const DList* list : {&m_Active, &m_Queued}) {
        for (DListItem* item = list->Next(nullptr); item != nullptr; item = list->Next(item)) {
            const uint8_t* m = static_cast<const J1939_Msg*>(item)->message;
            if (m[5] == clientId && m[6] == handle) {
                return true;
            }
        }
    }
    return false;
}

bool J1939DLL::AwaitingEcho(const J1939_Msg* transfer)
{
    return transfer->nextSequence <= 1 ? transfer->announced == 0 : transfer->received + 1 < transfer->nextSequence;
}

void J1939DLL::NoteAnnouncementEcho(const RxCanFrame& frame)
{
    const uint8_t* d = frame.Data();
    DMonitor hold(m_TxLock);
    J1939_Msg* transfer = FindActive(frame.Source(), kGlobalAddress);
    if (transfer == nullptr || transfer->announced != 0 || transfer->nextSequence != 1 ||
        transfer->Pgn() != ReadPgn(d + 5) || transfer->size != static_cast<uint16_t>(d[1] | (d[2] << 8))) {
        return;
    }
    transfer->announced = 1;
    SetTimer(transfer, GetTickCount(), kBamPacketTicks);
    Wake();
}

short J1939DLL::ProcessEchoedData(const RxCanFrame& frame)
{
    const uint8_t sequence = frame.Data()[0];
    DMonitor hold(m_TxLock);
    J1939_Msg* transfer = FindActive(frame.Source(), frame.Ps());
    if (transfer == nullptr) {
        return 0;
    }
    if (sequence != 0 && sequence <= transfer->received) {
        return 0;
    }
    uint8_t* m = transfer->message;
    if (sequence == 0 || sequence > transfer->received + 1) {
        NotifyTransmit(transfer, kErrMessageNotSent);
        m_Active.Remove(transfer);
        FreeNode(transfer);
        return 0;
    }
    ++transfer->received;
    if (transfer->received >= transfer->packets) {
        memcpy(m + kFrameTimestampOffset, frame.bytes + kFrameTimestampOffset, 4);
        m_Active.Remove(transfer);
        Deliver(m, kMsgData + transfer->size);
        FreeNode(transfer);
        Wake();
        return 0;
    }
    if (transfer->received + 1 == transfer->nextSequence) {
        // The packet sent last is on the bus: the next one is due in 50 ms.
        SetTimer(transfer, GetTickCount(), kBamPacketTicks);
        Wake();
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Transfers in

void J1939DLL::SendClearToSend(J1939_Msg* transfer)
{
    // Grants no more than the sender's limit or what is left, starting at the first missing
    // packet. With 8 of 10 packets received and a limit of 4, it grants 2 from packet 9.
    const uint8_t missing = static_cast<uint8_t>(transfer->packets - transfer->received);
    const uint8_t granted = transfer->packetsPerCts < missing ? transfer->packetsPerCts : missing;
    uint8_t data[8] = {kCts, granted, static_cast<uint8_t>(transfer->received + 1), 0xFF, 0xFF, 0, 0, 0};
    WritePgn(data + 5, transfer->Pgn());
    uint8_t frame[kEngineFrameSize];
    // The reply goes back to the transfer's source, sent from its destination address, hence the
    // swapped arguments.
    WriteTransferFrame(transfer, frame, kPfTransportControl, transfer->Source(), transfer->Destination(), data);
    SendFrame(frame, 0);
    Wake();
}

void J1939DLL::SendEndOfMessage(J1939_Msg* transfer)
{
    // Tells the sender of an RTS transfer that everything arrived, repeating the size, packet
    // count and PGN. ProcessDT calls it before the node is freed.
    uint8_t data[8] = {kEndOfMessage, 0, 0, transfer->packets, 0xFF, 0, 0, 0};
    WriteSize(data + 1, transfer->size);
    WritePgn(data + 5, transfer->Pgn());
    uint8_t frame[kEngineFrameSize];
    WriteTransferFrame(transfer, frame, kPfTransportControl, transfer->Source(), transfer->Destination(), data);
    SendFrame(frame, 0);
}

void J1939DLL::OpenReceive(const RxCanFrame& frame, bool bam, uint16_t size, uint8_t packets)
{
    const uint8_t source = frame.Source();
    const uint8_t destination = bam ? kGlobalAddress : frame.Ps();
    J1939_Msg* transfer = FindReceive(source, destination);
    if (transfer != nullptr) {
        m_Receive.Remove(transfer);
        transfer->Clear();
    } else {
        transfer = GetFreeNode();
        if (transfer == nullptr) {
            return;
        }
    }
    const uint8_t* d = frame.Data();
    transfer->size = size;
    transfer->packets = packets;
    // 0 packets per clear-to-send is no limit there is: taken as none.
    transfer->packetsPerCts = bam || d[4] == 0 ? 255 : d[4];
    transfer->received = 0;
    transfer->lastCtsPacket = 0;
    transfer->nextSequence = 1;
    uint8_t* m = transfer->message;
    m[0] = kFrameData;
    m[1] = static_cast<uint8_t>(m_nJ1939Protocol);
    SetFrameLength(reinterpret_cast<FrameHdr*>(m), kMsgData - kFramePrefixSize + size);
    memcpy(m + 4, frame.bytes + 4, 7);  // IDs and timestamp
    m[kMsgPgn] = d[5];
    m[kMsgPgn + 1] = d[6];
    m[kMsgPgn + 2] = static_cast<uint8_t>(d[7] & 0x03);
    m[kMsgHow] = bam ? static_cast<uint8_t>(frame.Priority() | kHowBam) : frame.Priority();
    m[kMsgSource] = source;
    m[kMsgDestination] = destination;
    const uint32_t now = GetTickCount();
    SetTimer(transfer, now, bam ? kBamReceiveMs : kCtsWaitMs);
    m_Receive.AddTail(transfer);
    if (!bam && ClaimedAddress(destination)) {
        SendClearToSend(transfer);
    }
}

short J1939DLL::ProcessCM(const RxCanFrame& frame)
{
    if (frame.DataLength() < 8) {
        return -1;
    }
    const uint8_t* d = frame.Data();
    const uint8_t source = frame.Source();
    const uint8_t destination = frame.Ps();
    const uint8_t control = d[0];
    const uint16_t size = static_cast<uint16_t>(d[1] | (d[2] << 8));
    const uint8_t packets = d[3];
    const bool unicast = source <= kMaxUnicastAddress && destination <= kMaxUnicastAddress;

    switch (control) {
    case kBam:
        if (destination != kGlobalAddress || source > kMaxUnicastAddress || !ValidSize(size, packets)) {
            return -1;
        }
        if (frame.FromOtherNode()) {
            OpenReceive(frame, true, size, packets);
        } else {
            NoteAnnouncementEcho(frame);
        }
        return 0;
    case kRts:
        if (!unicast || !ValidSize(size, packets)) {
            return -1;
        }
        // The engine sends no RTS of its own: an echo of one is only taken.
        if (frame.ClientId() >= kClaimSlots) {
            OpenReceive(frame, false, size, packets);
        }
        return 0;
    case kCts: {
        if (!unicast) {
            return -1;
        }
        if (!ClaimedAddress(destination)) {
            // The echo of a clear-to-send the engine sent (from a claimed
            // address to the sender of the RTS).
            J1939_Msg* transfer = FindReceive(destination, source);
            if (transfer != nullptr && transfer->Pgn() == ReadPgn(d + 5)) {
                SetTimer(transfer, GetTickCount(), d[1] == 0 ? kCtsHoldWaitMs : kCtsWaitMs);
            }
        }
        Wake();
        return 0;
    }
    case kEndOfMessage:
        return unicast ? 0 : -1;
    case kAbort: {
        const uint32_t pgn = ReadPgn(d + 5);
        DListItem* item = m_Receive.Next(nullptr);
        while (item != nullptr) {
            J1939_Msg* transfer = static_cast<J1939_Msg*>(item);
            item = m_Receive.Next(item);
            const bool between = (transfer->Source() == source && transfer->Destination() == destination) ||
                                 (transfer->Source() == destination && transfer->Destination() == source);
            if (between && transfer->Pgn() == pgn) {
                m_Receive.Remove(transfer);
                FreeNode(transfer);
            }
        }
        return 0;
    }
    default:
        return -1;
    }
}

short J1939DLL::ProcessDT(const RxCanFrame& frame)
{
    const size_t dataLength = frame.DataLength();
    if (dataLength < 1) {
        return -1;
    }
    if (!frame.FromOtherNode()) {
        return ProcessEchoedData(frame);
    }
    J1939_Msg* transfer = FindReceive(frame.Source(), frame.Ps());
    if (transfer == nullptr) {
        return -1;
    }
    const uint8_t* d = frame.Data();
    const uint8_t sequence = d[0];
    const bool bam = transfer->IsBam();
    const bool claimed = !bam && ClaimedAddress(transfer->Destination());
    const uint32_t now = GetTickCount();
    const short result = dataLength == 8 ? 0 : -1;

    if (sequence != 0 && sequence <= transfer->received + 1) {
        transfer->ctsRepeated = 0;
        if (sequence == transfer->received + 1) {
            ++transfer->received;
        }
        const size_t offset = static_cast<size_t>(sequence - 1) * kBytesPerPacket;
        size_t n = dataLength - 1 < kBytesPerPacket ? dataLength - 1 : kBytesPerPacket;
        if (offset < transfer->size) {
            if (offset + n > transfer->size) {
                n = transfer->size - offset;
            }
            memcpy(transfer->message + kMsgData + offset, d + 1, n);
        }
        const bool last = transfer->received >= transfer->packets;
        if (last) {
            memcpy(transfer->message + kFrameTimestampOffset, frame.bytes + kFrameTimestampOffset, 4);
            if (claimed) {
                SendEndOfMessage(transfer);
            }
            m_Receive.Remove(transfer);
            Deliver(transfer->message, kMsgData + transfer->size);
            FreeNode(transfer);
            return result;
        }
        if (bam) {
            SetTimer(transfer, now, kBamReceiveMs);
        } else if (transfer->packetsPerCts == 255) {
            SetTimer(transfer, now, kPacketWaitMs);
        } else if (static_cast<uint8_t>(sequence - transfer->lastCtsPacket) >= transfer->packetsPerCts &&
                   sequence == transfer->received) {
            transfer->lastCtsPacket = sequence;
            if (claimed) {
                SendClearToSend(transfer);
            }
            SetTimer(transfer, now, kCtsWaitMs);
        } else {
            SetTimer(transfer, now, kPacketWaitMs);
        }
        return result;
    }

    // A gap, or sequence number 0.
    if (bam) {
        m_Receive.Remove(transfer);
        FreeNode(transfer);
        return result;
    }
    if (transfer->ctsRepeated == 0) {
        // The clear-to-send asks again from the first missing packet: the
        // next window counts from there.
        transfer->lastCtsPacket = transfer->received;
        if (claimed) {
            SendClearToSend(transfer);
        }
    }
    transfer->ctsRepeated = 1;
    SetTimer(transfer, now, kCtsWaitMs);
    return result;
}

// Drops receives whose timer has run out, with no abort frame sent and no partial message
// delivered. It takes no lock itself, so the caller must hold the receive-list guard.
void J1939DLL::ExpireReceives(uint32_t now)
{
    DListItem* item = m_Receive.Next(nullptr);
    while (item != nullptr) {
        J1939_Msg* transfer = static_cast<J1939_Msg*>(item);
        item = m_Receive.Next(item);
        if (TimerRunOut(transfer, now)) {
            m_Receive.Remove(transfer);
            FreeNode(transfer);
        }
    }
}

}  // namespace velko_rp1210
