// velko_rp1210::CDevice: one adapter connection, shared by the clients that
// use it.
//
// A device keeps 33 protocol slots (one per ProtocolIndex) with the clients
// attached to each, the hardware status block, its transmit scheduler
// (CDeviceTxQ, thread "tTX_RP1210") and receive dispatcher (CDeviceRxQ,
// thread "tPR_RP1210"), the J1939 engines of the four J1939 channels, the OBD
// engine pointers and the adapter link. The registry (device_registry.h)
// finds, creates and destroys devices.
//
// Locking (see docs/locking.md): the device lock (CLock) guards the slots'
// client lists, m_Status, m_bReconnected and the OBD engine pointers' changes.
// Nothing calls into a client while holding the device lock: every walk over
// clients copies them under the lock with one reference each, releases the
// lock, then calls them and drops the references. The device lock may be
// held while the scheduler lock, the device-list lock (OBD engine look-up),
// the OBD reference lock and an engine's own lock are taken, never the other
// way round.
#pragma once

#include <atomic>
#include <cstdint>

#include "rp1210/protocol_numbers.h"
#include "rp1210/protocol_table.h"
#include "core/bus_load_block.h"
#include "core/device_records.h"
#include "core/engine_interfaces.h"
#include "portability/dcritical_section.h"
#include "portability/lock.h"
#include "portability/msgq.h"
#include "portability/ptr_array.h"

namespace velko_rp1210 {

class CClient;
class CDeviceRxQ;
class CDeviceTxQ;
class CPhysicalDevice;

// One protocol slot of a device.
struct ProtocolSlot {
    ProtocolSlot() : m_TokenQ(nullptr), m_Paused(0) {}

    // The attached clients, each holding one reference for the slot.
    // Guarded by the device lock.
    CPtrArray m_Clients;
    // The 12-byte MsgInfo token queue, made at the slot's first connect.
    // Written once, under the device lock, before any token can exist; the
    // transmit scheduler reads it without the device lock.
    std::atomic<MSG_Q_ID> m_TokenQ;
    // 1 while the adapter has paused the protocol. Written by the receive
    // dispatcher under the device lock; read by the transmit scheduler
    // without it.
    std::atomic<int> m_Paused;
};

// The most clients a status or time-out walk copies (the client table's
// size).
constexpr int kMaxDeviceClients = 128;

// A copy of attached clients with one reference each, taken under the device
// lock and called after it is released. The destructor drops the references.
class ClientSnapshot {
public:
    ClientSnapshot() : m_nCount(0) {}
    ~ClientSnapshot();

    ClientSnapshot(const ClientSnapshot&) = delete;
    ClientSnapshot& operator=(const ClientSnapshot&) = delete;

    // Adds a reference to client and keeps it; false when full.
    bool Add(CClient* client);
    int Count() const { return m_nCount; }
    CClient* operator[](int i) const { return m_pClients[i]; }

private:
    int m_nCount;
    CClient* m_pClients[kMaxDeviceClients];
};

class CDevice : public CLock {
public:
    static constexpr int kSlotCount = kProtocolSlotCount;
    static constexpr int kJ1939Channels = 4;
    static constexpr size_t kDevParamsSize = 4096;
    // The liveness counter at creation and on every received frame.
    static constexpr int kInitialLiveness = 100;
    static constexpr int kFrameLiveness = 5;

    CDevice(short deviceId, short protocolInfoNo);
    // Runs with g_DeviceListLock held; see the teardown order in device.cpp.
    ~CDevice() override;

    CDevice(const CDevice&) = delete;
    CDevice& operator=(const CDevice&) = delete;

    // Creates the link, the two threads, opens the link; 0 or an error code.
    short Init();
    // Attaches a client to its protocol slot: 0, 136, 149, 306 or a J1939
    // engine's error.
    short Connect(CClient* client);
    // Detaches a client; always 0.
    short Disconnect(CClient* client);
    // Queues a message (RP1210_COMMAND 1) or a device command (2) of the
    // client: 0, 129, 134 (no scheduler), 136, 137 or 141.
    short Send(CClient* client, RP1210_COMMAND kind, unsigned char handle, const void* data, short length);
    // Drops the client's queued transmits: 0 or 136. Called with the client's
    // lock held.
    short TxFlush(CClient* client);

    void GetHwStatus(Rp1210SystemStatus* out);
    void GetHwMask(CClient* client, Rp1210SystemStatus* out, RP1210_PROTOCOL protocol);
    // Tells every attached client HWStatusChange(code).
    void HwError(short code);
    // Wakes the clients' status-change waiters; after a reconnect first
    // restores their adapter filters.
    void UpdateHwStatus();
    // Liveness and blocking time-outs; the receive dispatcher calls it about
    // once a second.
    void CheckTimeouts();

    short ProtectAddress(short clientId, unsigned char address, unsigned char* name, short mode,
                         RP1210_PROTOCOL protocol);
    BusLoadBlock* ReadBusLoad(RP1210_PROTOCOL protocol);
    const char* GetProtocolSpeed(RP1210_PROTOCOL protocol);
    int FirmwareUpdate(RP1210_PROTOCOL protocol);

    // --- Registry (device_registry.cpp) ------------------------------------

    // The device that serves protocolName on deviceId, with one node
    // reference for the caller, or null; *error gets 0 or the error of
    // opening a new device.
    static CDevice* GetDevice(const char* protocolName, short deviceId, short* error);
    static CDevice* GetDeviceExt(const char* protocolName, short deviceId, short* error);
    // Makes the link from the internal INI: nonzero when there is one.
    int CreateDevice(short deviceId, short protocolInfoNo);
    // Drops one reference of this device's node. On one of the device's own
    // threads (a client's last reference can go there) the reference is
    // dropped by a short-lived helper thread instead, since the last one
    // destroys the device and collects those threads.
    void ReleaseDevice();
    // Marks the calling thread as one of this device's own (its transmit and
    // receive threads call it when they start).
    void EnterOwnThread();
    void SetDevParams(const wchar_t* text);

    // --- Engines -------------------------------------------------------------

    // The makers of the engines (set once by the engines' own code or by a
    // test); null: no J1939 engine is made (J1939 clients are served
    // without one) and an "OBDII" connect fails with 306.
    static void SetJ1939EngineMaker(J1939EngineMaker maker);
    static void SetObdEngineMaker(ObdEngineMaker maker);

    // --- Read by the threads, the engines and the tests -----------------------

    // The slot of a protocol (null for one without a slot index).
    ProtocolSlot* Slot(int32_t protocol);
    bool IsSlotPaused(int32_t protocol);
    // The J1939 engine of a J1939 or CAN protocol's channel, or null.
    IJ1939Engine* J1939Engine(int32_t protocol);
    CPhysicalDevice* Link() const { return m_pPhysicalDevice; }
    CDeviceTxQ* TxQ() const { return m_pTxQ; }
    CDeviceRxQ* RxQ() const { return m_pRxQ; }
    short DeviceId() const { return m_nDeviceId; }
    const wchar_t* DeviceType() const { return m_szDeviceType; }
    short LastError() const { return m_nLastError.load(std::memory_order_relaxed); }
    int Liveness() const { return m_nLiveness.load(std::memory_order_relaxed); }
    // The J1939 transport mode of a J1939 or CAN protocol's channel (1 for
    // any other protocol).
    int J1939TpMode(int32_t protocol) const;
    // The number of clients attached to a protocol's slot.
    int ClientCount(int32_t protocol);

    // --- Receive dispatcher's entry points (device_rx_dispatcher.cpp) -------

    // A frame arrived: liveness back to 5.
    void NoteFrameReceived() { m_nLiveness.store(kFrameLiveness, std::memory_order_relaxed); }
    void SetLastError(short code) { m_nLastError.store(code, std::memory_order_relaxed); }
    // A hardware status report (the 24 bytes at frame offset 4): stored under
    // the device lock, then clients are told outside it.
    void ApplyStatusReport(const uint8_t* report);
    // A pause (0xFF) or resume (0x00) report for a protocol; other values
    // only copy the slot's flag to the J1939 twin.
    void ApplyPauseReport(int32_t protocol, int value);

    // --- Members ---------------------------------------------------------------

    ProtocolSlot m_Slot[kSlotCount];
    // The RP1210 device ID the device was created for. Constant.
    const short m_nDeviceId;
    // The protocol-information number of the INI look-up; always -1.
    const short m_nProtocolInfo;
    // 100 at creation, 5 on every received frame, 1 less per time-out check.
    // Written only on the receive dispatcher's thread (and before it starts).
    std::atomic<int> m_nLiveness;
    // Made by Init, deleted by the destructor; constant in between.
    CDeviceTxQ* m_pTxQ;
    CDeviceRxQ* m_pRxQ;
    // Made at the first J1939 connect of the channel (under the device lock),
    // kept until the device is destroyed; the threads read them without it.
    std::atomic<IJ1939Engine*> m_pJ1939[kJ1939Channels];
    // The OBD engine that uses this device as its vehicle link; written by
    // the OBD engine. Read under the device lock.
    std::atomic<IObdEngine*> m_pActiveOBD;
    // The OBD engine this device's "OBDII" clients hold their references on
    // (made here or found in another device). Changed under the device lock
    // and the OBD reference lock; used under the device lock.
    std::atomic<IObdEngine*> m_pOBD;
    // Per J1939 channel: the driver-packetizes flag of the first client of
    // the channel's J1939 slot (1 at creation). One value per channel, so
    // that a client of another channel neither changes it nor is refused by
    // it. Written under the device lock; the channel's J1939 engine reads it.
    std::atomic<int> m_nJ1939TpMode[kJ1939Channels];
    // Guarded by the device lock.
    Rp1210SystemStatus m_Status;
    // Last error reported to the clients: 142 at creation, 0 after a
    // successful Open and on data, completion and notification frames, 142
    // when the liveness runs out or the adapter reports offline.
    std::atomic<short> m_nLastError;
    // Copy of the device type text; set by CreateDevice before the threads
    // exist, freed at destruction.
    wchar_t* m_szDeviceType;
    // Device parameters; guarded by the device lock.
    wchar_t m_szDevParams[kDevParamsSize];
    // The adapter link, owned. Set by CreateDevice before the threads exist.
    CPhysicalDevice* m_pPhysicalDevice;
    // Set when a status report shows the adapter online again; the next
    // UpdateHwStatus restores the clients' adapter filters. Device lock.
    int m_bReconnected;
    // Held by a client for one whole "await a reply, send, wait" exchange
    // with the adapter: every reply reaches every client of the device, so
    // only one client at a time may be waiting for one. Taken with no
    // device or client lock held, never on the device's own threads.
    DCriticalSection m_ReplyExchangeLock;

private:
    // Counts a client in or out of m_Status (byte 1 and its group's count).
    void CountClient(CClient* client, int delta);
    // Copies the clients of every slot (or of one slot) with a reference
    // each; the caller holds the device lock.
    void SnapshotAll(ClientSnapshot& out);
    void SnapshotSlot(int slot, ClientSnapshot& out);
    short ConnectJ1939(CClient* client, int32_t protocol);
    short ConnectObd();
    void DisconnectObd();

    friend class CDeviceRxQ;
};

}  // namespace velko_rp1210
