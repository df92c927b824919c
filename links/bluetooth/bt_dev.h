// velko_bt::CBTDev: the Bluetooth link. One RFCOMM connection, reached
// through the Java Bluetooth bridge, carries the adapter messages as one byte
// stream each way. The receive thread "tRX_BT" (this object's DThread)
// splits the stream into standard and condensed messages, resynchronises
// after a bad header, hands every message up and takes the link offline and
// reconnects it when the adapter falls silent; the transmit thread "tTX_BT"
// (CBtTransmit) writes the messages the device posts, in batches.
//
// States: built -> online (Open: connected, identified, the adapter ready)
// -> offline and reconnecting (silence) -> online ... -> closed (Close) ->
// destroyed.
//
// Threads and locks:
// - The connection object is created by the reading thread: the opening
//   thread (Open, before the receive thread starts), the receive thread
//   (reconnection) or an explicit firmware update (while the receive thread
//   is paused). It is deleted only by VelkoBtClose, on the reading thread or
//   once the receive thread has ended (Close, the destructor). Writers (the
//   transmit thread, the caller's connects and raw commands, the receive
//   thread's AA 55) use it only under the transmit object's send lock.
//   Closing marks it closing and closes the Java socket under
//   m_connectionLock (a write blocked in Java then fails and returns), then
//   clears the pointer under the send lock and m_connectionLock and deletes
//   the object; Close and the destructor close the socket of whatever
//   connection is stored under m_connectionLock too, so no closer ever holds
//   a deleted one. Only the reading thread reads it.
// - The link takes the device's traffic (PutFrame, raw commands, batches)
//   only while it is online: connected, the adapter identified and ready,
//   and its connections asked for. An explicit firmware update takes it
//   offline under the send lock until the link has reconnected.
// - The slot table and the routing dictionary have their own leaf locks.
// - Flags shared between threads are atomics; the receive buffer, the
//   bytes read ahead, the resynchronisation state and the bus-load counting
//   are the reading thread's own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/physical_device.h"
#include "links/adapter_link.h"
#include "links/adapter_message.h"
#include "links/bluetooth/bt_receive_stream.h"
#include "links/bluetooth/bt_stream_format.h"
#include "links/bluetooth/bt_transmit.h"
#include "links/connection_table.h"
#include "portability/dcritical_section.h"
#include "portability/devent.h"
#include "portability/dthread.h"
#include "portability/win32_types.h"

namespace Brantor {
class BluetoothDevice;
}

namespace velko_bt {

using velko_rp1210::FrameCallback;
using velko_rp1210::FrameHdr;
using velko_rp1210::RP1210_PROTOCOL;

// Process-wide: the first adapter-ready wait and the first identification
// after a link is created (the latter runs the firmware check).
extern std::atomic<bool> g_bInitDeviceFirstInit;
extern std::atomic<bool> g_bVerifyDeviceFirstInit;

// The connection port comes first: the link base keeps a reference to it
// from its construction on.
class CBTDev : private velko_link::IConnectionPort,
               public velko_link::CAdapterLink,
               public DThread,
               private IBtTransmitOwner,
               private BtReceiveStream::IOwner {
public:
    static constexpr uint16_t kBatchSize = 4200;
    static constexpr uint8_t kMessagesPerBatch = 10;
    static constexpr uint32_t kSilenceLimitMs = 15000;
    static constexpr uint32_t kSilenceLimitConnectedMs = 2000;
    // How long Open and a reconnection wait for the adapter to be ready.
    static constexpr uint32_t kAdapterReadyWaitMs = 10000;
    // Pause between failed reconnection attempts.
    static constexpr uint32_t kReconnectPauseMs = 500;
    // Resend interval of AA 55 while seeking the adapter's marker.
    static constexpr uint32_t kResyncResendMs = 1000;

    CBTDev(short deviceId, const wchar_t* deviceParams, const wchar_t* protocolParams);
    ~CBTDev() override;

    short Open(FrameCallback callback, void* context) override;
    void Close() override;
    short PutFrame(FrameHdr* frame, unsigned int timeoutMs) override;
    short Cmd2(short kind, RP1210_PROTOCOL protocol, const void* data, short length, void* reply,
               short replyLength) override;
    int FirmwareUpdate() override;

    // The receive thread.
    void Run() override;

    // For tests and diagnostics.
    bool Online() const { return m_online.load(); }
    bool Refused() const { return m_refused.load(); }
    short ConnectionId() const { return m_connectionId; }
    bool AutoOffline() const { return m_autoOffline.load() != 0; }
    const EntryTable& SlotTable() const { return m_slots; }
    const EntryTable& RoutingDictionary() const { return m_dictionary; }
    uint32_t BatchWrites() const { return m_transmit->BatchWrites(); }

private:
    // IBtTransmitOwner
    bool Stopping() const override { return m_stop.load(); }
    bool TakesTraffic() const override { return m_online.load() && !m_stop.load(); }
    int SendBtData(int port, const uint8_t* data, int length) override;
    int Port() const override { return m_portState.load(); }

    // IConnectionPort
    int WriteConnectMessage(const uint8_t* message, size_t length) override;
    void PostDisconnectMessage(const uint8_t* message, size_t length) override;
    void OnConnectionActivated(uint8_t adapterProtocol) override;
    // While offline the reconnection asks for the active connections
    // itself; an activation then is refused at once.
    bool LinkOnline() const override { return m_online.load() && !m_stop.load(); }

    // Connection and identification (bt_connect.cpp).
    int VelkoBtOpen();
    int VelkoBtClose();
    // Closes the socket of the stored connection, if any, without deleting
    // it (Close and the destructor, before the receive thread has ended).
    void CloseConnectionSocket();
    int ReopenPort(int attempts, uint32_t waitMs);
    int OpenPort();
    // Bytes read ahead first, then the connection.
    int ReadPort(int port, uint8_t* buffer, int length, int timeoutMs);
    int VelkoBtRead(uint8_t* buffer, int length);
    // Reads the adapter's answer to a new connection (its identity, the
    // refusal or the adapter-ready message) until its end, keeping what
    // followed it for the next reads, and checks the identity. The bytes of
    // the answer are in buffer, terminated; the result is their count (9 for
    // the refusal) for an identity of the family or the refusal, else 0.
    int ReadDeviceID(int port, char* buffer, int length);
    // Puts bytes read from the connection back in front of the bytes read
    // ahead.
    void KeepReadAhead(const uint8_t* bytes, size_t count);
    int VerifyDeviceID(int* port);
    // 1 once the adapter is ready (the event set); 0 when the ready bytes did
    // not come within kAdapterReadyWaitMs or the link is stopping.
    int InitDevice();
    // Firmware (bt_firmware.cpp). The check of the first identification on
    // the identity text of count bytes: 1 unless an upload it starts fails.
    int VerifyFirmware(int* port, const char* identity, size_t count);
    // The check after an upload: 1 when the adapter reports the image's
    // version.
    int VerifyReflash(const char* identity, size_t count);
    // Reads the "BinLoad" keys "Auto" and "VerifyOnConnect" of the
    // diagnostic INI into texts of size characters (left as they are when
    // there is no diagnostic INI yet).
    void GetAutoReflashStatus(wchar_t* autoValue, wchar_t* verifyOnConnect, int size);
    // Uploads the image; 1 when it was accepted (and, inside the first
    // connect, the connection reopened), with the reflash-pending flag set.
    int UpdateDevice(int* port, const std::vector<uint8_t>& image, uint8_t mode);
    void SetAdapterVersionText(double version);
    // The disconnect (connect) message of every active connection row.
    int DisconnectAllProtocols();
    int ReconnectAllProtocols();
    void SendToActiveRows(bool connect);
    class UploadChannel;

    // BtReceiveStream::IOwner (bt_rx_thread.cpp)
    bool ConnectPending() const override { return m_control.ConnectPending(); }
    void OnMessage(uint8_t* message, size_t size) override;

    // Receive side (bt_rx_thread.cpp).
    void Offline();
    void SendResyncMarker();
    // Sleeps ms in short steps; false once the link is stopping.
    bool PauseUnlessStopping(uint32_t ms);
    bool AdapterReady() const;

    std::atomic<bool> m_stop;
    std::atomic<bool> m_updatePause;
    DEvent m_pauseEvent;
    std::atomic<bool> m_online;
    // How often the receive thread has taken the link offline.
    std::atomic<uint32_t> m_outages;
    std::atomic<bool> m_rxStarted;
    std::atomic<bool> m_refused;
    std::atomic<bool> m_reflashPending;
    std::atomic<bool> m_closed;
    const short m_deviceId;
    short m_connectionId;
    // Manual reset; closed once, by Close (or the destructor).
    HANDLE m_adapterReady;
    std::atomic<bool> m_adapterReadyClosed;
    std::atomic<int> m_portState;
    std::atomic<uint32_t> m_openTick;
    FrameCallback m_callback;  // set by Open before the receive thread starts
    void* m_context;
    std::atomic<int32_t> m_autoOffline;

    EntryTable m_slots;
    EntryTable m_dictionary;

    // The connection; see the header comment. m_connectionLock (a leaf but
    // for the Java call that closes a socket) guards the pointer against the
    // deletion of its object while a closer closes its socket; it is taken
    // under the send lock where the pointer changes.
    DCriticalSection m_connectionLock;
    std::atomic<Brantor::BluetoothDevice*> m_connection;
    std::atomic<bool> m_connectionClosing;
    // The family whose identity the adapter gave at the last identification
    // (0 before one): its firmware image is the one an explicit update
    // sends.
    std::atomic<int> m_identifiedFamily;
    // Bytes read from the connection and not used yet (what came after the
    // identity or the adapter-ready message); the reading thread's own,
    // emptied with each new connection.
    std::vector<uint8_t> m_readAhead;

    // Receive thread only.
    BtReceiveStream m_stream;
    uint32_t m_resyncDeadline;

    CBtTransmit* m_transmit;  // owned
};

}  // namespace velko_bt
