// velko_rp1210::CClient: one RP1210 client, as the device, its threads, the
// J1939 engine and the client table see it. The device and the engines call
// the operations below; the client's own behaviour (connect, send, receive,
// commands, filters, broadcasts) is supplied by the class that implements
// them.
//
// This base keeps what every holder of a client relies on: the signature the
// client table trusts, the reference count, and the few fields the device
// reads (client ID, device ID, protocol, the flags of transmit processing,
// the transmit flags and the status-change event).
//
// Locks: CLock is the client lock (recursive). The device calls every
// operation here without holding its own lock or the client lock (it holds
// a reference on the client instead); the client takes its lock itself. The fields the device
// reads on its own threads are atomics: they are written by client threads
// under the client lock and read without it.
#pragma once

#include <atomic>
#include <cstdint>

#include "rp1210/protocol_numbers.h"
#include "core/device_records.h"
#include "portability/devent.h"
#include "portability/dinterlocked_value.h"
#include "portability/lock.h"
#include "portability/ring_buffer.h"

namespace velko_rp1210 {

class CDevice;

class CClient : public CLock {
public:
    // Borne from construction until destruction begins.
    static constexpr uint32_t kSignature = 0x98FE5A8Bu;
    // Bit 0 of the transmit flags: the device's transmit queue is flushing
    // this client's transmits.
    static constexpr uint8_t kTxFlushing = 0x01;

    ~CClient() override;

    CClient(const CClient&) = delete;
    CClient& operator=(const CClient&) = delete;

    // Reference counting. AddRef adds one and returns the new count; Release
    // takes one away and returns the new count, and at 0 runs FinalRelease,
    // which releases the client's device and deletes the client.
    int32_t AddRef();
    int32_t Release();
    int32_t RefCount() { return m_nRefCount.GetValue(); }

    bool HasSignature() const { return m_nSignature.load(std::memory_order_acquire) == kSignature; }

    // --- Called by the device multiplexer ---------------------------------

    // Completes the pending transmit `handle` (254: every pending transmit)
    // with `status`; returns 0.
    virtual short Notify(unsigned char handle, short status) = 0;
    // Starts the time-out of the pending transmit `handle`.
    virtual void StartTimer(unsigned char handle) = 0;
    // A data frame of the client's slot. The frame
    // lies in the dispatcher's 16384-byte buffer and its length field has
    // been checked against the record that carried it.
    virtual void PutMessage(BufferMsg* frame) = 0;
    // An adapter reply of `length` bytes.
    virtual void PutCommand(unsigned char* reply, short length) = 0;
    // 142 when the link fails or falls silent, 0 when it is back; returns 0.
    virtual short HWStatusChange(short error) = 0;
    // Sends the client's adapter-side filters again.
    virtual void RestoreDevFilters() = 0;
    // The device's time-out check, about once a second: fails the pending
    // transmits whose timers have run out. A client without a blocking list
    // does nothing.
    virtual void CheckTimer() = 0;
    // Whether the client's receive queue is in echo mode.
    virtual bool IsEchoOn() = 0;
    // Builds the echo record of a transmit (the 7-byte frame header and the
    // message it carries, `length` bytes) and appends it to the receive
    // queue's echo list under that queue's lock: a J1939 echo for the J1939
    // protocols, an ISO 15765 echo for the ISO 15765 protocols.
    virtual void AppendEcho(const FrameHdr* header, const unsigned char* message, short length) = 0;

    // --- Called by the J1939 engine ----------------------------------------

    // The outcome of a claim: state 3 claimed, 5 lost, or 0 with address 255
    // released; returns 0.
    virtual short SetJ1939Address(unsigned char address, short state) = 0;
    // A claim of the client has begun: no outcome of an earlier claim comes
    // after this call, and none of this claim before it.
    virtual void ClaimStarted() = 0;
    // Sends an RP1210 command (the engine uses the generic command 14).
    virtual short SendCommand(short command, char* data, short length, int internal) = 0;

    // --- Called by the client table ----------------------------------------

    // Disconnects the client: 0, or 148 when it was disconnected already.
    virtual short Disconnect() = 0;

    // --- Fields the device reads --------------------------------------------

    // The device the client is attached to; null until found.
    CDevice* Device() const { return m_pDevice.load(std::memory_order_acquire); }
    // Index in the client table; 255 before the client is listed.
    uint8_t ClientId() const { return m_nClientId.load(std::memory_order_relaxed); }
    // The RP1210 device number after remapping.
    uint16_t DeviceId() const { return m_nDeviceId.load(std::memory_order_relaxed); }
    // 255 until looked up.
    RP1210_PROTOCOL Protocol() const { return m_nProtocol.load(std::memory_order_relaxed); }
    // 1 when the application does not packetize J1939 transport messages.
    bool DriverPacketizes() const { return m_bDriverPacketizes.load(std::memory_order_relaxed) != 0; }
    // 1 for a client whose protocol string begins with "KWP2000".
    bool Kwp2000Mode() const { return m_bKwp2000Mode.load(std::memory_order_relaxed) != 0; }
    // 1: the application supplies and receives J1708 / KWP2000 checksums.
    bool J1708Raw() const { return m_bJ1708Raw.load(std::memory_order_relaxed) != 0; }
    bool Kwp2000Raw() const { return m_bKwp2000Raw.load(std::memory_order_relaxed) != 0; }

    // The transmit flags, set and cleared by the device's transmit queue.
    uint8_t TxFlags() const { return m_nTxFlags.load(std::memory_order_acquire); }
    void SetTxFlags(uint8_t bits) { m_nTxFlags.fetch_or(bits, std::memory_order_acq_rel); }
    void ClearTxFlags(uint8_t bits) { m_nTxFlags.fetch_and(static_cast<uint8_t>(~bits), std::memory_order_acq_rel); }

    // The client's transmit ring of ClientTxRecords, which the device's
    // transmit queue writes and reads under its scheduler lock; null while
    // the client has none.
    virtual RING_ID TxRing() const { return nullptr; }

    // Signalled by the device on every status update and by Disconnect; a
    // blocking hardware-status read waits on it. Automatic reset.
    DEvent& StatusChangeEvent() { return m_StatusChangeEvent; }

protected:
    // The signature is set, the reference count is 1 (the creator's).
    CClient();

    // Runs when the last reference goes: releases the client's device, then
    // deletes the client. An implementation that holds a device overrides it
    // and ends with `delete this`.
    virtual void FinalRelease();

    // A destructor clears the signature first, so that the client table stops
    // trusting the slot while the rest of the client is torn down. The base
    // destructor clears it as well and then gives the client's table slot
    // back (g_Connections.ReleaseClient).
    void ClearSignature() { m_nSignature.store(0, std::memory_order_release); }

    void SetDevice(CDevice* device) { m_pDevice.store(device, std::memory_order_release); }
    void SetClientId(uint8_t id) { m_nClientId.store(id, std::memory_order_relaxed); }
    void SetDeviceId(uint16_t id) { m_nDeviceId.store(id, std::memory_order_relaxed); }
    void SetProtocol(RP1210_PROTOCOL protocol) { m_nProtocol.store(protocol, std::memory_order_relaxed); }
    void SetDriverPacketizes(bool on) { m_bDriverPacketizes.store(on ? 1 : 0, std::memory_order_relaxed); }
    void SetKwp2000Mode(bool on) { m_bKwp2000Mode.store(on ? 1 : 0, std::memory_order_relaxed); }
    void SetJ1708Raw(bool on) { m_bJ1708Raw.store(on ? 1 : 0, std::memory_order_relaxed); }
    void SetKwp2000Raw(bool on) { m_bKwp2000Raw.store(on ? 1 : 0, std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> m_nSignature;
    std::atomic<CDevice*> m_pDevice;
    std::atomic<uint8_t> m_nClientId;
    std::atomic<uint16_t> m_nDeviceId;
    std::atomic<RP1210_PROTOCOL> m_nProtocol;
    std::atomic<uint32_t> m_bDriverPacketizes;
    std::atomic<uint32_t> m_bKwp2000Mode;
    std::atomic<uint32_t> m_bJ1708Raw;
    std::atomic<uint32_t> m_bKwp2000Raw;
    // Bit 0: flushing (kTxFlushing); written by the device's transmit queue.
    std::atomic<uint8_t> m_nTxFlags;
    DEvent m_StatusChangeEvent;
    // Starts at 1, the creator's reference.
    DInterlockedValue m_nRefCount;
};

}  // namespace velko_rp1210
