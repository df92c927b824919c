// velko_rp1210::CDeviceRxQ: the receive thread of a device, "tPR_RP1210".
//
// Everything that arrives for the device is written into its 32768-byte
// receive ring as a DeviceRxRecord: frames from the adapter link (through the
// callback given to Open), frames the J1939 and OBD engines produce, and the
// transmit-started and transmit-result records of the transmit scheduler.
// The thread takes the records in order, runs the protocol step (J1939
// hand-over, transmit confirmations, the OBD engine), completes transmits,
// delivers frames to the clients of the frame's protocol slot, applies
// hardware status and pause reports to the device, and runs the device's
// time-out check about once a second.
//
// Locking: the ring lock (a DCriticalSection of its own) makes each record
// atomic: a record is written whole under it, or dropped whole, and the
// reader takes all the whole records there under it at once (copying them
// out) and handles them one by one with the lock released. The ring handle is
// created by Init and deleted by Kill under the ring lock, so a writer after
// Kill finds no ring and drops its record. Writers take nothing else while
// holding it. The dispatcher never holds the device lock while it calls a
// client.
//
// Backpressure: a frame that a link's receive thread hands up (inside a
// LinkReceiveScope) waits, holding no lock, while the ring is full, and is
// written once the dispatcher has made room; it keeps kWaitReserve bytes
// free for the writers that never wait (the engines, the transmit
// scheduler, the dispatcher itself), which the dispatcher may be waiting
// for. The wait ends on the link's stop flag, on Kill, and when the
// dispatcher has taken no record for kStallLimitMs; the frame then goes in
// only if it fits the whole ring, else it is dropped and logged.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/device_records.h"
#include "portability/dcritical_section.h"
#include "portability/devent.h"
#include "portability/dthread.h"
#include "portability/lock.h"
#include "portability/ring_buffer.h"

namespace velko_rp1210 {

class CDevice;

class CDeviceRxQ : public DThread, public CLock {
public:
    // The largest record payload the ring takes: one frame of the
    // dispatcher's 16384-byte buffer, less the byte the protocol step may
    // insert into a CAN frame.
    static constexpr size_t kMaxRecordPayload = kMaxFrameSize - 1;
    // The ring bytes a waiting writer leaves free for the others: room for
    // a few whole J1939 transport messages.
    static constexpr size_t kWaitReserve = 8192;
    // How long a waiting writer bears a dispatcher that takes no record at
    // all before it drops its frame. Longer than any record's handling
    // (clients and engines are called without waits of their own), shorter
    // than the links' own silence and pause limits (4000 and 5000 ms), so a
    // held link never looks dead to its own checks.
    static constexpr int kStallLimitMs = 2000;

    explicit CDeviceRxQ(CDevice& device);
    ~CDeviceRxQ() override;

    CDeviceRxQ(const CDeviceRxQ&) = delete;
    CDeviceRxQ& operator=(const CDeviceRxQ&) = delete;

    // Makes the ring if there is none, clears the stop flag, starts the
    // thread; 0.
    short Init();
    // Stores one record (kind, 2-byte host-order length, data) when it fits
    // whole, else drops it; a payload over kMaxRecordPayload bytes is always
    // dropped. Wakes the dispatcher in both cases. Any thread.
    void PutMessage(unsigned char kind, const void* data, unsigned short length);
    // The link's frame callback: PutMessage(1, frame, length) on the
    // dispatcher given as context, waiting for room when called inside a
    // LinkReceiveScope (see Backpressure above); returns 0.
    static short PutRxMessage(void* context, void* frame, unsigned short length);
    // PutMessage, but while the ring is full the caller waits for room as
    // described above; returns once the record is stored or dropped. Never
    // waits on a dispatcher's own thread.
    void PutMessageWaiting(unsigned char kind, const void* data, unsigned short length,
                           const std::atomic<bool>& stop);

    // PutMessageWaiting(1, frame, length, stop) for each of `count` frames
    // laid one after the other in `frames` (their lengths in `lengths`), in
    // order: the frames that fit go in under one ring lock with one wake-up,
    // from the first that does not fit on each waits for room on its own.
    void PutFramesWaiting(const uint8_t* frames, const unsigned short* lengths, size_t count,
                          const std::atomic<bool>& stop);

    void Run() override;
    // Sets the stop flag, writes the stop record, collects the thread and
    // deletes the ring.
    void Kill() override;

    // The protocol step of a data frame of `size` bytes in the dispatcher's
    // buffer: 0 when the frame is still to be delivered to the clients, -1
    // when it has been consumed. May grow the frame by one byte (CAN); the
    // new size goes to *size. The caller holds the device lock.
    short RxProcessProtocol(BufferMsg* frame, size_t* size);

    // Bytes free in the ring (-1 without a ring); for tests.
    int FreeBytes();

private:
    enum class PutResult { kStored, kFull, kRefused };
    // Stores the record when it fits with `reserve` bytes to spare. A record
    // that does not fit is dropped (kRefused; a frame counted and logged)
    // when dropWhenFull, else left to the caller (kFull). A malformed record,
    // or one after Kill, is refused.
    PutResult TryPut(unsigned char kind, const void* data, unsigned short length, size_t reserve,
                     bool dropWhenFull);
    // Under m_RingLock, with a ring: writes the record (its prefix already
    // made) when it fits with `reserve` bytes to spare, and then hands the
    // frames dropped before it to *droppedBefore (left as it is when none).
    bool StoreRecordLocked(const uint8_t* prefix, const void* data, unsigned short length, size_t reserve,
                           uint32_t* droppedBefore);
    // Logs the frames a full ring dropped before the one just stored, if any.
    static void LogDroppedWhileFull(uint32_t droppedBefore);
    // Whether a writer on this thread may wait for room now.
    bool MayWait(const std::atomic<bool>& stop);
    // Stores frames (kind 1) in order under one ring lock while each fits
    // with `reserve` bytes to spare, skipping a frame a single put refuses;
    // the number of frames handled before the first that does not fit.
    size_t TryPutFrames(const uint8_t* frames, const unsigned short* lengths, size_t count, size_t reserve);
    // Takes every record the ring holds into m_Batch in one go under the
    // ring lock (the handling runs with the lock released); the number of
    // records taken, 0 when the ring holds none.
    size_t TakeRecords();
    // Moves the next record of m_Batch into m_Frame: true with its kind and
    // size, false once the batch is used up.
    bool NextRecord(uint8_t* kind, size_t* n);
    // Whether a whole record prefix is in the ring.
    bool HasRecord();
    // Signals the wake event when the dispatcher waits or is about to.
    void WakeDispatcher();
    // Handles one record of the given kind whose payload is in m_Frame.
    void HandleRecord(uint8_t kind, size_t n);
    void HandleTransmitRecord(uint8_t kind, size_t n);
    void HandleFrame(size_t n);
    void DeliverToSlot(size_t size);
    void DeliverToAll(uint8_t type, size_t size);

    CDevice& m_device;
    // The receive ring; guarded by m_RingLock (created by Init, deleted by
    // Kill).
    RING_ID m_Ring;
    // Automatic reset, initially clear: signalled by a writer when the
    // dispatcher is idle, by a writer waiting for room, and by Kill.
    DEvent m_WakeEvent;
    // Set by the dispatcher (seq_cst) before it looks at the ring a last time
    // and waits for the wake event; cleared by the writer that signals it.
    std::atomic<bool> m_Idle{false};
    // Makes each record atomic; guards m_Ring and m_Dropped.
    DCriticalSection m_RingLock;
    // Frames the full ring has refused since it last took one; the first
    // refusal and the total, once the ring takes frames again, are logged.
    uint32_t m_Dropped = 0;
    // 1 at construction and after Kill, 0 after Init.
    std::atomic<int> m_bStop;
    // Writers waiting for room; the dispatcher signals m_RoomEvent after
    // each take of records while this is not 0 (a writer counts itself in
    // before it looks at the ring again, so no wake-up is missed).
    std::atomic<int> m_RoomWaiters{0};
    // Records taken since Init, each counted as the dispatcher handles it;
    // the waiting writers' sign of progress.
    std::atomic<uint32_t> m_Taken{0};
    // Automatic reset, initially clear: room made, or Kill.
    DEvent m_RoomEvent;
    // Set when a wait gave up on a dispatcher that took nothing: the count of
    // records taken then. Until m_Taken moves on, writers do not wait.
    std::atomic<bool> m_StallValid{false};
    std::atomic<uint32_t> m_StalledAt{0};
    // The payload of the record being handled; the dispatcher thread's only.
    uint8_t* m_Frame;
    // The records taken by the last TakeRecords, whole records from offset
    // m_BatchAt to m_BatchEnd still to be handled; the dispatcher thread's
    // only.
    uint8_t* m_Batch;
    size_t m_BatchAt = 0;
    size_t m_BatchEnd = 0;
};

}  // namespace velko_rp1210
