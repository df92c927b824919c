// velko_bt::CBtTransmit: the Bluetooth link's transmit thread "tTX_BT". It
// takes the adapter messages posted into its one-message mailbox and writes
// them back to back on the stream, up to 10 messages or 4200 bytes a write;
// a batch waits at most the flush wait (5 ms, 0 after a J1939
// transport-protocol connection frame) for a follower. A batch is written
// only while the link takes traffic (connected, the adapter identified and
// ready, its connections asked for): until then it is kept whole and
// written once the link takes traffic again, and so is a batch that found no
// connection.
//
// The mailbox is handed over by two semaphores: a poster owns it between
// taking the empty semaphore and releasing the full one, the thread between
// taking the full one and releasing the empty one. Every write to the stream
// (batches, AA 55, connect and disconnect messages, raw commands) holds the
// send lock, so writes never interleave; the link swaps its connection under
// the same lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "links/adapter_message.h"
#include "portability/dcritical_section.h"
#include "portability/dsemaphore.h"
#include "portability/dthread.h"

namespace velko_bt {

// What the transmit thread needs of its link.
class IBtTransmitOwner {
public:
    virtual ~IBtTransmitOwner() = default;
    virtual bool Stopping() const = 0;
    // Whether the device's messages may go on the stream now. The owner
    // makes it false under the send lock where a batch must not be written
    // after the change (a batch is checked under the same lock).
    virtual bool TakesTraffic() const = 0;
    // Writes bytes on the stream: length, or -1 without a connection.
    virtual int SendBtData(int port, const uint8_t* data, int length) = 0;
    virtual int Port() const = 0;
};

class CBtTransmit : public DThread {
public:
    static constexpr size_t kMailboxSize = velko_link::kMessageHeaderSize + velko_link::kMaxMessageData;
    static constexpr uint32_t kFlushWaitMs = 5;

    CBtTransmit(uint16_t batchSize, uint8_t maxMessages, IBtTransmitOwner* owner);
    // Releases the full semaphore, collects the thread, frees the batch.
    ~CBtTransmit() override;

    void Run() override;

    // Takes the mailbox, waiting while it is in use; false once the owner
    // stops. With a limit (ms >= 0) also false after that long; with
    // whileTakingTraffic also false once the owner takes no traffic.
    bool AcquireMailbox(int32_t limitMs = -1, bool whileTakingTraffic = false);
    velko_link::AdapterMessage* Mailbox() { return &m_mailbox; }
    // Hands the filled mailbox to the thread with the send time-out.
    void PostMailbox(uint32_t sendTimeoutMs);
    void ReleaseMailbox();
    // The next batch leaves without waiting for a follower.
    void SendBatchNow() { m_flushWaitMs.store(0); }

    // Under the send lock, writes all bytes: length, or -282 when a write
    // fails or timeoutMs pass first.
    int SendDataBlock(const void* data, int length, uint32_t timeoutMs, int port);
    DCriticalSection& SendLock() { return m_sendLock; }

    // For tests: writes of batches so far.
    uint32_t BatchWrites() const { return m_batchWrites.load(); }

private:
    // Writes the batch and empties it; false (the batch kept whole) while
    // the owner takes no traffic or there is no connection to write it to.
    bool WriteBatch();
    // SendDataBlock, telling how many bytes went out before a failure.
    int WriteAll(const void* data, int length, uint32_t timeoutMs, int port, int* written);

    DCriticalSection m_sendLock;
    velko_link::AdapterMessage m_mailbox;
    // The batch: room for the batch size and one message of the largest
    // size, so a message that does not fit an empty batch still goes out
    // whole, on its own. Thread only.
    uint8_t* m_batch;
    size_t m_batchUsed;
    uint8_t m_batchCount;
    const uint8_t m_maxMessages;
    const uint16_t m_batchSize;
    std::atomic<uint32_t> m_sendTimeoutMs;
    DSemaphore m_full;
    DSemaphore m_empty;
    IBtTransmitOwner* const m_owner;
    std::atomic<uint32_t> m_flushWaitMs;
    std::atomic<uint32_t> m_batchWrites;
};

}  // namespace velko_bt
