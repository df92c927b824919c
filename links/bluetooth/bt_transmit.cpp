#include "links/bluetooth/bt_transmit.h"

#include <cstring>

#include "portability/dmonitor.h"
#include "portability/sleep_calls.h"
#include "portability/tick_count.h"
#include "rp1210/error_strings.h"

namespace velko_bt {

namespace {
// How often a poster waiting for the mailbox looks at the stop flag.
constexpr int32_t kMailboxPollMs = 100;
constexpr uint32_t kWriteRetryMs = 5;
// How often a kept batch is tried again.
constexpr uint32_t kNoConnectionRetryMs = 50;
}  // namespace

CBtTransmit::CBtTransmit(uint16_t batchSize, uint8_t maxMessages, IBtTransmitOwner* owner)
    : DThread("tTX_BT", 99, 65536, 0),
      m_mailbox{},
      m_batch(new uint8_t[batchSize + kMailboxSize]),
      m_batchUsed(0),
      m_batchCount(0),
      m_maxMessages(maxMessages),
      m_batchSize(batchSize),
      m_sendTimeoutMs(1000),
      m_full(0, 1),
      m_empty(1, 1),
      m_owner(owner),
      m_flushWaitMs(kFlushWaitMs),
      m_batchWrites(0)
{
    // Comes last because Run may use the members at once.
    Start();
}

CBtTransmit::~CBtTransmit()
{
    // Wakes a thread that waits without limit on an empty batch. The owner must already report
    // Stopping, or the thread would take the old mailbox content for a new message.
    m_full.Release(1);
    WaitForThreadDeath(5000);
    delete[] m_batch;
}

void CBtTransmit::Run()
{
    while (!m_owner->Stopping()) {
        int waited;
        if (m_batchCount == 0) {
            waited = m_full.Wait(-1);
        } else {
            waited = m_full.Wait(static_cast<int32_t>(m_flushWaitMs.load()));
            if (waited == 1) {
                if (WriteBatch()) {
                    // Only this path restores the wait, so a 0 from SendBatchNow outlasts a batch
                    // written because it was full.
                    m_flushWaitMs.store(kFlushWaitMs);
                } else {
                    Sleep(kNoConnectionRetryMs);
                }
                continue;
            }
        }
        if (waited != 0 || m_owner->Stopping()) {
            continue;
        }
        size_t size = velko_link::kMessageHeaderSize +
                      velko_link::MessageDataLength(reinterpret_cast<const uint8_t*>(&m_mailbox));
        // Keeps the copy within the mailbox whatever the length field says.
        if (size > kMailboxSize) {
            size = kMailboxSize;
        }
        const size_t room = m_batchSize > m_batchUsed ? m_batchSize - m_batchUsed : 0;
        // A message that would exactly fill the batch also goes into the next one: with 4000 of
        // 4200 bytes used, 200 more cause a write first. An empty batch takes any size.
        if (m_batchCount > 0 && (size >= room || m_batchCount >= m_maxMessages) && !WriteBatch()) {
            m_full.Release(1);  // no connection: the message waits behind the kept batch
            Sleep(kNoConnectionRetryMs);
            continue;
        }
        std::memcpy(m_batch + m_batchUsed, &m_mailbox, size);
        m_batchUsed += size;
        ++m_batchCount;
        // Released only after the copy, so posters are held back while a kept batch cannot be
        // written.
        m_empty.Release(1);
    }
}

bool CBtTransmit::WriteBatch()
{
    if (m_batchCount > 0) {
        // The owner stops taking traffic under this lock: a batch checked
        // here is never written after that.
        DMonitor hold(m_sendLock);
        if (!m_owner->TakesTraffic() && !m_owner->Stopping()) {
            return false;
        }
        int written = 0;
        const int result =
            WriteAll(m_batch, static_cast<int>(m_batchUsed), m_sendTimeoutMs.load(), m_owner->Port(), &written);
        if (result < 0 && written == 0 && !m_owner->Stopping()) {
            // No connection: nothing of the batch went out, it is kept whole
            // for the reconnection. A write that failed part-way (the link
            // notices a lost connection through silence) may have reached
            // the adapter: that batch is not written again.
            return false;
        }
        m_batchWrites.fetch_add(1);
    }
    m_batchUsed = 0;
    m_batchCount = 0;
    return true;
}

bool CBtTransmit::AcquireMailbox(int32_t limitMs, bool whileTakingTraffic)
{
    const DWORD start = GetTickCount();
    for (;;) {
        if (m_empty.Wait(kMailboxPollMs) == 0) {
            return true;
        }
        if (m_owner->Stopping() || (whileTakingTraffic && !m_owner->TakesTraffic())) {
            return false;
        }
        if (limitMs >= 0 && TickDifference(GetTickCount(), start) >= static_cast<DWORD>(limitMs)) {
            return false;
        }
    }
}

void CBtTransmit::PostMailbox(uint32_t sendTimeoutMs)
{
    // Stored before the thread is woken. There is one value for the whole batch, so the latest
    // post decides.
    m_sendTimeoutMs.store(sendTimeoutMs);
    m_full.Release(1);
}

void CBtTransmit::ReleaseMailbox() { m_empty.Release(1); }

int CBtTransmit::SendDataBlock(const void* data, int length, uint32_t timeoutMs, int port)
{
    int written = 0;
    return WriteAll(data, length, timeoutMs, port, &written);
}

int CBtTransmit::WriteAll(const void* data, int length, uint32_t timeoutMs, int port, int* writtenOut)
{
    DMonitor hold(m_sendLock);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    const DWORD start = GetTickCount();
    // Counts on from the caller's value, which must be 0 on entry. WriteBatch uses it to tell an
    // untouched batch from a partly sent one.
    int& written = *writtenOut;
    while (written < length) {
        const int r = m_owner->SendBtData(port, bytes + written, length - written);
        if (r < 0) {
            return -velko_rp1210::ERR_WRITING_DATA;
        }
        written += r;
        if (written >= length) {
            break;
        }
        // Looked at only after a short write, so at least one attempt is made even with a time-out
        // of 0.
        if (TickDifference(GetTickCount(), start) > timeoutMs) {
            return -velko_rp1210::ERR_WRITING_DATA;
        }
        Sleep(kWriteRetryMs);
    }
    return length;
}

}  // namespace velko_bt
