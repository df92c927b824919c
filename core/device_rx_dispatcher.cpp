#include "core/device_rx_dispatcher.h"

#include <cstring>
#include <new>

#include "core/client_interface.h"
#include "core/connections.h"
#include "rp1210/protocol_table.h"
#include "core/device.h"
#include "core/device_tx_queue.h"
#include "core/link_receive_batch.h"
#include "core/link_receive_scope.h"
#include "portability/dmonitor.h"
#include "portability/platform_log.h"
#include "portability/tick_count.h"

namespace velko_rp1210 {

namespace {

constexpr int kCheckIntervalMs = 1000;
// How often a writer waiting for room looks at its stop flags.
constexpr int32_t kRoomPollMs = 10;

// The dispatcher whose thread this is; null on any other thread.
thread_local const CDeviceRxQ* t_dispatcher = nullptr;

// The vehicle protocols whose frames also go to the active OBD engine.
bool IsObdVehicleProtocol(uint8_t protocol)
{
    return protocol == RP1210_J1850_VPW || protocol == RP1210_ISO9141 || protocol == RP1210_J1850_PWM ||
           protocol == RP1210_KWP2000 || protocol == RP1210_ISO15765;
}

}  // namespace

CDeviceRxQ::CDeviceRxQ(CDevice& device)
    : DThread("tPR_RP1210", 98, 65536, 0),
      m_device(device),
      m_Ring(nullptr),
      m_WakeEvent(false, true),
      m_bStop(1),
      m_RoomEvent(false, true),
      m_Frame(new (std::nothrow) uint8_t[kMaxFrameSize]),
      m_Batch(new (std::nothrow) uint8_t[kDeviceRxRingSize])
{
}

CDeviceRxQ::~CDeviceRxQ()
{
    Kill();
    delete[] m_Frame;
    delete[] m_Batch;
}

short CDeviceRxQ::Init()
{
    {
        DMonitor hold(m_RingLock);
        if (m_Ring == nullptr) {
            m_Ring = RingCreate(static_cast<int32_t>(kDeviceRxRingSize));
        }
    }
    m_bStop.store(0, std::memory_order_release);
    Start();
    return 0;
}

CDeviceRxQ::PutResult CDeviceRxQ::TryPut(unsigned char kind, const void* data, unsigned short length,
                                         size_t reserve, bool dropWhenFull)
{
    uint8_t prefix[kDeviceRxPrefixSize];
    if (length > kMaxRecordPayload || !WriteDeviceRxPrefix(prefix, kind, data, length)) {
        return PutResult::kRefused;
    }
    PutResult result = PutResult::kRefused;
    bool firstDrop = false;
    uint32_t droppedBefore = 0;
    {
        DMonitor hold(m_RingLock);
        if (m_Ring == nullptr) {
            result = PutResult::kRefused;
        } else if (StoreRecordLocked(prefix, data, length, reserve, &droppedBefore)) {
            result = PutResult::kStored;
        } else if (!dropWhenFull) {
            result = PutResult::kFull;
        } else if (kind == kRxDeviceFrame) {
            firstDrop = m_Dropped++ == 0;
        }
    }
    // A full ring still drops the frame whole, but never without a trace.
    if (firstDrop) {
        __android_log_print(ANDROID_LOG_WARN, "debug_tag", "Device receive queue full: dropping frames");
    }
    LogDroppedWhileFull(droppedBefore);
    return result;
}

bool CDeviceRxQ::StoreRecordLocked(const uint8_t* prefix, const void* data, unsigned short length, size_t reserve,
                                   uint32_t* droppedBefore)
{
    if (!DeviceRxRecordFits(length + reserve, RingFreeBytes(m_Ring))) {
        return false;
    }
    RingBufPut(m_Ring, prefix, kDeviceRxPrefixSize);
    if (length != 0) {
        RingBufPut(m_Ring, data, length);
    }
    if (m_Dropped != 0) {
        *droppedBefore = m_Dropped;
        m_Dropped = 0;
    }
    return true;
}

void CDeviceRxQ::LogDroppedWhileFull(uint32_t droppedBefore)
{
    if (droppedBefore != 0) {
        __android_log_print(ANDROID_LOG_WARN, "debug_tag", "Device receive queue: %u frames dropped while full",
                            static_cast<unsigned>(droppedBefore));
    }
}

void CDeviceRxQ::PutMessage(unsigned char kind, const void* data, unsigned short length)
{
    TryPut(kind, data, length, 0, true);
    WakeDispatcher();
}

void CDeviceRxQ::WakeDispatcher()
{
    // Read after the record was written under the ring lock: a dispatcher
    // that found the ring empty had announced itself idle before it looked.
    if (m_Idle.exchange(false)) {
        m_WakeEvent.Signal();
    }
}

bool CDeviceRxQ::HasRecord()
{
    DMonitor hold(m_RingLock);
    return m_Ring != nullptr && RingNBytes(m_Ring) >= static_cast<int>(kDeviceRxPrefixSize);
}

bool CDeviceRxQ::MayWait(const std::atomic<bool>& stop)
{
    // A dispatcher never waits: it is the one that makes room (also in the
    // ring of another device, whose dispatcher may be waiting for it). After
    // a wait that gave up, no writer waits again until a record is taken.
    return t_dispatcher == nullptr && !stop.load() && m_bStop.load(std::memory_order_acquire) == 0 &&
           !(m_StallValid.load() && m_StalledAt.load() == m_Taken.load());
}

size_t CDeviceRxQ::TryPutFrames(const uint8_t* frames, const unsigned short* lengths, size_t count, size_t reserve)
{
    size_t done = 0;
    size_t at = 0;
    uint32_t droppedBefore = 0;
    {
        DMonitor hold(m_RingLock);
        for (; done < count; at += lengths[done], ++done) {
            const uint8_t* frame = frames + at;
            const unsigned short length = lengths[done];
            uint8_t prefix[kDeviceRxPrefixSize];
            if (length > kMaxRecordPayload || !WriteDeviceRxPrefix(prefix, kRxDeviceFrame, frame, length) ||
                m_Ring == nullptr) {
                continue;  // refused, as a single put refuses it
            }
            if (!StoreRecordLocked(prefix, frame, length, reserve, &droppedBefore)) {
                break;
            }
        }
    }
    LogDroppedWhileFull(droppedBefore);
    return done;
}

void CDeviceRxQ::PutFramesWaiting(const uint8_t* frames, const unsigned short* lengths, size_t count,
                                  const std::atomic<bool>& stop)
{
    size_t done = 0;
    size_t at = 0;
    if (MayWait(stop)) {
        done = TryPutFrames(frames, lengths, count, kWaitReserve);
        for (size_t i = 0; i < done; ++i) {
            at += lengths[i];
        }
        WakeDispatcher();
    }
    // From the first frame that does not fit on: one by one, each waiting
    // for room as a single frame does.
    for (; done < count; at += lengths[done], ++done) {
        PutMessageWaiting(kRxDeviceFrame, frames + at, lengths[done], stop);
    }
}

void CDeviceRxQ::PutMessageWaiting(unsigned char kind, const void* data, unsigned short length,
                                   const std::atomic<bool>& stop)
{
    const bool mayWait = MayWait(stop);
    if (mayWait) {
        m_RoomWaiters.fetch_add(1);
        uint32_t taken = m_Taken.load();
        DWORD progressTick = GetTickCount();
        PutResult result;
        bool stalled = false;
        while ((result = TryPut(kind, data, length, kWaitReserve, false)) == PutResult::kFull) {
            if (stop.load() || m_bStop.load(std::memory_order_acquire) != 0) {
                break;
            }
            m_WakeEvent.Signal();
            m_RoomEvent.Wait(kRoomPollMs);
            const uint32_t now = m_Taken.load();
            if (now != taken) {
                taken = now;
                progressTick = GetTickCount();
            } else if (TickDifference(GetTickCount(), progressTick) >= static_cast<DWORD>(kStallLimitMs)) {
                stalled = true;
                break;
            }
        }
        m_RoomWaiters.fetch_sub(1);
        if (stalled) {
            m_StalledAt.store(taken);
            m_StallValid.store(true);
            __android_log_print(ANDROID_LOG_WARN, "debug_tag",
                                "Device receive queue: no record taken for %d ms, not waiting for room",
                                kStallLimitMs);
        }
        if (result != PutResult::kFull) {
            WakeDispatcher();
            return;
        }
    }
    // Without waiting (or after the wait ended): the whole ring, else the
    // frame is dropped with the log above.
    PutMessage(kind, data, length);
}

short CDeviceRxQ::PutRxMessage(void* context, void* frame, unsigned short length)
{
    if (context != nullptr) {
        CDeviceRxQ* rx = static_cast<CDeviceRxQ*>(context);
        if (LinkReceiveBatch* batch = LinkReceiveBatch::Current()) {
            if (batch->Add(rx, frame, length)) {
                return 0;
            }
        }
        if (const std::atomic<bool>* linkStop = LinkReceiveScope::CurrentLinkStop()) {
            rx->PutMessageWaiting(kRxDeviceFrame, frame, length, *linkStop);
        } else {
            rx->PutMessage(kRxDeviceFrame, frame, length);
        }
    }
    return 0;
}

int CDeviceRxQ::FreeBytes()
{
    DMonitor hold(m_RingLock);
    return RingFreeBytes(m_Ring);
}

void CDeviceRxQ::Kill()
{
    if (m_bStop.exchange(1, std::memory_order_acq_rel) == 0) {
        PutMessage(kRxStop, nullptr, 0);
    }
    m_WakeEvent.Signal();
    m_RoomEvent.Signal();
    WaitForThreadDeath(5000);
    DMonitor hold(m_RingLock);
    RingDelete(m_Ring);
    m_Ring = nullptr;
}

size_t CDeviceRxQ::TakeRecords()
{
    size_t got = 0;
    {
        DMonitor hold(m_RingLock);
        if (m_Ring != nullptr && m_Batch != nullptr) {
            // Writers store whole records under the ring lock, so the bytes
            // there are always whole records.
            const int n = RingNBytes(m_Ring);
            if (n >= static_cast<int>(kDeviceRxPrefixSize)) {
                got = static_cast<size_t>(RingBufGet(m_Ring, m_Batch, n));
            }
        }
    }
    size_t records = 0;
    size_t at = 0;
    while (at + kDeviceRxPrefixSize <= got) {
        const int32_t length = ReadDeviceRxLength(m_Batch + at + 1, got - at - kDeviceRxPrefixSize,
                                                  m_Frame != nullptr ? kMaxFrameSize : 0);
        ++records;
        if (length < 0) {
            // Writers never store such a record; should one be there, the
            // bytes behind it cannot be read in step with their records. It
            // counts as taken, not being handled.
            m_Taken.fetch_add(1);
            break;
        }
        at += kDeviceRxPrefixSize + static_cast<size_t>(length);
    }
    m_BatchAt = 0;
    m_BatchEnd = at;
    // Read after the ring lock: a writer that found the ring full counted
    // itself in before it took the lock.
    if (m_RoomWaiters.load() != 0) {
        m_RoomEvent.Signal();
    }
    return records;
}

bool CDeviceRxQ::NextRecord(uint8_t* kind, size_t* n)
{
    if (m_BatchAt + kDeviceRxPrefixSize > m_BatchEnd) {
        return false;
    }
    const uint8_t* record = m_Batch + m_BatchAt;
    uint16_t length;
    memcpy(&length, record + 1, sizeof length);
    *kind = record[0];
    *n = length;
    // The payload is handled in m_Frame, where the protocol step may grow it.
    if (length != 0) {
        memcpy(m_Frame, record + kDeviceRxPrefixSize, length);
    }
    m_BatchAt += kDeviceRxPrefixSize + length;
    // Counted as it is handled, so that a writer waiting for room sees the
    // dispatcher's progress record by record, as long as a batch takes.
    m_Taken.fetch_add(1);
    return true;
}

void CDeviceRxQ::Run()
{
    t_dispatcher = this;
    m_device.EnterOwnThread();
    DWORD deadline = GetTickCount() + kCheckIntervalMs;
    const auto checkTimeoutsWhenDue = [this, &deadline] {
        if (static_cast<int32_t>(GetTickCount() - deadline) >= 0) {
            m_device.CheckTimeouts();
            deadline = GetTickCount() + kCheckIntervalMs;
        }
    };
    while (m_bStop.load(std::memory_order_acquire) == 0) {
        // The records there are taken one after the other until the ring is
        // empty; the wake event is waited for only then, and writers signal
        // it only while the thread is about to wait or waiting.
        for (;;) {
            if (m_bStop.load(std::memory_order_acquire) != 0) {
                return;
            }
            const bool have = TakeRecords() != 0;
            uint8_t kind = 0;
            size_t n = 0;
            while (NextRecord(&kind, &n)) {
                if (kind == kRxStop) {
                    return;
                }
                HandleRecord(kind, n);
                checkTimeoutsWhenDue();
                if (m_bStop.load(std::memory_order_acquire) != 0) {
                    return;
                }
            }
            checkTimeoutsWhenDue();
            if (!have) {
                break;
            }
        }
        m_Idle.store(true);
        if (!HasRecord()) {
            m_WakeEvent.Wait(kCheckIntervalMs);
        }
        m_Idle.store(false);
    }
}

void CDeviceRxQ::HandleRecord(uint8_t kind, size_t n)
{
    switch (kind) {
    case kRxTxStarted:
    case kRxTxResult:
        HandleTransmitRecord(kind, n);
        break;
    case kRxDeviceFrame:
        m_device.NoteFrameReceived();
        HandleFrame(n);
        break;
    default:
        break;
    }
}

void CDeviceRxQ::HandleTransmitRecord(uint8_t kind, size_t n)
{
    if (n != sizeof(MsgInfo)) {
        return;
    }
    MsgInfo token;
    memcpy(&token, m_Frame, sizeof token);
    // The answer belongs to the client object that queued the transmit, not
    // to a later one that got the same client ID.
    CDeviceTxQ* txq = m_device.TxQ();
    if (txq != nullptr && !txq->TokenOfCurrentClient(token)) {
        return;
    }
    CClient* client = g_Connections.GetClient(token.clientId);
    if (client == nullptr) {
        return;
    }
    client->Lock();
    if (kind == kRxTxStarted) {
        client->StartTimer(token.handle);
    } else {
        client->Notify(token.handle, token.nStatus);
    }
    client->Unlock();
    client->Release();
}

void CDeviceRxQ::HandleFrame(size_t n)
{
    if (n < kFramePrefixSize) {
        return;
    }
    BufferMsg* frame = reinterpret_cast<BufferMsg*>(m_Frame);
    const int32_t length = CheckedFrameLength(frame, n);
    switch (frame->type) {
    case kFrameData:
    case kFrameCompletion:
        m_device.SetLastError(0);
        if (length >= 0 && kFramePrefixSize + static_cast<size_t>(length) >= kFrameHeaderSize) {
            DeliverToSlot(kFramePrefixSize + static_cast<size_t>(length));
        }
        break;
    case kFrameLinkNotification:
        m_device.SetLastError(0);
        break;
    case kFrameHardwareStatus:
        if (n >= kHardwareStatusFrameSize) {
            m_device.ApplyStatusReport(m_Frame + kFramePrefixSize);
            DMonitor hold(m_device.Section());
            if (IObdEngine* obd = m_device.m_pActiveOBD.load(std::memory_order_acquire)) {
                obd->PutOBDMessage(frame);
            }
        }
        break;
    case kFrameTxPause:
        // A report too short to carry byte 7 changes no flag.
        m_device.ApplyPauseReport(frame->protocol, n > kFramePayloadOffset ? m_Frame[kFramePayloadOffset] : -1);
        break;
    case kFrameForAllClients:
    case kFrameAdapterReply:
        if (length >= 0) {
            DeliverToAll(frame->type, kFramePrefixSize + static_cast<size_t>(length));
        }
        break;
    default:
        break;
    }
}

void CDeviceRxQ::DeliverToSlot(size_t size)
{
    BufferMsg* frame = reinterpret_cast<BufferMsg*>(m_Frame);
    const int index = ProtocolIndex(static_cast<RP1210_PROTOCOL>(frame->protocol));
    if (index < 0) {
        return;
    }
    short consumed;
    ClientSnapshot clients;
    {
        DMonitor hold(m_device.Section());
        consumed = RxProcessProtocol(frame, &size);
        m_device.SnapshotSlot(index, clients);
    }
    const uint8_t handle = frame->handle;
    const uint8_t clientId = frame->clientId;
    for (int i = 0; i < clients.Count(); ++i) {
        CClient* client = clients[i];
        if (handle == kAllPendingHandle) {
            client->Notify(kAllPendingHandle, 0);
            continue;
        }
        if (client->ClientId() == clientId) {
            client->Notify(handle, 0);
        }
        if (consumed == 0) {
            client->PutMessage(frame);
        }
    }
}

void CDeviceRxQ::DeliverToAll(uint8_t type, size_t size)
{
    BufferMsg* frame = reinterpret_cast<BufferMsg*>(m_Frame);
    ClientSnapshot clients;
    {
        DMonitor hold(m_device.Section());
        m_device.SnapshotAll(clients);
    }
    const short count = static_cast<short>(size - kFramePrefixSize);
    for (int i = 0; i < clients.Count(); ++i) {
        if (type == kFrameAdapterReply) {
            clients[i]->PutCommand(m_Frame + kFramePrefixSize, count);
        } else {
            clients[i]->PutMessage(frame);
        }
    }
    if (type == kFrameAdapterReply) {
        DMonitor hold(m_device.Section());
        if (IObdEngine* obd = m_device.m_pActiveOBD.load(std::memory_order_acquire)) {
            obd->PutOBDMessage(frame);
        }
    }
}

short CDeviceRxQ::RxProcessProtocol(BufferMsg* frame, size_t* size)
{
    if (frame->type != kFrameData || FrameLength(frame) <= 7) {
        return 0;
    }
    uint8_t* f = reinterpret_cast<uint8_t*>(frame);
    size_t s = *size;
    const uint8_t protocol = frame->protocol;
    short result = 0;
    CDeviceTxQ* txq = m_device.TxQ();

    if (IsCanProtocol(protocol) && s < kMaxFrameSize) {
        // The message-type byte goes in at offset 11.
        memmove(f + kFrameDataOffset + 1, f + kFrameDataOffset, s - kFrameDataOffset);
        SetFrameLength(frame, FrameLength(frame) + 1u);
        *size = ++s;
        uint8_t& id0 = f[kFrameDataOffset + 1];
        if ((id0 & 0x80) != 0) {
            id0 = static_cast<uint8_t>(id0 & 0x7F);
            f[kFrameDataOffset] = 1;
            if (IJ1939Engine* engine = m_device.J1939Engine(protocol)) {
                engine->PutCanMsg(frame);
            }
        } else if ((id0 & 0x40) == 0) {
            f[kFrameDataOffset] = 0;
        } else {
            f[kFrameDataOffset] = 1;
            const uint8_t* id = f + kFrameDataOffset + 1;
            if (s >= 16 && id[0] == 0x40 && id[1] == 0 && id[2] == 0 && id[3] == 0) {
                // The adapter's report that a J1939 transfer it carried out
                // has completed: source and destination follow.
                if (s >= 18 && txq != nullptr) {
                    txq->Check1939Confirm(static_cast<unsigned char>(J1939TwinOfCan(protocol)), f[16], f[17]);
                }
                if (IJ1939Engine* engine = m_device.J1939Engine(protocol)) {
                    engine->PutCanMsg(frame);
                }
                result = -1;
            }
        }
    } else if (IsIso15765Protocol(protocol)) {
        if (f[kFrameDataOffset] == 1 && s >= 17 && txq != nullptr) {
            txq->Check15765Confirm(protocol, f + 13);
        }
    }
    if (IsObdVehicleProtocol(protocol)) {
        if (IObdEngine* obd = m_device.m_pActiveOBD.load(std::memory_order_acquire)) {
            obd->PutOBDMessage(frame);
        }
    }
    return result;
}

}  // namespace velko_rp1210
