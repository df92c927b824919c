/*
 * Joins clients to one adapter. Init builds the transmit queue and receive dispatcher and opens
 * the physical device; Connect then puts a client into the slot of its protocol, with one
 * reference for the slot, and finds or makes the J1939 or OBD engine it needs, and Disconnect
 * undoes this. Status reports, pause reports and the periodic time-out check change the status
 * record and slot flags these calls share. The device lock guards the slots and the record, but
 * clients are notified from a referenced snapshot after it is dropped, because they take their own
 * lock.
 */
#include "core/device.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <vector>

#include "core/client_interface.h"
#include "rp1210/result_codes.h"
#include "core/device_registry.h"
#include "core/device_rx_dispatcher.h"
#include "core/device_tx_queue.h"
#include "core/physical_device.h"
#include "portability/dmonitor.h"
#include "portability/sleep_calls.h"

namespace velko_rp1210 {

namespace {

// The firmware version from which the adapter wants 'U' before J1939 filters.
constexpr double kUnfilterFirmware = 0.016;
// Tokens of a slot's queue when the first client has no transmit ring.
constexpr int kDefaultTokenQueue = 1024;

// Both makers are null until installed, with different results: a J1939 client still connects,
// without an engine, while an OBDII client that finds no existing engine is refused with
// kErrExControlNotRespond.
std::atomic<J1939EngineMaker> s_j1939Maker{nullptr};
std::atomic<ObdEngineMaker> s_obdMaker{nullptr};

// The OBD reference lock: serialises finding or making the process's OBD
// engine with taking a reference on it, and dropping a reference with
// deleting the engine, so a connect never takes a reference on an engine
// that is being deleted. Order: OBD reference lock, then device list, then
// device. Never destroyed (clients may leave during unload).
DCriticalSection& ObdReferenceLock()
{
    // The first caller constructs the lock; C++ makes other threads that arrive during that
    // construction wait for it.
    static DCriticalSection* lock = new DCriticalSection;
    return *lock;
}

// Drops one reference on the OBD engine; the last one deletes it, after
// every listed device has stopped pointing at it. The pointers are cleared
// under each device's lock, under which the device's threads call the
// engine, so no call is still running when the engine goes.
void ReleaseObdReference(IObdEngine* engine)
{
    DMonitor hold(ObdReferenceLock());
    // Every attached OBDII client accounts for one reference, across all devices, so a nonzero
    // result means another client still uses the engine and no device pointer may be touched.
    if (engine->Release() != 0) {
        return;
    }
    {
        DMonitor list(g_DeviceListLock);
        for (DListItem* item = g_DeviceList.Next(nullptr); item != nullptr; item = g_DeviceList.Next(item)) {
            CDevice* device = static_cast<DDeviceNode*>(item)->Device();
            DMonitor use(device->Section());
            // The exchange clears the pointer only if it still names this engine; a device that
            // holds null or another engine is left as it is.
            IObdEngine* expected = engine;
            device->m_pActiveOBD.compare_exchange_strong(expected, nullptr);
            // A failed compare_exchange_strong writes the value it found into expected. If
            // m_pActiveOBD was null, expected is now null, and without this reset the next
            // exchange would compare m_pOBD with null and leave a pointer to the deleted engine
            // behind.
            expected = engine;
            device->m_pOBD.compare_exchange_strong(expected, nullptr);
        }
    }
    delete engine;
}

}  // namespace

// ---------------------------------------------------------------------------
// ClientSnapshot

ClientSnapshot::~ClientSnapshot()
{
    // Gives back exactly the references Add took. One of them may be the client's last, so a
    // snapshot has to be declared outside the block that holds the device lock, as the callers
    // below do.
    for (int i = 0; i < m_nCount; ++i) {
        m_pClients[i]->Release();
    }
}

bool ClientSnapshot::Add(CClient* client)
{
    // A refused client gets no reference and is not counted, which keeps the count equal to the
    // number of references the destructor must release.
    if (client == nullptr || m_nCount >= kMaxDeviceClients) {
        return false;
    }
    client->AddRef();
    m_pClients[m_nCount++] = client;
    return true;
}

// ---------------------------------------------------------------------------
// Construction and teardown

CDevice::CDevice(short deviceId, short protocolInfoNo)
    : m_nDeviceId(deviceId),
      m_nProtocolInfo(protocolInfoNo),
      m_nLiveness(kInitialLiveness),
      m_pTxQ(nullptr),
      m_pRxQ(nullptr),
      m_pJ1939{},
      m_pActiveOBD(nullptr),
      m_pOBD(nullptr),
      m_nJ1939TpMode{1, 1, 1, 1},
      m_Status{},
      m_nLastError(kErrHardwareNotResponding),
      m_szDeviceType(nullptr),
      m_szDevParams{},
      m_pPhysicalDevice(nullptr),
      m_bReconnected(0)
{
}

// Runs with g_DeviceListLock held. The threads are stopped before anything
// they use goes; the J1939 engines first, since they feed the transmit
// scheduler, and the receive dispatcher last, since the others write into
// its ring. The engines are taken out of the device before they are
// stopped, so neither thread hands a frame to a stopped engine.
CDevice::~CDevice()
{
    if (m_pPhysicalDevice != nullptr) {
        m_pPhysicalDevice->Close();
    }
    IJ1939Engine* engines[kJ1939Channels];
    {
        DMonitor hold(Section());
        for (int i = 0; i < kJ1939Channels; ++i) {
            engines[i] = m_pJ1939[i].exchange(nullptr);
        }
    }
    for (IJ1939Engine* engine : engines) {
        if (engine != nullptr) {
            engine->Kill();
        }
    }
    if (m_pTxQ != nullptr) {
        m_pTxQ->Kill();
    }
    if (m_pRxQ != nullptr) {
        m_pRxQ->Kill();
    }

    // Clients still attached: each slot's reference is dropped outside the
    // device lock.
    std::vector<CClient*> attached;
    {
        // The slot's reference moves into the vector rather than being dropped here. CountClient
        // reads the client's protocol, so it has to run while that reference still keeps the
        // client alive.
        DMonitor hold(Section());
        for (ProtocolSlot& slot : m_Slot) {
            while (slot.m_Clients.GetCount() > 0) {
                CClient* client = static_cast<CClient*>(slot.m_Clients.GetAt(0));
                slot.m_Clients.Remove(0);
                CountClient(client, -1);
                attached.push_back(client);
            }
        }
    }
    for (CClient* client : attached) {
        client->Release();
    }

    if (m_pPhysicalDevice != nullptr) {
        m_pPhysicalDevice->Close();
        delete m_pPhysicalDevice;
        m_pPhysicalDevice = nullptr;
    }
    Sleep(100);
    delete m_pTxQ;
    m_pTxQ = nullptr;
    delete m_pRxQ;
    m_pRxQ = nullptr;
    // The engines were stopped above but are deleted only now, after both queues that could have
    // worked with them are gone.
    for (IJ1939Engine* engine : engines) {
        delete engine;
    }
    // The token queues are deleted after the transmit queue, whose scheduler works on them.
    for (ProtocolSlot& slot : m_Slot) {
        MsgQDelete(slot.m_TokenQ.exchange(nullptr));
    }
    // The string is released with free, so whatever sets m_szDeviceType must allocate it with
    // malloc or a function that does, such as strdup.
    free(m_szDeviceType);
    m_szDeviceType = nullptr;
}

short CDevice::Init()
{
    // m_pPhysicalDevice is used below without a null test, so CreateDevice must have set it
    // whenever it returns true.
    if (!CreateDevice(m_nDeviceId, m_nProtocolInfo)) {
        SetLastError(kErrInvalidDevice);
        return kErrInvalidDevice;
    }
    m_pTxQ = new (std::nothrow) CDeviceTxQ(*this);
    m_pRxQ = new (std::nothrow) CDeviceRxQ(*this);
    // If only one allocation worked, that object stays in its member and the destructor deletes
    // it.
    if (m_pTxQ == nullptr || m_pRxQ == nullptr) {
        return kErrInvalidDevice;
    }
    // Both queues are initialised before the link opens, because from Open on the physical device
    // can deliver messages to the dispatcher through PutRxMessage.
    m_pTxQ->Init();
    m_pRxQ->Init();
    short result = m_pPhysicalDevice->Open(&CDeviceRxQ::PutRxMessage, m_pRxQ);
    if (result == 0) {
        SetLastError(0);
        DMonitor hold(Section());
        // A status report may have been stored since the link opened. Only a flags byte that is
        // still 0 is set to online, so a reported state is not overwritten.
        if (m_Status.bytes[kStatusFlagsByte] == 0) {
            m_Status.bytes[kStatusFlagsByte] = kStatusOnline;
        }
    }
    return result;
}

void CDevice::SetJ1939EngineMaker(J1939EngineMaker maker)
{
    // Affects only engines made later; a channel that already has an engine keeps it.
    s_j1939Maker.store(maker, std::memory_order_release);
}

void CDevice::SetObdEngineMaker(ObdEngineMaker maker)
{
    s_obdMaker.store(maker, std::memory_order_release);
}

void CDevice::SetDevParams(const wchar_t* text)
{
    DMonitor hold(Section());
    if (text == nullptr) {
        m_szDevParams[0] = L'\0';
        return;
    }
    // Longer text is cut to kDevParamsSize - 1 characters, which leaves room for the terminator.
    // wcsnlen also stops there, so it does not read further into an overlong source.
    size_t length = wcsnlen(text, kDevParamsSize - 1);
    wmemcpy(m_szDevParams, text, length);
    m_szDevParams[length] = L'\0';
}

// ---------------------------------------------------------------------------
// Slots

ProtocolSlot* CDevice::Slot(int32_t protocol)
{
    // Takes no lock: the slot array itself never moves, but a caller that goes on to use m_Clients
    // must hold the device lock.
    int index = ProtocolIndex(static_cast<RP1210_PROTOCOL>(protocol));
    return index < 0 ? nullptr : &m_Slot[index];
}

bool CDevice::IsSlotPaused(int32_t protocol)
{
    // A protocol without a slot counts as not paused.
    ProtocolSlot* slot = Slot(protocol);
    return slot != nullptr && slot->m_Paused.load(std::memory_order_acquire) != 0;
}

IJ1939Engine* CDevice::J1939Engine(int32_t protocol)
{
    if (!IsJ1939Protocol(protocol) && !IsCanProtocol(protocol)) {
        return nullptr;
    }
    // Channels count from 1 and the array from 0, so channel 2 reads element 1. A J1939 protocol
    // and the CAN protocol of the same channel reach the same engine; a channel outside the array
    // gives null.
    int channel = ProtocolChannel(protocol);
    return channel >= 1 && channel <= kJ1939Channels ? m_pJ1939[channel - 1].load(std::memory_order_acquire)
                                                      : nullptr;
}

int CDevice::J1939TpMode(int32_t protocol) const
{
    // 1 means that the driver packetizes transport messages, and it is also the answer for
    // protocols that have no J1939 channel.
    if (!IsJ1939Protocol(protocol) && !IsCanProtocol(protocol)) {
        return 1;
    }
    const int channel = ProtocolChannel(protocol);
    return channel >= 1 && channel <= kJ1939Channels ? m_nJ1939TpMode[channel - 1].load(std::memory_order_relaxed)
                                                      : 1;
}

int CDevice::ClientCount(int32_t protocol)
{
    DMonitor hold(Section());
    ProtocolSlot* slot = Slot(protocol);
    return slot == nullptr ? 0 : static_cast<int>(slot->m_Clients.GetCount());
}

void CDevice::CountClient(CClient* client, int delta)
{
    // The caller holds the device lock and passes +1 or -1. The total always changes, the group's
    // count only if the protocol has a group. Protocol and KWP2000 mode must be the same at
    // disconnect as at connect, or the -1 would land on a different count from the +1.
    m_Status.bytes[kStatusClientCountByte] = static_cast<uint8_t>(m_Status.bytes[kStatusClientCountByte] + delta);
    StatusGroup group = StatusCountGroup(client->Protocol(), client->Kwp2000Mode());
    if (group != kStatusGroupNone) {
        uint8_t& count = m_Status.bytes[StatusCountByte(group)];
        count = static_cast<uint8_t>(count + delta);
    }
}

void CDevice::SnapshotAll(ClientSnapshot& out)
{
    // The caller holds the device lock, so no client can leave its slot between being read here
    // and getting its reference in Add.
    for (ProtocolSlot& slot : m_Slot) {
        for (uint32_t i = 0; i < slot.m_Clients.GetCount(); ++i) {
            out.Add(static_cast<CClient*>(slot.m_Clients.GetAt(i)));
        }
    }
}

void CDevice::SnapshotSlot(int slot, ClientSnapshot& out)
{
    CPtrArray& clients = m_Slot[slot].m_Clients;
    for (uint32_t i = 0; i < clients.GetCount(); ++i) {
        out.Add(static_cast<CClient*>(clients.GetAt(i)));
    }
}

// ---------------------------------------------------------------------------
// Connect and disconnect

short CDevice::ConnectJ1939(CClient* client, int32_t protocol)
{
    // Runs under the device lock and only for a J1939 protocol; the channel is used as an index
    // without a range check, so it must lie between 1 and kJ1939Channels.
    const int channel = ProtocolChannel(protocol);
    const RP1210_PROTOCOL can = CanTwinOfJ1939(protocol);
    // One engine serves the whole channel. It is made for the first client that needs it and kept
    // when the last one leaves, until the device is destroyed.
    if (m_pJ1939[channel - 1].load(std::memory_order_acquire) == nullptr) {
        J1939EngineMaker maker = s_j1939Maker.load(std::memory_order_acquire);
        IJ1939Engine* engine =
            maker != nullptr ? maker(*this, can, static_cast<RP1210_PROTOCOL>(protocol)) : nullptr;
        if (engine != nullptr) {
            m_pJ1939[channel - 1].store(engine, std::memory_order_release);
            short result = engine->Init();
            if (result != 0) {
                return result;
            }
        }
    }
    ProtocolSlot* slot = Slot(protocol);
    const int mode = client->DriverPacketizes() ? 1 : 0;
    // The first client of an empty slot decides the transport mode for the channel. With
    // DriverPacketizes true it stores 1, and a second client with false has mode 0 and is refused
    // below. Once the slot is empty again, the next client may choose anew.
    if (slot->m_Clients.GetCount() == 0) {
        m_nJ1939TpMode[channel - 1].store(mode, std::memory_order_relaxed);
        if (m_pPhysicalDevice != nullptr && m_pPhysicalDevice->FirmwareVersion() >= kUnfilterFirmware &&
            Slot(can)->m_Clients.GetCount() == 0) {
            // The command is addressed to the CAN twin, so it is held back while a CAN client is
            // attached there, and it is not repeated for later J1939 clients.
            m_pPhysicalDevice->Cmd2(255, can, "U", 1, nullptr, 0);
        }
    } else if (mode != m_nJ1939TpMode[channel - 1].load(std::memory_order_relaxed)) {
        return kErrConnectNotAllowed;
    }
    return 0;
}

short CDevice::Connect(CClient* client)
{
    if (client == nullptr) {
        return kErrInvalidProtocol;
    }
    const RP1210_PROTOCOL protocol = client->Protocol();
    const int index = ProtocolIndex(protocol);
    if (index < 0) {
        return kErrInvalidProtocol;
    }

    // An "OBDII" client: the process's engine is found, or made, and
    // referenced under the OBD reference lock, which is held to the end so
    // no other connect or disconnect changes the engine meanwhile.
    std::unique_ptr<DMonitor> obdHold;
    IObdEngine* obd = nullptr;
    short result = 0;
    if (protocol == RP1210_OBDII) {
        obdHold.reset(new DMonitor(ObdReferenceLock()));
        obd = GetOBDInstance();
        if (obd == nullptr) {
            ObdEngineMaker maker = s_obdMaker.load(std::memory_order_acquire);
            obd = maker != nullptr ? maker() : nullptr;
            if (obd != nullptr) {
                // The parameters are copied under the device lock so that the engine's Init can
                // run without it.
                std::unique_ptr<wchar_t[]> params(new (std::nothrow) wchar_t[kDevParamsSize]);
                if (params) {
                    DMonitor hold(Section());
                    wmemcpy(params.get(), m_szDevParams, kDevParamsSize);
                }
                if (!params || obd->Init(params.get(), this) == 0) {
                    // No reference has been taken yet, so the new engine is deleted directly
                    // instead of through ReleaseObdReference.
                    delete obd;
                    obd = nullptr;
                }
            }
        }
        if (obd == nullptr) {
            result = kErrExControlNotRespond;
        } else {
            // This reference belongs to the connecting client. It passes to the device if the
            // attachment succeeds and is given back at the end if it does not.
            obd->AddRef();
        }
    }

    {
        DMonitor hold(Section());
        ProtocolSlot& slot = m_Slot[index];
        if (result == 0 && IsJ1939Protocol(protocol)) {
            result = ConnectJ1939(client, protocol);
        }
        if (result == 0) {
            if (m_pTxQ != nullptr) {
                m_pTxQ->Attach(client);
            }
            // Append returns 0 when it fails. The reference, the counts and the adapter commands
            // follow only after success, so a client that is not in the slot is never counted.
            if (slot.m_Clients.Append(client) == 0) {
                result = kErrInvalidProtocol;
            } else {
                client->AddRef();
                if (obd != nullptr) {
                    m_pOBD.store(obd, std::memory_order_release);
                    obd = nullptr;  // the client's reference, dropped at its disconnect
                }
                if (IsCanProtocol(protocol) && m_pPhysicalDevice != nullptr) {
                    m_pPhysicalDevice->Cmd2(255, protocol, "S", 1, nullptr, 0);
                }
                CountClient(client, +1);
                if (m_pPhysicalDevice != nullptr) {
                    m_pPhysicalDevice->SetProtocolCount(protocol, 1);
                }
            }
        }

        // Made once per slot and kept until the device is destroyed, so the first client's ring
        // fixes the size for all later ones. Free and used bytes together give the ring's
        // capacity, however full it is: 9000 bytes give 9000 / 9 = 1000 tokens, plus the reserve.
        if (slot.m_TokenQ.load(std::memory_order_acquire) == nullptr) {
            RING_ID ring = client->TxRing();
            int tokens = kDefaultTokenQueue;
            if (ring != nullptr) {
                tokens = (RingFreeBytes(ring) + RingNBytes(ring)) / 9;
            }
            // Room for the client tokens plus the end-of-flush reserve.
            slot.m_TokenQ.store(MsgQCreate(tokens + CDeviceTxQ::kTokenQueueReserve, sizeof(MsgInfo)),
                                std::memory_order_release);
            slot.m_Paused.store(0, std::memory_order_release);
        }
    }
    if (obd != nullptr) {
        // Called after the device lock is dropped, because it takes the device list lock and then
        // device locks. This thread still holds the OBD reference lock through obdHold and enters
        // it a second time here, so that lock must stay recursive.
        ReleaseObdReference(obd);  // not attached: the reference goes back at once
    }
    return result;
}

short CDevice::Disconnect(CClient* client)
{
    // Table IDs run from 0 to 127, so bit 7 is set only in an ID such as 255, the value before the
    // client is listed. Such a client is left alone.
    if (client == nullptr || (client->ClientId() & 0x80) != 0) {
        return 0;
    }
    bool removed = false;
    IObdEngine* obd = nullptr;
    {
        DMonitor hold(Section());
        const RP1210_PROTOCOL protocol = client->Protocol();
        ProtocolSlot* slot = Slot(protocol);
        // RemovePtr returns 0 if the client is not in the slot, so a second disconnect changes no
        // count and releases no reference.
        if (slot != nullptr && slot->m_Clients.RemovePtr(client) != 0) {
            removed = true;
            CountClient(client, -1);
            if (protocol == RP1210_OBDII) {
                // Each OBDII client drops one engine reference, but the device forgets the engine
                // only when its own last OBDII client leaves. The engine itself may live on for
                // clients of other devices.
                obd = m_pOBD.load(std::memory_order_acquire);
                if (slot->m_Clients.GetCount() == 0) {
                    m_pOBD.store(nullptr, std::memory_order_release);
                }
            }
            if (m_pPhysicalDevice != nullptr) {
                m_pPhysicalDevice->SetProtocolCount(protocol, 0);
            }
        }
    }
    if (obd != nullptr) {
        ReleaseObdReference(obd);
    }
    if (removed) {
        // Done outside the device lock because this may be the last reference, and the client's
        // final release in turn lets go of its device. The client must not be used after this
        // line.
        client->Release();  // the slot's reference
    }
    UpdateHwStatus();
    return 0;
}

// ---------------------------------------------------------------------------
// Transmit

short CDevice::Send(CClient* client, RP1210_COMMAND kind, unsigned char handle, const void* data, short length)
{
    // The queue is null until Init has created it.
    if (m_pTxQ == nullptr) {
        return kErrInvalidDevice;
    }
    return m_pTxQ->Send(client, kind, handle, data, length);
}

short CDevice::TxFlush(CClient* client)
{
    if (m_pTxQ == nullptr) {
        return kErrInvalidDevice;
    }
    return m_pTxQ->Flush(client);
}

// ---------------------------------------------------------------------------
// Hardware status

void CDevice::GetHwStatus(Rp1210SystemStatus* out)
{
    if (out == nullptr) {
        return;
    }
    // The whole record is copied in one hold, so the caller never sees a report that is only half
    // applied.
    DMonitor hold(Section());
    *out = m_Status;
}

void CDevice::GetHwMask(CClient* client, Rp1210SystemStatus* out, RP1210_PROTOCOL protocol)
{
    if (out == nullptr) {
        return;
    }
    // Marks with 0xFF the bytes that matter to the given protocol: the flags byte and, if it has a
    // group, that group's state byte. Count bytes stay 0. No device state is read, so no lock is
    // needed, and a null client counts as not being in KWP2000 mode.
    memset(out->bytes, 0, sizeof out->bytes);
    out->bytes[kStatusFlagsByte] = 0xFF;
    StatusGroup group = StatusMaskGroup(protocol, client != nullptr && client->Kwp2000Mode());
    if (group != kStatusGroupNone) {
        out->bytes[StatusStateByte(group)] = 0xFF;
    }
}

void CDevice::HwError(short code)
{
    ClientSnapshot clients;
    {
        DMonitor hold(Section());
        SnapshotAll(clients);
    }
    for (int i = 0; i < clients.Count(); ++i) {
        clients[i]->HWStatusChange(code);
    }
}

void CDevice::UpdateHwStatus()
{
    ClientSnapshot clients;
    int reconnected;
    {
        DMonitor hold(Section());
        SnapshotAll(clients);
        // Read and cleared in one hold, so a reconnection restores the filters once, in whichever
        // call gets here first, even one that comes from Disconnect.
        reconnected = m_bReconnected;
        m_bReconnected = 0;
    }
    for (int i = 0; i < clients.Count(); ++i) {
        if (reconnected == 1) {
            clients[i]->RestoreDevFilters();
        }
        clients[i]->StatusChangeEvent().Signal();
    }
}

void CDevice::ApplyStatusReport(const uint8_t* report)
{
    static const size_t kAlways[] = {4, 8, 10, 12};
    // State byte, and the count byte that must be nonzero for it to be taken.
    static const size_t kWithClients[][2] = {{2, 3}, {6, 7}, {14, 15}, {16, 17}, {18, 19}, {20, 21}};

    // -1 means no change, since 0 already stands for a link that is back.
    short change = -1;
    bool online;
    {
        DMonitor hold(Section());
        uint8_t* status = m_Status.bytes;
        // The old state must be read before the flags byte is overwritten below; afterwards no
        // change could be detected.
        const bool wasOnline = (status[kStatusFlagsByte] & kStatusOnline) != 0;
        const bool isOnline = (report[kStatusFlagsByte] & kStatusOnline) != 0;
        if (!wasOnline && isOnline) {
            m_bReconnected = 1;
            change = 0;
        } else if (wasOnline && !isOnline) {
            change = kErrHardwareNotResponding;
        }
        status[kStatusFlagsByte] = static_cast<uint8_t>(report[kStatusFlagsByte] | kStatusStored);
        for (size_t byte : kAlways) {
            status[byte] = report[byte];
        }
        for (const auto& pair : kWithClients) {
            // The count comes from the device's own record, where CountClient keeps it, not from
            // the report. If byte 3 is 0, byte 2 of the report is ignored and the stored one
            // stays; if byte 3 is 2, byte 2 is taken over. The report must extend at least to byte
            // 20.
            if (status[pair[1]] != 0) {
                status[pair[0]] = report[pair[0]];
            }
        }
        online = (status[kStatusFlagsByte] & kStatusOnline) != 0;
    }
    // Clients hear that the link is back before UpdateHwStatus has them send their filters again.
    // Without a change this call is skipped, but the status events are still signalled.
    if (change >= 0) {
        HwError(change);
    }
    UpdateHwStatus();
    if (!online) {
        SetLastError(kErrHardwareNotResponding);
    }
}

void CDevice::ApplyPauseReport(int32_t protocol, int value)
{
    ProtocolSlot* slot = Slot(protocol);
    if (slot != nullptr) {
        DMonitor hold(Section());
        // 0x00 resumes and 0xFF pauses; any other value leaves the flag as it was.
        if (value == 0x00) {
            slot->m_Paused.store(0, std::memory_order_release);
        } else if (value == 0xFF) {
            slot->m_Paused.store(1, std::memory_order_release);
        }
        // A pause of a CAN protocol also covers its J1939 twin: 0xFF for CAN sets both flags to 1.
        // A report for the J1939 protocol does not reach back to the CAN slot.
        if (IsCanProtocol(protocol)) {
            Slot(J1939TwinOfCan(protocol))->m_Paused.store(slot->m_Paused.load(std::memory_order_acquire),
                                                          std::memory_order_release);
        }
    }
    if (m_pTxQ != nullptr) {
        // Wakes the transmit queue after the flag is stored, so that it sees the new state when it
        // looks at the slot again.
        m_pTxQ->Wake();
    }
}

void CDevice::CheckTimeouts()
{
    ClientSnapshot clients;
    {
        DMonitor hold(Section());
        SnapshotAll(clients);
    }
    // fetch_sub returns the old value, so the extra - 1 gives the new one: a counter at 1 yields 0
    // here, and the link counts as silent. The counter goes on falling below 0 until something
    // raises it again.
    const int liveness = m_nLiveness.fetch_sub(1, std::memory_order_relaxed) - 1;
    // Read once, before the error is stored below. On the first silent check every client in the
    // snapshot is therefore told; on later checks the error is already kErrHardwareNotResponding
    // and the notice is not repeated.
    const short lastError = LastError();
    for (int i = 0; i < clients.Count(); ++i) {
        if (liveness <= 0 && lastError != kErrHardwareNotResponding) {
            clients[i]->HWStatusChange(kErrHardwareNotResponding);
        }
        clients[i]->CheckTimer();
    }
    if (liveness <= 0) {
        {
            DMonitor hold(Section());
            SetLastError(kErrHardwareNotResponding);
            // With the online bit cleared, the next report that shows the adapter online counts as
            // a reconnection in ApplyStatusReport, which leads to the filters being restored.
            m_Status.bytes[kStatusFlagsByte] = static_cast<uint8_t>(m_Status.bytes[kStatusFlagsByte] & ~kStatusOnline);
        }
        UpdateHwStatus();
        if (m_pTxQ != nullptr) {
            m_pTxQ->FlushLists();
        }
    }
}

// ---------------------------------------------------------------------------
// Pass-throughs

short CDevice::ProtectAddress(short clientId, unsigned char address, unsigned char* name, short mode,
                              RP1210_PROTOCOL protocol)
{
    // J1939Engine would also find an engine for a CAN protocol, so this test is what limits
    // address claims to J1939 protocols.
    if (!IsJ1939Protocol(protocol)) {
        return kErrInvalidProtocol;
    }
    IJ1939Engine* engine = J1939Engine(protocol);
    if (engine == nullptr) {
        return kErrInvalidProtocol;
    }
    return engine->ProtectAddress(clientId, address, name, mode);
}

BusLoadBlock* CDevice::ReadBusLoad(RP1210_PROTOCOL protocol)
{
    if (m_pPhysicalDevice == nullptr || (!IsJ1939Protocol(protocol) && !IsCanProtocol(protocol))) {
        return nullptr;
    }
    int channel = ProtocolChannel(protocol);
    // The pointer leads into the physical device, which keeps ownership, so it is valid only as
    // long as this device exists.
    return channel >= 1 && channel <= CPhysicalDevice::kBusLoadChannels ? &m_pPhysicalDevice->m_BusLoad[channel - 1]
                                                                        : nullptr;
}

const char* CDevice::GetProtocolSpeed(RP1210_PROTOCOL protocol)
{
    return m_pPhysicalDevice != nullptr ? m_pPhysicalDevice->GetProtocolSpeed(protocol) : nullptr;
}

int CDevice::FirmwareUpdate(RP1210_PROTOCOL)
{
    // The protocol argument is ignored: the update concerns the adapter as a whole.
    return m_pPhysicalDevice != nullptr ? m_pPhysicalDevice->FirmwareUpdate() : kErrFirmwareUpdate;
}

}  // namespace velko_rp1210
