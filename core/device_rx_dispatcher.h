// velko_rp1210::CDeviceRxQ: the receive thread of a device, "tPR_RP1210".
//
// Everything that arrives for the device is written into its 32768-byte
// receive ring as a DeviceRxRecord: frames from the adapter link (through the
// callback given to Open), frames the J1939 and OBD engines produce, and the
// transmit-started and transmit-result records of the transmit scheduler.
// The thread takes the records one by one, runs the protocol step (J1939
// hand-over, transmit confirmations, the OBD engine), completes transmits,
// delivers frames to the clients of the frame's protocol slot, applies
// hardware status and pause reports to the device, and runs the device's
// time-out check about once a second.
//
// Locking: the ring lock (a DCriticalSection of its own) makes each record
// atomic: a record is written whole under it, or dropped whole, and the
// reader takes a record's length and payload under it. The ring handle is
// created by Init and deleted by Kill under the ring lock, so a writer after
// Kill finds no ring and drops its record. Writers take nothing else while
// holding it. The dispatcher never holds the device lock while it calls a
// client.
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

    explicit CDeviceRxQ(CDevice& device);
    ~CDeviceRxQ() override;

    CDeviceRxQ(const CDeviceRxQ&) = delete;
    CDeviceRxQ& operator=(const CDeviceRxQ&) = delete;

    // Makes the ring if there is none, clears the stop flag, starts the
    // thread; 0.
    short Init();
    // Stores one record (kind, 2-byte host-order length, data) when it fits
    // whole, else drops it; a payload over kMaxRecordPayload bytes is always
    // dropped. Signals the wake event in both cases. Any thread.
    void PutMessage(unsigned char kind, const void* data, unsigned short length);
    // The link's frame callback: PutMessage(1, frame, length) on the
    // dispatcher given as context; returns 0.
    static short PutRxMessage(void* context, void* frame, unsigned short length);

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
    // Automatic reset, initially clear: signalled by every writer and by the
    // thread itself after each record.
    DEvent m_WakeEvent;
    // Makes each record atomic; guards m_Ring and m_Dropped.
    DCriticalSection m_RingLock;
    // Frames the full ring has refused since it last took one; the first
    // refusal and the total, once the ring takes frames again, are logged.
    uint32_t m_Dropped = 0;
    // 1 at construction and after Kill, 0 after Init.
    std::atomic<int> m_bStop;
    // The payload of the record being handled; the dispatcher thread's only.
    uint8_t* m_Frame;
};

}  // namespace velko_rp1210
