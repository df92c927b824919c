// velko_wifi::CTransmit: the WiFi link's transmit thread "tTX_WIFI". It takes
// the adapter messages the device posts into its one-message mailbox and
// packs them into TCP packets of up to 20 messages or 4200 bytes; a partly
// filled packet leaves after the batch wait (1 ms, 0 after a J1939
// transport-protocol connection frame) without a new message. While the
// link is offline the packet being built is kept whole and leaves after the
// reconnection.
//
// The mailbox is handed over by two semaphores: a poster owns it between
// taking the empty semaphore and releasing the full one, the thread between
// taking the full one and releasing the empty one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "links/adapter_message.h"
#include "portability/dcritical_section.h"
#include "portability/devent.h"
#include "portability/dsemaphore.h"
#include "portability/dthread.h"

namespace velko_wifi {

// What the transmit thread needs of its link.
class ITransmitOwner {
public:
    virtual ~ITransmitOwner() = default;
    virtual bool Stopping() const = 0;
    virtual bool IsOnline() const = 0;
    // Set while the link is online; the thread waits on it while offline.
    virtual DEvent& OnlineEvent() = 0;
    // The descriptor packets go to (-1 when closed).
    virtual int DataSocket() const = 0;
    // Sends the whole buffer or fails: the bytes taken (length on success).
    // A packet cut short leaves the connection unusable, and the link then
    // reconnects.
    virtual size_t SendPacket(int fd, const uint8_t* data, size_t length, uint32_t timeoutMs) = 0;
};

class CTransmit : public DThread {
public:
    static constexpr size_t kMailboxSize = velko_link::kMessageHeaderSize + velko_link::kMaxMessageData;
    static constexpr uint32_t kDefaultSendTimeoutMs = 1000;

    CTransmit(const char* name, int priority, uint32_t stackSize, uint32_t flags, uint16_t batchSize,
              uint8_t maxMessages, ITransmitOwner* owner);
    ~CTransmit() override;

    void Run() override;
    // Starts the thread once.
    void StartThread();
    bool Started() const { return m_started.load(); }
    // Wakes the thread wherever it waits (the owner has set its stop flag).
    void Wake();

    // Takes the mailbox: waits while it is in use, without a limit, but
    // gives up (false) once the owner stops.
    bool AcquireMailbox();
    // The same while the owner is online: false once it is offline (the
    // thread then holds a waiting message back) or stops.
    bool AcquireMailboxWhileOnline();
    // Takes the mailbox without waiting for the thread while the link is
    // offline: a message waiting in it is replaced. False when a poster or
    // the thread holds it for longer than maxWaitMs, or the owner stops.
    bool AcquireMailboxReplacing(uint32_t maxWaitMs);
    velko_link::AdapterMessage* Mailbox() { return &m_mailbox; }
    // Hands the filled mailbox to the thread with the send time-out.
    void PostMailbox(uint32_t sendTimeoutMs);
    // Gives the mailbox back unposted.
    void ReleaseMailbox();
    // The next partly filled packet leaves at once.
    void SendBatchNow() { m_batchWaitMs.store(0); }

    // Under the transmit lock, one whole write of the bytes with the send
    // time-out (or the one given); the bytes taken, 0 on failure.
    size_t WriteData(int fd, const uint8_t* data, size_t length);
    size_t WriteData(int fd, const uint8_t* data, size_t length, uint32_t timeoutMs);

private:
    // Writes the packet being built and empties it; false (the packet kept)
    // when the link is offline or its connection closed.
    bool SendBatch();
    void DropBatch();
    void TakeMessage();

    ITransmitOwner* const m_owner;
    const uint16_t m_batchSize;
    const uint8_t m_maxMessages;
    std::atomic<bool> m_started;

    // Owned by whoever holds it through the two semaphores.
    velko_link::AdapterMessage m_mailbox;
    DSemaphore m_full;   // a message waits in the mailbox
    DSemaphore m_empty;  // the mailbox is free

    // The thread's own: the packet being built.
    uint8_t* m_batch;
    size_t m_batchUsed;
    uint8_t m_batchCount;

    // Written by posters, read by the thread.
    std::atomic<uint32_t> m_sendTimeoutMs;
    std::atomic<uint32_t> m_batchWaitMs;

    // Held around each WriteData, so packets of the batcher, heartbeats,
    // connect packets and raw commands never interleave on the wire.
    DCriticalSection m_transmitLock;
};

}  // namespace velko_wifi
