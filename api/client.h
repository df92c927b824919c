// CRp1210Client: the driver's RP1210 client, one per successful
// RP1210_ClientConnect, bound to one protocol on one device. It implements
// the client interface the device and the engines call (client_interface.h)
// and the operations the API core calls: connect and disconnect, send (with
// blocking and notified transmits), read, hardware status, commands and
// ioctls.
//
// Locks. The client lock (CLock of the base) guards the fields marked below;
// it is recursive. Lock order: connect lock (API core), client, device
// list, device; send lock, client, blocking list (the client lock is
// dropped before a blocking wait); client, receive queue; client,
// transmit scheduler. The client never calls into its device or a J1939
// engine while it holds its own lock except for the transmit queue's Send
// and Flush, which take only the scheduler's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "api/blocked_list.h"
#include "core/client_interface.h"
#include "api/client_rx_queue.h"
#include "core/device_records.h"
#include "portability/devent.h"
#include "portability/dlist.h"
#include "portability/ring_buffer.h"

namespace velko_rp1210 {

class CBroadcastEntry;
class CFilterRestore;

// The K-line mode of the process: 0 no K-line client, 1 ISO9141 mode, 2
// KWP2000 mode. Written by connects (under the API core's connect lock) and
// disconnects.
extern std::atomic<int32_t> s_kwpState;

class CRp1210Client : public CClient {
public:
    static constexpr uint32_t kDefaultQueueSize = 8192;
    static constexpr uint32_t kMaxBroadcasts = 32;
    static constexpr uint32_t kDefaultBlockingMs = 3000;
    static constexpr uint32_t kIso15765BlockingMs = 90000;

    // Set by the disallow-further-connections command, cleared when the
    // last client disconnects.
    static std::atomic<int32_t> m_bDisallowConnects;
    // 1 while a firmware update runs.
    static std::atomic<int32_t> m_bIsFirmwareUpdating;

    // The argument is always 0.
    explicit CRp1210Client(int unused = 0);
    ~CRp1210Client() override;

    // --- API core ----------------------------------------------------------

    // The client ID (0 to 127) or an error code; the seventh argument is not
    // consulted.
    short Connect(void* notifyHandle, short deviceId, char* protocol, long txSize, long rxSize,
                  short appPacketizes, unsigned long unused);
    // 0 for the call that disconnects the client; 148 for every other call,
    // also one that runs at the same time: only the call that got 0 waits
    // for the other holders.
    short Disconnect() override;
    short SendMessage(char* message, short length, short notify, short blocking);
    short ReadMessage(char* buffer, short size, short blocking);
    short GetHardwareStatus(char* buffer, short size, short blocking);
    short SendCommand(short command, char* data, short length, int internal) override;
    short Ioctl(unsigned long id, void* input, void* output);

    // --- Device and engines ------------------------------------------------

    short Notify(unsigned char handle, short status) override;
    void StartTimer(unsigned char handle) override;
    void PutMessage(BufferMsg* frame) override;
    void PutCommand(unsigned char* reply, short length) override;
    short HWStatusChange(short error) override;
    void RestoreDevFilters() override;
    void CheckTimer() override;
    bool IsEchoOn() override;
    void AppendEcho(const FrameHdr* header, const unsigned char* message, short length) override;
    short SetJ1939Address(unsigned char address, short state) override;

    // --- Shared with the send, command and filter code ---------------------

    // 0 or the length / format / address error of a message; may set the
    // BAM bit of a long J1939 broadcast in message.
    short ValidSendLength(char* message, short length);
    // Drops the client's queued transmits on the device and fails every
    // pending tracked transmit with 159.
    short FlushTX();
    // Raw adapter bytes, queued as a device command.
    short SendDeviceCommand(char* data, short length);
    // The speed text of the client's protocol: the speed override when set,
    // else the device link's; null when there is none. *error: 134 without
    // a device, 148 when the link has no text.
    const char* ProtocolSpeed(short* error);
    // The window-message hook; does nothing on this platform.
    void SendMsg(long, long, long) {}
    // The next stored adapter reply (at most size bytes of it): its length,
    // 0 when none came within ms, -148 for a disconnected client.
    short GetCommand(unsigned char* buffer, short size, unsigned long ms);
    // Replies are kept only while one is awaited.
    void SetReplyAwaited(int32_t on) { m_bReplyAwaited.store(on, std::memory_order_release); }

    CClientRxQ* RxQueue() const { return m_pRxQ; }
    // The transmit ring of ClientTxRecords, transmit-size bytes; only the
    // device's transmit queue writes and reads it.
    RING_ID TxRing() const override { return m_pTxRing.load(std::memory_order_acquire); }
    CBlockedList* BlockedList() const { return m_pBlockedList; }
    void* NotificationHandle() const { return m_hNotify; }
    uint8_t J1939Address() const { return m_nJ1939Address.load(std::memory_order_relaxed); }
    int16_t ClaimState() const { return m_nClaimState.load(std::memory_order_relaxed); }
    uint32_t Promiscuous() const { return m_bPromiscuous.load(std::memory_order_relaxed); }
    uint32_t FilterType() const { return m_nFilterType.load(std::memory_order_relaxed); }
    uint16_t BlockingTimeout() const { return m_nBlockingTimeout.load(std::memory_order_relaxed); }
    bool IsDisconnected() const { return m_bDisconnected.load(std::memory_order_acquire) != 0; }
    bool J1850Framing() const { return m_bJ1850Framing != 0; }
    bool J1850LittleEndian() const { return m_bJ1850LittleEndian != 0; }
    uint8_t Iso15765Channel() const { return m_nIso15765Channel; }
    uint32_t TransmitSize() const { return m_nTxSize; }
    uint32_t ReceiveSize() const { return m_nRxSize; }

    // Mode setters of the command handlers.
    void SetBlockingTimeout(uint16_t ms) { m_nBlockingTimeout.store(ms, std::memory_order_relaxed); }
    void SetPromiscuous(uint32_t on) { m_bPromiscuous.store(on, std::memory_order_relaxed); }
    void SetFilterType(uint32_t type) { m_nFilterType.store(type, std::memory_order_relaxed); }
    void SetFlowControlSet(int32_t on) { m_bFlowControlSet = on; }

protected:
    // Deletes the client on the releasing thread; the destructor tears it
    // down in order.
    void FinalRelease() override;

    // The blocking list, the receive queue and the transmit ring of the
    // stored sizes; false when one cannot be made.
    bool CreateQueues();
    // Connect-time flags.
    void SetJ1850Modes(bool framing, bool littleEndian)
    {
        m_bJ1850Framing = framing ? 1 : 0;
        m_bJ1850LittleEndian = littleEndian ? 1 : 0;
    }
    void SetQueueSizes(uint32_t tx, uint32_t rx)
    {
        m_nTxSize = tx;
        m_nRxSize = rx;
    }
    void SetNotificationHandle(void* handle) { m_hNotify = handle; }
    void SetClaim(uint8_t address, int16_t state)
    {
        m_nJ1939Address.store(address);
        m_nClaimState.store(state);
    }

private:
    // Device-ID remapping through the mapping INI: the new ID, or -1.
    short RemapDeviceID(short deviceId, const char* protocol);
    // Reads the device's description and data-length format from the
    // internal INI and looks the protocol up (connect step 7).
    int32_t ResolveProtocol(char* work, short deviceId);
    // The tidy-up of a failed connect: the slot and anything made.
    void AbandonConnect();
    // The start-up commands of a connected client.
    void SendStartUpCommands(short appPacketizes);
    // Ends the periodic broadcasts and joins their threads.
    void DestroyBroadcastList();
    // Ends and joins the filter-restore thread.
    void DestroyFilterRestore();
    // The transmit ring of transmit-size bytes; false when it cannot be made.
    bool CreateTxRing();
    void DeleteTxRing();

    // The message as the adapter expects it (J1850 framing, KWP2000 length
    // header, J1850 byte order) in the driver's own buffer.
    short QueueMessage(const char* message, short length, unsigned char handle);
    // The bytes that framing adds to a message of this client.
    int FramingBytes() const;

    // The API core's notification handle; written at connect under the
    // client lock, then only read.
    void* m_hNotify;

    // Set once Disconnect has run; read without the lock.
    std::atomic<int32_t> m_bDisconnected;
    // 1 while Disconnect runs; the first Disconnect claims it.
    std::atomic<uint8_t> m_bDisconnecting;
    // The last nonzero HWStatusChange code, reported once by the next send
    // or read. Client lock.
    int16_t m_nPendingHwError;
    // Sizes of the transmit ring and the receive queue. Written at connect.
    uint32_t m_nTxSize;
    uint32_t m_nRxSize;
    // The status last handed out by GetHardwareStatus. Client lock.
    Rp1210SystemStatus m_LastHwStatus;
    // OBDII: 1 to receive every OBD frame. Command handlers.
    std::atomic<uint32_t> m_bPromiscuous;

    // J1939 address state: written by SetJ1939Address and the protect
    // command under the client lock, read by the send path under it and by
    // the receive queue without it.
    std::atomic<uint8_t> m_nJ1939Address;
    std::atomic<int16_t> m_nClaimState;
    uint8_t m_nProtectMode;  // 255 none outstanding; client lock
    DEvent m_ClaimEvent;     // manual reset

    // Made at connect, deleted by the destructor; the pointers are not
    // changed in between.
    CClientRxQ* m_pRxQ;
    CBlockedList* m_pBlockedList;
    std::atomic<RingBuf*> m_pTxRing;  // owned; cleared before it is deleted

    // Milliseconds; 0 means the default.
    std::atomic<uint16_t> m_nBlockingTimeout;
    // Adapter filters to restore (filter commands), flow controls.
    DList m_SavedDevFilters;
    int32_t m_bFlowControlSet;
    uint8_t m_nIso15765Channel;  // 0 to 3 for 18, 19, 20, 28; 255 otherwise
    DList m_SavedFlowControls;
    uint32_t m_bJ1850Raw;
    std::atomic<uint32_t> m_nFilterType;  // XORed into every filter result

    // Periodic broadcasts (command handlers, caller's thread).
    CBroadcastEntry* m_pBroadcasts[kMaxBroadcasts];
    uint8_t m_nBroadcastCount;

    // Connect flags; written at connect, then only read.
    int32_t m_bJ1850Framing;
    uint8_t m_bJ1850LittleEndian;
    short m_nAppDeviceId;        // the device ID as the application gave it

    // Baud text of the last baud command; empty: ask the device. Client lock.
    char m_szSpeedOverride[17];
    CFilterRestore* m_pFilterRestore;

    // Adapter replies (ioctls): at most kReplyStoreSize bytes of replies,
    // each counted with its 2-byte length as in a reply ring. Client lock.
    static constexpr size_t kReplyStoreSize = 8192;
    std::deque<std::vector<uint8_t>> m_Replies;
    size_t m_nReplyBytes;
    DEvent m_ReplyEvent;         // automatic reset
    std::atomic<int32_t> m_bReplyAwaited;
    uint32_t m_bJ1939PassAllSent;
};

}  // namespace velko_rp1210
