// Transmit confirmations and held transmits of the device's transmit
// scheduler (CDeviceTxQ).
//
// Long J1939 messages that are not broadcasts and multi-frame ISO 15765
// messages are carried out by the adapter itself, which later reports the
// transfer complete in a received frame. For every such transfer the
// scheduler keeps a confirmation: a small timer thread, keyed by protocol and
// parties, that the adapter's report marks confirmed and that marks itself
// timed out when the report does not come in time. A transmit that meets an
// unfinished transfer of its key, or an earlier held transmit of its key, is
// held as a copy of its token and frame until the key is free again.
//
// The lists live in CDeviceTxQ and are guarded by the scheduler lock; see
// device_tx_queue.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/device_records.h"
#include "portability/devent.h"
#include "portability/dlist.h"
#include "portability/dthread.h"

namespace velko_rp1210 {

// The time-out of a J1939 confirmation.
constexpr uint32_t kJ1939ConfirmTimeoutMs = 3000;

// The time-out of an ISO 15765 confirmation for a message whose length field
// less 9 is d: ((d / 6) + 1) * 127 ms.
constexpr uint32_t Iso15765ConfirmTimeoutMs(int d)
{
    return static_cast<uint32_t>((d / 6) + 1) * 127u;
}

// One awaited transfer. The thread waits on the wake event for the time-out
// and, when the wait runs out, sets the timed-out flag; then it ends.
class CConfirmNode : public DThread, public DListItem {
public:
    // The thread starts in the constructor of the most derived class, once
    // the whole object is built.
    CConfirmNode(const char* name, int priority, uint32_t stackSize, uint32_t flags, uint32_t timeoutMs,
                 uint8_t protocol);
    // Wakes the thread and collects it.
    ~CConfirmNode() override;

    CConfirmNode(const CConfirmNode&) = delete;
    CConfirmNode& operator=(const CConfirmNode&) = delete;

    void Run() override;

    // Ends the wait at once (the thread ends without setting timed out).
    void Wake() { m_Event.Signal(); }
    // Wakes and collects the thread; done before anything of the object is
    // destroyed. Safe to call twice.
    void Finish();

    bool IsTimedOut() const { return m_bTimedOut.load(std::memory_order_acquire) != 0; }
    uint32_t TimeoutMs() const { return m_nTimeout; }

    // The transfer's protocol (a J1939 or ISO 15765 protocol). Constant.
    const uint8_t m_nProtocol;
    // Set when the adapter reports the transfer complete. Written and read
    // under the scheduler lock.
    int m_bConfirmed;

protected:
    // Opens the thread's start gate; called last by the derived constructors.
    void StartTimer() { Start(); }

private:
    // Manual reset, initially clear: signalled to end the wait early.
    DEvent m_Event;
    // Written by the node's own thread only.
    std::atomic<int> m_bTimedOut;
    const uint32_t m_nTimeout;
    bool m_bFinished;
};

// A long J1939 transfer between two addresses; 3000 ms.
class C1939ConfirmNode final : public CConfirmNode {
public:
    C1939ConfirmNode(const char* name, int priority, uint32_t stackSize, uint32_t flags, uint32_t timeoutMs,
                     uint8_t protocol, uint8_t source, uint8_t destination);
    ~C1939ConfirmNode() override;

    bool Matches(uint8_t protocol, uint8_t source, uint8_t destination) const
    {
        return m_nProtocol == protocol && m_nSource == source && m_nDestination == destination;
    }

    const uint8_t m_nSource;
    const uint8_t m_nDestination;
};

// A multi-frame ISO 15765 transfer to one CAN identifier.
class C15765ConfirmNode final : public CConfirmNode {
public:
    C15765ConfirmNode(const char* name, int priority, uint32_t stackSize, uint32_t flags, uint32_t timeoutMs,
                      uint8_t protocol, const uint8_t* identifier);
    ~C15765ConfirmNode() override;

    bool Matches(uint8_t protocol, const uint8_t* identifier) const;

    // The CAN identifier in the frame's byte order.
    uint8_t m_Identifier[4];
};

// A held transmit: a copy of its token and of its converted frame.
class CPendingTransmitNode : public DListItem {
public:
    // Copies length bytes of frame (0 when the copy cannot be made: the
    // node then holds no frame).
    CPendingTransmitNode(const MsgInfo* token, const uint8_t* frame, int length);
    ~CPendingTransmitNode();

    CPendingTransmitNode(const CPendingTransmitNode&) = delete;
    CPendingTransmitNode& operator=(const CPendingTransmitNode&) = delete;

    // The ISO 15765 key: protocol (frame byte 1), identifier (bytes 8 to 11).
    bool Has15765Key(uint8_t protocol, const uint8_t* identifier) const;
    // The J1939 key: protocol, source (byte 11), destination (byte 12).
    bool Has1939Key(uint8_t protocol, uint8_t source, uint8_t destination) const;

    int32_t m_nKind;
    uint8_t m_nClientId;
    uint8_t m_nProtocol;
    uint8_t m_nDeviceId;
    uint8_t m_nHandle;
    int16_t m_nStatus;
    MsgInfo m_Token;
    uint8_t* m_pFrame;
    int m_nLength;
};

// Key fields of a converted frame the scheduler is about to write; the
// caller has checked the frame holds them.
inline const uint8_t* Iso15765KeyIdentifier(const uint8_t* frame) { return frame + 8; }
inline uint8_t J1939KeySource(const uint8_t* frame) { return frame[11]; }
inline uint8_t J1939KeyDestination(const uint8_t* frame) { return frame[12]; }

}  // namespace velko_rp1210
