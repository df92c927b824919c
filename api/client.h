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
// transmit scheduler. The command locks come before the client lock and are
// taken with no other lock held: broadcast lock; filter command lock, then
// the device's reply-exchange lock (docs/locking.md). The client never calls into its device or a J1939
// engine while it holds its own lock except for the transmit queue's Send
// and Flush, which take only the scheduler's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "api/blocked_list.h"
#include "core/client_interface.h"
#include "api/client_rx_queue.h"
#include "core/device_records.h"
#include "portability/dcritical_section.h"
#include "portability/devent.h"
#include "portability/dlist.h"
#include "portability/ring_buffer.h"

namespace velko_rp1210 {

class CBroadcastEntry;
class CFilter;
class CFilterNode;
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
    // The longest raw command an adapter link takes.
    static constexpr int kMaxAdapterCommand = 4096;
    // Above this firmware version the adapter confirms ISO 15765 filters and
    // flow controls.
    static constexpr double kConfirmingFirmware = 0.012137;

    // Set by the disallow-further-connections command, cleared when the
    // last client disconnects.
    static std::atomic<int32_t> m_bDisallowConnects;
    // 1 while a firmware update runs.
    static std::atomic<int32_t> m_bIsFirmwareUpdating;
    // Held by an update while it counts the clients and raises the flag, and
    // by a connect while it looks at the flag with its table slot taken:
    // either the update counts the new client or the connect sees the flag.
    static std::mutex s_FirmwareGate;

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
    void ClaimStarted() override;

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
    bool ReplyAwaited() const { return m_bReplyAwaited.load(std::memory_order_acquire) != 0; }
    // Drops every stored reply (the start of an exchange).
    void DropReplies();
    // Waits up to ms for the adapter's reply to the ioctl or test `id`
    // (*length: the buffer's size on entry, the reply's length on success):
    // 0, the reply's error code, 144, 148 or 283. Clears the awaited flag.
    short GetIoctlResponse(unsigned char* buffer, short* length, unsigned long id, unsigned long ms);
    // Waits up to ms for the reply beginning with `command` (0x09, 0x22,
    // 'P', 'Q'): 0 with *length set, 144, 148 or 283. Clears the awaited flag.
    short GetCommandResponse(unsigned char* buffer, short* length, unsigned long command, unsigned long ms);
    // The number at the start of the adapter's firmware-version text; 0
    // without a device or link.
    double FirmwareVersion() const;
    // 1 when this client may not use adapter J1939 filters: another client
    // of its J1939 protocol told the adapter to pass all, or a client uses
    // the CAN twin of its protocol.
    int ConflictingDevFilter();
    // 1 once the client has told the adapter 'S' (pass all J1939 traffic).
    bool J1939PassAllSent() const { return m_bJ1939PassAllSent.load(std::memory_order_acquire) != 0; }
    bool FlowControlSet() const { return m_bFlowControlSet.load(std::memory_order_acquire) != 0; }
    uint8_t BroadcastCount();
    // The saved adapter commands (filters, flow controls), in list order.
    std::vector<std::vector<uint8_t>> SavedDevFilters();
    std::vector<std::vector<uint8_t>> SavedFlowControls();
    // The handles of the saved J1939 filters, in list order.
    std::vector<int32_t> SavedFilterHandles();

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
    // True from the start of Disconnect on (the disconnected flag is cleared
    // for a moment while the J1939 engine gives up the address).
    bool DisconnectBegun() const { return m_bDisconnecting.load(std::memory_order_acquire) != 0 || IsDisconnected(); }
    bool J1850Framing() const { return m_bJ1850Framing != 0; }
    bool J1850LittleEndian() const { return m_bJ1850LittleEndian != 0; }
    uint8_t Iso15765Channel() const { return m_nIso15765Channel; }
    uint32_t TransmitSize() const { return m_nTxSize; }
    uint32_t ReceiveSize() const { return m_nRxSize; }

    // Mode setters of the command handlers.
    void SetBlockingTimeout(uint16_t ms) { m_nBlockingTimeout.store(ms, std::memory_order_relaxed); }
    void SetPromiscuous(uint32_t on) { m_bPromiscuous.store(on, std::memory_order_relaxed); }
    void SetFilterType(uint32_t type) { m_nFilterType.store(type, std::memory_order_relaxed); }
    void SetFlowControlSet(int32_t on) { m_bFlowControlSet.store(on, std::memory_order_release); }

    // --- Command handlers (16-bit result codes) -----------------------------

    // Modes and state (client_modes.cpp).
    short Reset(char* data, short length);
    // keepQueues nonzero: the queues are not flushed.
    short SetRawMode(char* data, short length, int keepQueues);
    short SetPassthroughMode(char* data, short length);
    short SetEchoMode(char* data, short length);
    short SetReceiveMode(char* data, short length);
    short SetPromiscuousMode(char* data, short length);
    short SetBlockingTimeoutCommand(char* data, short length);
    short FlushTxRxBuffers(char* data, short length);
    short SetDisallowFurtherConnections(char* data, short length);
    short GetProtocolConnectSpeed(char* data, short length);
    short GetWirelessState(char* data, short length);
    short SetBaud(char* data, short length);
    short SetJ1939InterpacketDelay(char* data, short length);
    short SetHeartbeatCheckMode(char* data, short length);
    short GetProdTestResult(char* data, short length);
    short WaitProdTestResult(const char* command);
    short ProtectJ1939Address(char* data, short length);

    // Receive and adapter filters (client_filters.cpp).
    short SetFilterPass(char* data, short length);
    short SetFilterDiscard(char* data, short length);
    short SetFilterTypeCommand(char* data, short length);
    short SetJ1939Filter(char* data, short length);
    short SetCanFilter(char* data, short length);
    short SetJ1708Filter(char* data, short length);
    short SetJ1850Filter(char* data, short length);
    short SetISO15765Filter(char* data, short length);
    void RestoreJ1939Filters();
    void RestoreISO15765Filters();
    // One pass over the saved 'P' filters (the filter-restore thread).
    void RestoreSavedJ1939Filters();

    // ISO 15765 flow control (client_flow_control.cpp).
    short SetISO15765FlowControl(char* data, short length, int, unsigned int);
    short RP1210B_ISO15765FlowControl(char* data, short length, bool confirms);
    static int ValidFlowControls(const char* records, int count);
    short ClearISO15765FlowControl(char* data, short length);
    void Flush15765FlowFilters();

    // Periodic broadcasts (client_broadcast.cpp).
    short SetBroadcast(char* record, short length);

    // Client ioctls (client_ioctl.cpp).
    short GetConfig(void* input);
    short SetConfig(void* input);
    short FiveBaudInit(void* input, void* output);
    short FastInit(void* input, void* output);
    short ISO9141KLineOnly(void* input);
    short GetBusStats(void* input);
    short ClearBusStats(void* input);
    short AutoID(void* input, void* output);
    short FirmwareUpdate();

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
    // The broadcast sub-commands; the broadcast lock is held.
    short AddBroadcastEntry(unsigned char* record, short length);
    short ViewBroadcastEntry(unsigned char* record, short length);
    short DestroyBroadcastListLocked(unsigned char* record, short length);
    short RemoveBroadcastEntry(unsigned char* record, short length);
    // Adds the records' filters that the receive queue does not hold yet to
    // *chain; false (chain deleted) when a record is refused.
    template <typename Filter>
    bool BuildFilterChain(const unsigned char* records, int count, CFilter** chain);
    // Sends a prepared 'P' filter up to three times; the node joins the saved
    // filters once the adapter gives it a handle, else it is deleted.
    short SendJ1939DevFilter(CFilterNode* node);
    // Sends an ISO 15765 filter or flow-control command and, when the
    // adapter confirms such commands, awaits the 2-byte reply code 00.
    short SendConfirmedCommand(const std::vector<uint8_t>& command, bool confirms);
    // Sends one command per run of whole records that fits 255 bytes: the
    // code, the channel, then the records (each saved command without its
    // first two bytes); the first error, 0 when all were sent.
    short SendRecordCommands(uint8_t code, const std::vector<std::vector<uint8_t>>& saved, size_t recordSize);
    short SendFlowControlCommand(std::vector<uint8_t> command);
    // Ends and joins the filter-restore thread.
    void DestroyFilterRestore();
    // The transmit ring of transmit-size bytes; false when it cannot be made.
    bool CreateTxRing();
    void DeleteTxRing();

    // The message as the adapter expects it (J1850 framing, KWP2000 length
    // header, J1850 byte order) in the driver's own buffer.
    short QueueMessage(const char* message, short length, unsigned char handle);
    // Whether the channel's J1939 engine still holds the broadcast transfer
    // of the client's transmit `handle` (queued or under way).
    bool EngineHoldsTransfer(unsigned char handle);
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
    // The protect mode of a claim asked for and not yet begun in the engine
    // (255 none); client lock. The engine's start of the claim makes it the
    // protect mode again, whatever an outcome of an earlier claim did to it.
    uint8_t m_nClaimMode;
    DEvent m_ClaimEvent;     // manual reset

    // Made at connect, deleted by the destructor; the pointers are not
    // changed in between.
    CClientRxQ* m_pRxQ;
    CBlockedList* m_pBlockedList;
    std::atomic<RingBuf*> m_pTxRing;  // owned; cleared before it is deleted

    // Milliseconds; 0 means the default.
    std::atomic<uint16_t> m_nBlockingTimeout;
    // Adapter filters to restore ('P' or 0x09 commands) and the flow
    // controls (0x22 commands), lists of CFilterNode. The lists are changed
    // and walked under the client lock; a command that changes them runs
    // under the filter command lock, which the filter-restore thread holds
    // for its whole pass, so no command changes them while a restore walks.
    DList m_SavedDevFilters;
    std::atomic<int32_t> m_bFlowControlSet;  // read by the send path
    uint8_t m_nIso15765Channel;  // 0 to 3 for 18, 19, 20, 28; 255 otherwise
    DList m_SavedFlowControls;
    DCriticalSection m_FilterCommandLock;
    uint32_t m_bJ1850Raw;
    std::atomic<uint32_t> m_nFilterType;  // XORed into every filter result

    // Periodic broadcasts. The broadcast lock guards the slots and the
    // count; an entry's thread never takes it.
    DCriticalSection m_BroadcastLock;
    CBroadcastEntry* m_pBroadcasts[kMaxBroadcasts];
    uint8_t m_nBroadcastCount;

    // Connect flags; written at connect, then only read.
    int32_t m_bJ1850Framing;
    uint8_t m_bJ1850LittleEndian;
    short m_nAppDeviceId;        // the device ID as the application gave it

    // Baud text of the last baud command; empty: ask the device. Client lock.
    char m_szSpeedOverride[17];
    // The latest filter-restore thread; it collects the one before it
    // itself, so the device's receive thread that starts a restore never
    // waits for one. Restore lock.
    DCriticalSection m_RestoreLock;
    CFilterRestore* m_pFilterRestore;

    // Adapter replies (ioctls): at most kReplyStoreSize bytes of replies,
    // each counted with its 2-byte length as in a reply ring. Client lock.
    static constexpr size_t kReplyStoreSize = 8192;
    std::deque<std::vector<uint8_t>> m_Replies;
    size_t m_nReplyBytes;
    DEvent m_ReplyEvent;         // automatic reset
    std::atomic<int32_t> m_bReplyAwaited;
    // Read by other clients of the device (ConflictingDevFilter).
    std::atomic<uint32_t> m_bJ1939PassAllSent;
};

}  // namespace velko_rp1210
