// velko_rp1210::J1939DLL: the J1939 engine of one J1939 channel of a
// device, thread "tJ1939_DLL".
//
// It claims and defends J1939 addresses for the channel's clients
// (j1939_address_claim.cpp), turns the 29-bit CAN frames received on the
// channel's CAN twin into RP1210 J1939 messages (j1939_dll.cpp), and runs the
// J1939 transport protocol (j1939_transport.cpp): BAM transfers out, BAM
// transfers in, and the receiving side of RTS/CTS transfers to an address a
// client has claimed. Its frames go to the channel's transport queue of the
// device's transmit thread; the messages it delivers go to the device's
// receive ring.
//
// Threads. ProtectAddress runs on a client's thread, PutCanMsg on the
// device's receive thread (which holds the device lock), PutMsg on the
// device's transmit thread, the timers and every call into a client on the
// engine's own thread.
//
// Locks (each a leaf towards the others, taken in this order when nested):
// the claim-call lock (the start of a claim against the calls that report
// earlier ones), the receive-list guard, then the engine lock (CLock: the
// claim slots), then the transmit lock (the transmit lists), then the
// free-list lock and the client-call lock. Frames are put into the transport
// queue under them without waiting; the device's receive ring and transport
// queue take only their own locks. No engine lock but the claim-call lock is
// held while a client is called: claim results, adapter commands and
// transmit failures are queued under the locks and made by the engine's
// thread afterwards, in order, so that the engine never takes a client's
// lock under its own or under the device lock the receive thread holds.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/device_records.h"
#include "core/engine_interfaces.h"
#include "j1939/j1939_frames.h"
#include "portability/dcritical_section.h"
#include "portability/devent.h"
#include "portability/dlist.h"
#include "portability/dthread.h"
#include "portability/lock.h"

namespace velko_rp1210 {

class CDevice;

// One transfer of the transport protocol, in a transmit or a receive list.
struct J1939_Msg : public DListItem {
    static constexpr size_t kMaxData = 1785;

    // The timer: run out when now - start >= timeout.
    uint32_t deadline;
    uint32_t start;
    int32_t timeout;
    uint16_t size;           // data bytes, 9 to 1785
    uint8_t packets;         // (size + 6) / 7
    uint8_t nextSequence;    // the next data packet to send
    uint8_t received;        // data packets received (or echoed) in order
    uint8_t lastCtsPacket;   // receive: the sequence number of the last clear-to-send
    uint8_t ctsRepeated;     // receive: a clear-to-send was repeated for a gap
    uint8_t packetsPerCts;   // receive: RTS byte 4 (255: no limit)
    uint8_t announced;       // transmit: the adapter has echoed the announcement
    // The message as a J1939 device frame (j1939_frames.h).
    uint8_t message[j1939::kMsgData + kMaxData];

    uint8_t Source() const { return message[j1939::kMsgSource]; }
    uint8_t Destination() const { return message[j1939::kMsgDestination]; }
    uint32_t Pgn() const { return j1939::ReadPgn(message + j1939::kMsgPgn); }
    bool IsBam() const { return (message[j1939::kMsgHow] & j1939::kHowBam) != 0; }
    uint8_t Priority() const { return static_cast<uint8_t>(message[j1939::kMsgHow] & 0x07); }
    void Clear();
};

class J1939DLL : public DThread, public CLock, public IJ1939Engine {
public:
    static constexpr int kClaimSlots = 128;
    static constexpr int kInitialBuffers = 8;

    // Claim slot states.
    enum ClaimState : uint8_t {
        kStateNone = 0,
        kStateClaiming = 1,
        kStateClaimed = 3,
        kStateDefended = 4,  // our claim was sent again after a contest it won
        kStateLost = 5,
    };

    // Timers, milliseconds.
    static constexpr int32_t kClaimTimeMs = 250;
    static constexpr int32_t kBamPacketGapMs = 50;
    // A BAM packet goes this many ticks after the adapter's echo of the frame
    // before it: whole-millisecond ticks make 50 of them as little as 49 ms.
    static constexpr int32_t kBamPacketTicks = kBamPacketGapMs + 1;
    static constexpr int32_t kTransmitHoldMs = 3000;
    static constexpr int32_t kBamReceiveMs = 750;
    static constexpr int32_t kCtsWaitMs = 1250;
    static constexpr int32_t kPacketWaitMs = 750;
    static constexpr int32_t kCtsHoldWaitMs = 550;
    // A release waits at most this long for the client's transmit ring to
    // drain.
    static constexpr int32_t kReleaseDrainMs = 3000;

    // The engine of the channel whose CAN protocol is `can` and J1939
    // protocol `j1939`; its thread is not started, its stop flag set.
    J1939DLL(CDevice& device, RP1210_PROTOCOL can, RP1210_PROTOCOL j1939);
    ~J1939DLL() override;

    J1939DLL(const J1939DLL&) = delete;
    J1939DLL& operator=(const J1939DLL&) = delete;

    // The transport queue of a J1939 protocol.
    static int MsgQIndex(int32_t j1939) { return J1939TransportQueueIndex(j1939); }

    // --- IJ1939Engine ----------------------------------------------------------

    // 8 buffers, empty claim slots, stop flag cleared, thread started; 0.
    short Init() override;
    // Sets the stop flag under every lock of the engine, collects the thread,
    // frees every buffer and clears the claim slots. The entry points return
    // at once from then on.
    void Kill() override;
    short PutCanMsg(BufferMsg* frame) override;
    short PutMsg(BufferMsg* frame) override;
    // Claims (0 to 253) or releases (254, 255) the address of a client:
    // 0, or 129 for a client ID outside 0 to 127. A release waits at most
    // 3000 ms, without an engine lock, until the adapter command has reached
    // the adapter. Called without the client's lock.
    short ProtectAddress(short clientId, unsigned char address, unsigned char* name, short code) override;
    // Whether a transfer of that client's transmit is queued or under way.
    bool HoldsTransfer(unsigned char clientId, unsigned char handle) override;

    // 1 when some slot holds `address` in state 3.
    int ClaimedAddress(unsigned char address) const;

    void Run() override;

    // For tests: the state and address of a claim slot.
    uint8_t SlotState(int clientId);
    uint8_t SlotAddress(int clientId);
    // For tests: the number of transfers in the lists.
    int ReceiveTransfers();
    int TransmitTransfers();

private:
    struct ClaimSlot {
        uint8_t state;
        uint8_t address;
        uint8_t name[8];
        uint32_t deadline;
        uint32_t start;
        int32_t timeout;
    };

    // A call into a client, queued under the engine's locks and made by the
    // engine's thread.
    struct ClientCall {
        enum Kind : uint8_t { kSetAddress, kAddressCommand, kNotify };
        uint8_t kind;
        uint8_t clientId;
        uint8_t address;  // kSetAddress, kAddressCommand
        uint8_t value;    // kAddressCommand: 1 claimed, 0 released; kNotify: the handle
        int16_t state;    // kSetAddress: the state; kNotify: the status
        uint32_t generation;  // the client's claim generation when queued (kSetAddress, kAddressCommand)
        uint32_t sequence;
    };
    static constexpr int kClientCallRing = 1024;

    // --- Address claim (j1939_address_claim.cpp) ------------------------------
    // The engine lock is held by the callers of the *Locked functions.
    void SendAddressClaim(int slot, uint8_t address, const uint8_t* name, int32_t waitMs);
    bool HandleAddressClaim(const j1939::RxCanFrame& frame);
    bool HandleRequest(const j1939::RxCanFrame& frame);
    void CheckClaimTimeouts();
    void LoseSlotLocked(int slot, uint8_t address);
    // Whether a slot other than `slot` holds `address` (claimed or defended).
    bool HeldByAnotherSlotLocked(int slot, uint8_t address) const;
    void UpdateClaimedLocked();
    short ReleaseAddress(int slot, short code);

    // --- Transport protocol (j1939_transport.cpp) -----------------------------
    // 0: consumed; -1: delivered as an ordinary message.
    short ProcessCM(const j1939::RxCanFrame& frame);
    short ProcessDT(const j1939::RxCanFrame& frame);
    short ProcessEchoedData(const j1939::RxCanFrame& frame);
    // The adapter's echo of a BAM announcement the engine sent.
    void NoteAnnouncementEcho(const j1939::RxCanFrame& frame);
    // Whether the adapter has yet to echo the frame a transmit transfer
    // sent last.
    static bool AwaitingEcho(const J1939_Msg* transfer);
    void OpenReceive(const j1939::RxCanFrame& frame, bool bam, uint16_t size, uint8_t packets);
    void SendClearToSend(J1939_Msg* transfer);
    void SendEndOfMessage(J1939_Msg* transfer);
    // One transmit pass of Run: queued transfers started, one data packet per
    // due transfer; the time to the next due transfer (at most 50 ms).
    int32_t TransmitPass();
    void ExpireReceives(uint32_t now);
    // Ends the transmit transfers of an address: no frame goes on the bus,
    // and each transfer's client transmit ends with `code`.
    void AbortSessions(uint8_t address, short code);
    // Queues the completion of a transfer's client transmit (tracked
    // transmits only).
    void NotifyTransmit(const J1939_Msg* transfer, short status);
    static J1939_Msg* FindTransfer(const DList& list, uint8_t source, uint8_t destination);
    J1939_Msg* FindReceive(uint8_t source, uint8_t destination);
    J1939_Msg* FindActive(uint8_t source, uint8_t destination);
    bool HasActive(uint8_t source, uint8_t destination);
    void WriteAnnouncement(J1939_Msg* transfer, uint8_t* out);
    // An engine frame of a transfer: its IDs and priority.
    void WriteTransferFrame(const J1939_Msg* transfer, uint8_t* out, uint8_t pf, uint8_t ps, uint8_t source,
                            const uint8_t* data);
    static void SetTimer(J1939_Msg* transfer, uint32_t now, int32_t ms);
    static bool TimerRunOut(const J1939_Msg* transfer, uint32_t now);

    // --- Buffers --------------------------------------------------------------
    J1939_Msg* GetFreeNode();
    void FreeNode(J1939_Msg* node);
    static void FreeList(DList& list);

    // --- Frames out, messages up, client calls ---------------------------------
    // Puts a 19-byte frame into the channel's transport queue, waiting at
    // most waitMs for room; false when it was not queued.
    bool SendFrame(const uint8_t* frame, int32_t waitMs);
    void Deliver(const uint8_t* message, size_t size);
    void PostTransmitStarted(const J1939_Msg* transfer);
    // Queues a call for the engine's thread; its sequence number.
    uint32_t QueueClientCall(ClientCall call);
    // Drops the queued claim calls of a client and starts its next claim
    // generation; queued calls of an older generation are not made.
    void StartClaimGeneration(int clientId);
    // Makes the queued client calls (engine thread).
    void MakeClientCalls();
    // Waits at most kReleaseDrainMs until the call `sequence` has been made
    // and the client's transmit ring is empty.
    void WaitForRelease(int clientId, uint32_t sequence);
    void Wake() { m_WakeEvent.Signal(); }
    bool Stopped() const { return m_bStop.load(std::memory_order_acquire) != 0; }

    CDevice& m_device;
    const RP1210_PROTOCOL m_nCanProtocol;
    const RP1210_PROTOCOL m_nJ1939Protocol;
    const int m_nQueue;

    // Guards m_Free.
    DCriticalSection m_FreeLock;
    // Guards m_Active and m_Queued, and the transfers in them.
    DCriticalSection m_TxLock;
    // The receive-list guard: guards m_Receive and its transfers. An
    // automatic-reset event, created signalled, used as a binary lock:
    // Wait takes it, Signal gives it back (the engine thread only tries it).
    DEvent m_RxGuard;
    // Signalled to wake Run early (an announcement, a clear-to-send, a
    // client call queued). Automatic reset, created signalled.
    DEvent m_WakeEvent;

    DList m_Free;     // J1939_Msg, spare buffers
    DList m_Receive;  // J1939_Msg, receive transfers
    DList m_Active;   // J1939_Msg, transmit transfers under way
    DList m_Queued;   // J1939_Msg, transmit transfers behind an active one of the same addresses

    // The claim slots, one per client ID. Engine lock.
    ClaimSlot m_Slots[kClaimSlots];
    // Bit a: some slot holds address a in state 3. Written under the engine
    // lock, read without it (ClaimedAddress).
    std::atomic<uint32_t> m_Claimed[8];
    // Per client ID, the claim generation; raised by every ProtectAddress.
    std::atomic<uint32_t> m_Generation[kClaimSlots];

    // The claim-call lock: held while a claim or release starts its
    // generation (and, for a claim, tells the client it has begun), and
    // while the engine's thread checks a queued call's generation and makes
    // it, so that no outcome of an earlier claim reaches a client once a new
    // one has begun. Taken before the engine lock, never under it, nor
    // under a client's lock.
    DCriticalSection m_ClaimCallLock;
    // The client calls. m_CallLock guards the ring and its indices; the
    // sequence number of the last call made is read without it.
    DCriticalSection m_CallLock;
    ClientCall m_Calls[kClientCallRing];
    uint32_t m_nCallHead;
    uint32_t m_nCallCount;
    uint32_t m_nCallSequence;
    std::atomic<uint32_t> m_nCallsMade;

    // 1 at construction and from Kill on, 0 after Init; set under every
    // lock of the engine.
    std::atomic<int> m_bStop;

    // The receive thread's conversion buffer.
    uint8_t m_RxMessage[j1939::kMsgData + 64];
};

// The engine maker the device uses (CDevice::SetJ1939EngineMaker).
IJ1939Engine* MakeJ1939Engine(CDevice& device, RP1210_PROTOCOL can, RP1210_PROTOCOL j1939);

}  // namespace velko_rp1210
