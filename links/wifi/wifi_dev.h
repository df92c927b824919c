// velko_wifi::CWIFIDev: the WiFi link. One TCP connection to port 1717 of
// the adapter carries a command channel (reset, identify) and the adapter
// messages in packets. The receive thread "tWIFI_DEV" (this object's
// DThread) reads packets, hands every message up, answers the adapter's
// status messages with heartbeats, resynchronises after framing errors and
// reconnects after the connection is lost; the transmit thread "tTX_WIFI"
// (CTransmit) packs the messages the device posts into packets.
//
// States: built -> online (Open, or a reconnection) -> offline and
// reconnecting (the connection was lost or went silent) -> online ... ->
// closed (Close) -> destroyed.
//
// Threads and locks:
// - The descriptors are written under m_fdLock, which is held only for a
//   moment (never around a wait). Only the receive thread (and Open before
//   the threads start, and the destructor after they ended) opens and
//   closes them; whoever closes first shuts the connection down under
//   m_fdLock and then takes m_sendLock, so no send is under way on a
//   descriptor that is closed (and perhaps reused).
// - m_sendLock is held around every send of a whole packet on the socket.
//   CTransmit's transmit lock is taken before it by every packet write.
// - Only the receive thread reads the socket once the threads run.
// - Flags shared between threads are atomics.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/physical_device.h"
#include "links/adapter_link.h"
#include "links/adapter_message.h"
#include "links/connection_table.h"
#include "links/wifi/wifi_tx_thread.h"
#include "portability/dcritical_section.h"
#include "portability/devent.h"
#include "portability/dthread.h"

namespace velko_wifi {

using velko_rp1210::FrameCallback;
using velko_rp1210::FrameHdr;
using velko_rp1210::RP1210_PROTOCOL;

// The connection port comes first: the link base keeps a reference to it
// from its construction on.
class CWIFIDev : private velko_link::IConnectionPort,
                 public velko_link::CAdapterLink,
                 public DThread,
                 private ITransmitOwner {
public:
    static constexpr size_t kReceiveBufferSize = 32768;
    static constexpr size_t kIdentityBufferSize = 256;
    static constexpr size_t kAddressTextSize = 64 + 1;  // 64 characters and the terminator
    static constexpr size_t kPairKitDirSize = 4096;
    static constexpr uint16_t kBatchSize = 4200;
    static constexpr uint8_t kMessagesPerPacket = 20;

    CWIFIDev(short deviceId, const wchar_t* deviceParams, const wchar_t* protocolParams);
    ~CWIFIDev() override;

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
    short LastError() const { return m_lastError.load(); }
    short ConnectionId() const { return m_connectionId; }
    const char* AddressText() const { return m_szAddress; }

private:
    // ITransmitOwner
    bool Stopping() const override { return m_stop.load(); }
    bool IsOnline() const override { return m_online.load(); }
    DEvent& OnlineEvent() override { return m_onlineEvent; }
    int DataSocket() const override { return m_nSocket.load(); }
    size_t SendPacket(int fd, const uint8_t* data, size_t length, uint32_t timeoutMs) override;

    // IConnectionPort
    int WriteConnectMessage(const uint8_t* message, size_t length) override;
    void PostDisconnectMessage(const uint8_t* message, size_t length) override;
    bool LinkOnline() const override;

    // Connection (wifi_dev_socket.cpp).
    bool OpenSocket(std::atomic<int>& fd);
    bool SetSocketOptions(int fd);
    bool SockSend(int fd, size_t length, const uint8_t* data, size_t& sent, int32_t timeoutMs);
    bool SocketRecv(int fd, uint8_t* buffer, size_t size, size_t& got, int32_t timeoutMs);
    int read_client_msg(int fd, uint8_t* buffer, size_t room, uint8_t first, uint8_t second, size_t& got,
                        int32_t timeoutMs);
    bool ReadExactly(int fd, uint8_t* buffer, size_t count, int32_t timeoutMs);
    bool ReSynchRx(int fd, uint8_t* buffer, size_t& got);
    // Shuts the connection down (any thread; wakes every wait on it).
    void ShutdownSockets();
    void CloseOpenSockets();
    bool ReadAddress();

    // Command channel (wifi_dev.cpp).
    bool SendCommand(uint8_t command);
    bool ResetUSB();
    short VerifyDeviceID();
    bool ReconnectDevice();

    // Receive side (wifi_rx_thread.cpp).
    void ProcessMessage(size_t bodyLength);
    void Offline();
    void SendHBToAdapter();
    void HandUpLinkNotification();
    // Waits ms on the stop event; false when the link is stopping.
    bool PauseUnlessStopping(uint32_t ms);

    void SetLastError(int error) { m_lastError.store(static_cast<short>(error)); }
    // Frames and raw commands are taken only while the link is online and
    // not closed.
    bool OnlineAndOpen() const { return m_online.load() && !m_stop.load(); }
    size_t WritePacketOfMessage(const uint8_t* message, size_t length);

    // Set while the link is online: the transmit thread waits on it while
    // offline. Reset by Offline before the connection closes.
    DEvent m_onlineEvent;
    std::atomic<bool> m_rxStarted;
    // Guards the two descriptors' values and their closing (see above).
    std::mutex m_fdLock;
    std::atomic<int> m_nSocket;
    std::atomic<int> m_nUSBCommandSocket;
    DEvent m_stopEvent;
    // Held around every send of a whole packet.
    DCriticalSection m_sendLock;
    // The address connected to; written by OpenSocket (Open, then the
    // receive thread only).
    char m_szAddress[kAddressTextSize];
    uint8_t* m_rxBuffer;  // receive thread only
    std::atomic<uint32_t> m_openTick;
    const short m_deviceId;
    std::atomic<short> m_lastError;
    FrameCallback m_callback;  // set by Open before the threads start
    void* m_context;
    std::atomic<bool> m_stop;
    std::atomic<bool> m_online;
    std::atomic<bool> m_closed;
    short m_connectionId;
    std::atomic<int32_t> m_heartbeatCheck;
    // The pairing-tool directory copied at construction.
    wchar_t m_pairKitDir[kPairKitDirSize];

    // Receive thread only.
    uint32_t m_lastPacketTick;

    CTransmit* m_transmit;  // owned
};

}  // namespace velko_wifi
