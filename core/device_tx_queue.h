// velko_rp1210::CDeviceTxQ: the transmit thread of a device, "tTX_RP1210".
//
// Clients hand it messages and adapter commands (Send), kept as records in
// the client's transmit ring plus one token per record in the token queue of
// the client's protocol slot; the J1939 engines hand it ready CAN frames
// through four transport queues. Each pass of the thread serves one item,
// picked in this order: a transport frame (the four queues in turn), a held
// transfer whose conflict has ended (tx_confirmation.cpp), then the first
// client token from protocol slot 0 upward. Messages are converted to the
// adapter's form (TxProcessProtocol, tx_conversion.h), long J1939 and
// ISO 15765 transfers are held while a transfer of the same key is still
// under way, and frames go to the link's PutFrame. The start and the failure
// of a client's transmit are reported through the receive dispatcher.
//
// Locking: the scheduler lock (CLock) guards the transport queues' handles,
// the token-queue reads of Run, the client rings' reads and Send's and
// Flush's writes, the flush generations, and the held and confirmation
// lists. It is taken with a client's lock held (Send, Flush) and with the
// device lock held (the receive dispatcher's confirmation checks); Run never
// takes a client's lock or the device lock while holding it, and never holds
// it while it converts, writes to the link or waits.
#pragma once

#include <atomic>
#include <cstdint>

#include "rp1210/protocol_numbers.h"
#include "core/device_records.h"
#include "core/tx_confirmation.h"
#include "portability/devent.h"
#include "portability/dlist.h"
#include "portability/dsemaphore.h"
#include "portability/dthread.h"
#include "portability/lock.h"
#include "portability/msgq.h"

namespace velko_rp1210 {

class CClient;
class CDevice;

class CDeviceTxQ : public DThread, public CLock {
public:
    static constexpr int kTransportQueues = 4;
    static constexpr int kTransportQueueFrames = 255;
    static constexpr int kTransportFrameSize = 19;
    // J1939MsgQFull: a transport queue holding more than this many frames.
    static constexpr int kTransportQueueHigh = 244;
    // Send refuses a token once the slot's queue holds this many.
    static constexpr int kTokenQueueLimit = 1022;
    // Token slots every queue keeps free for the end-of-flush token, so that
    // Flush never waits for room.
    static constexpr int kTokenQueueReserve = 2;
    // The result of Send for a message or command that can never be queued.
    static constexpr short kErrMessageTooLong = 141;

    explicit CDeviceTxQ(CDevice& device);
    // Deletes any transport queue left and every held transmit and
    // confirmation.
    ~CDeviceTxQ() override;

    CDeviceTxQ(const CDeviceTxQ&) = delete;
    CDeviceTxQ& operator=(const CDeviceTxQ&) = delete;

    // Makes the four transport queues (when the first is missing), clears
    // the stop flag and starts the thread; 0.
    short Init();

    // Queues a client's message or device command: 0, 129 (no transmit
    // ring), 136 (no slot or token queue), 141 (negative length, or a record
    // larger than the scheduler's frame buffer) or 137 (ring or token queue
    // full). Nothing is written on a refusal. Called with the client's lock
    // held.
    short Send(CClient* client, RP1210_COMMAND kind, unsigned char handle, const void* data, short length);
    // Drops the client's queued transmits: they are answered with 159 (and
    // device commands dropped) when their tokens come up. 0 or 136. Called
    // with the client's lock held; never waits.
    short Flush(CClient* client);
    // A client takes its client ID on this device (before its first Send):
    // tokens queued under that ID by a client that held it before belong to
    // another client object, and are neither served nor answered.
    void Attach(CClient* client);
    // Whether a transmit token (or a record made from one) belongs to the
    // client object that now holds its client ID: queued since that client
    // attached. Takes the scheduler lock.
    bool TokenOfCurrentClient(const MsgInfo& token);

    // A 19-byte frame of a J1939 engine into transport queue index, waiting
    // at most timeoutMs while the queue is full (-1: without limit, 0: not
    // at all); 0, or -1 for a full queue, a bad index or no queue. The
    // engine's receive-thread callers never wait: the transmit thread that
    // empties the queue may itself wait for the receive thread (a paused
    // channel resumes only through it).
    int SendJ1939Msg(BufferMsg* frame, int index, int32_t timeoutMs = -1);
    // The transport queue holds more than 244 frames.
    bool J1939MsgQFull(int index);

    // Converts a message frame of `length` record bytes in place; the number
    // of bytes to write to the link (0: nothing to write). *toEngine tells
    // whether the frame went to the channel's J1939 engine as a broadcast
    // transfer (BAM), which the engine then completes: when the adapter has
    // put its last packet on the bus, or with the reason it ended the
    // transfer.
    short TxProcessProtocol(CClient* client, FrameHdr* frame, short length, bool* toEngine);

    void Run() override;
    // Sets the stop flag, wakes and collects the thread, deletes the
    // transport queues.
    void Kill() override;

    // Wakes the thread (a producer queued something, or a pause changed).
    void Wake() { m_WakeEvent.Signal(); }

    // --- Confirmations and held transmits (tx_confirmation.cpp) -------------

    // True when the transmit is held back (a copy is kept). A restored
    // transmit (one taken out of the held list) skips the held list and,
    // when it is held again, goes back to the front of the list.
    bool Check15765TxConflict(MsgInfo* token, BufferMsg* frame, int length, int restored);
    bool Check1939TxConflict(MsgInfo* token, BufferMsg* frame, int length, int restored);
    // The adapter reported a transfer complete.
    void Check15765Confirm(unsigned char protocol, const unsigned char* identifier);
    void Check1939Confirm(unsigned char protocol, unsigned char source, unsigned char destination);
    // After a completion: the held transmit to serve next (its length), or 0.
    short Check15765TxPending(MsgInfo* token, char* frame);
    short Check1939TxPending(MsgInfo* token, char* frame);
    // Wakes and deletes every confirmation, deletes every held transmit.
    void FlushLists();

    // For tests: sizes of the lists (under the scheduler lock).
    int ConfirmationCount();
    int HeldCount();

private:
    // The outcome of one pass's search for work.
    struct PassItem {
        MsgInfo token;
        // > 0: a held transmit taken out of a list, already converted, of
        // this many bytes.
        int restoredLength;
        bool isoRestored;
        bool j1939Restored;
        // A transport frame: the bytes taken from its queue.
        int transportBytes;
    };

    bool TakeTransportFrame(PassItem& item);
    // Whether the held lists are due for a look (at most once a
    // millisecond, and only while a list is not empty).
    bool HeldCheckDue();
    bool TakeClientToken(PassItem& item);
    bool TokenOfCurrentClientLocked(const MsgInfo& token) const;
    // Removes timed-out confirmations (woken, deleted) and takes out the
    // oldest held transmit whose key is free: no confirmation of the key and
    // no older held transmit of the key. The scheduler lock is held.
    short TakeReleasable15765(MsgInfo* token, uint8_t* frame);
    short TakeReleasable1939(MsgInfo* token, uint8_t* frame);
    bool ListsBusy();
    // Posts a transmit-started (129) or transmit-result (130) record.
    void PostRecord(uint8_t kind, const MsgInfo& token, short status);
    // Serves one item; the scheduler lock is held on entry and released
    // inside. False when the thread is to end.
    bool Serve(PassItem& item);
    // Reads the next record of the client's ring into m_Frame: its length,
    // or -1 when there is none (or it cannot be read whole).
    int ReadClientRecord(CClient* client);

    CDevice& m_device;
    // Transport queue i belongs to J1939 channel i + 1.
    MSG_Q_ID m_TransportQ[kTransportQueues];
    // Automatic reset, initially clear.
    DEvent m_WakeEvent;
    // 1 at construction and after Kill, 0 after Init.
    std::atomic<int> m_bStop;

    // Completions of the adapter's transfers, released by the confirm
    // functions (at most 10 counted), taken by Run.
    DSemaphore m_15765Semaphore;
    DList m_15765Held;     // CPendingTransmitNode
    DList m_15765Confirm;  // C15765ConfirmNode
    DSemaphore m_1939Semaphore;
    DList m_1939Held;      // CPendingTransmitNode
    DList m_1939Confirm;   // C1939ConfirmNode

    // Flush generation of each client ID: stamped into the spare field of
    // every token Send queues, raised by Flush. A token of an older
    // generation belongs to a record the flush dropped. Scheduler lock.
    uint16_t m_nFlushGeneration[128];
    // The generation of each client ID when its present client attached;
    // the tokens of that client are those of this generation or later.
    // Scheduler lock.
    uint16_t m_nAttachGeneration[128];

    // The thread's own state.
    uint8_t* m_Frame;       // kMaxFrameSize bytes
    int m_nTransportStart;  // 0 to 3
    uint32_t m_nLastHeldCheck;
};

}  // namespace velko_rp1210
