#include "links/wifi/wifi_tx_thread.h"

#include <cstring>

#include "links/wifi/wifi_packet.h"
#include "portability/dmonitor.h"
#include "portability/sleep_calls.h"
#include "portability/tick_count.h"

namespace velko_wifi {

namespace {

constexpr int32_t kForever = -1;
// How often a poster waiting for the mailbox looks at the stop flag.
constexpr int32_t kMailboxPollMs = 100;

}  // namespace

CTransmit::CTransmit(const char* name, int priority, uint32_t stackSize, uint32_t flags, uint16_t batchSize,
                     uint8_t maxMessages, ITransmitOwner* owner)
    : DThread(name, priority, stackSize, flags),
      m_owner(owner),
      m_batchSize(batchSize),
      m_maxMessages(maxMessages),
      m_started(false),
      m_mailbox{},
      m_full(0, 1),
      m_empty(1, 1),
      // Room for the packing limit, and for one message of the largest size
      // with its size prefix behind the header.
      m_batch(new uint8_t[batchSize + kPacketHeaderSize + kMessageSizePrefix + kMailboxSize]),
      m_batchUsed(kPacketHeaderSize),
      m_batchCount(0),
      m_sendTimeoutMs(kDefaultSendTimeoutMs),
      m_batchWaitMs(1)
{
}

CTransmit::~CTransmit()
{
    Wake();
    WaitForThreadDeath(5000);
    delete[] m_batch;
}

void CTransmit::StartThread()
{
    if (!m_started.exchange(true)) {
        Start();
    }
}

void CTransmit::Wake()
{
    m_full.Release(1);
}

void CTransmit::Run()
{
    while (!m_owner->Stopping()) {
        if (!m_owner->IsOnline()) {
            // The packet being built and a message waiting in the mailbox
            // stay for after the reconnection.
            m_owner->OnlineEvent().Wait(kForever);
            continue;
        }
        int waited;
        if (m_batchCount == 0) {
            waited = m_full.Wait(kForever);
        } else {
            waited = m_full.Wait(static_cast<int32_t>(m_batchWaitMs.load()));
            if (waited != 0) {
                SendBatch();
                continue;
            }
        }
        if (waited != 0) {
            continue;
        }
        if (m_owner->Stopping()) {
            break;
        }
        if (!m_owner->IsOnline()) {
            m_full.Release(1);  // not taken: keep it for after the reconnection
            continue;
        }
        TakeMessage();
    }
}

void CTransmit::TakeMessage()
{
    size_t size = velko_link::kMessageHeaderSize + velko_link::MessageDataLength(reinterpret_cast<uint8_t*>(&m_mailbox));
    if (size > kMailboxSize) {
        size = kMailboxSize;
    }
    const size_t room = m_batchSize > m_batchUsed ? m_batchSize - m_batchUsed : 0;
    if (m_batchCount > 0 && (size + kMessageSizePrefix >= room || m_batchCount >= m_maxMessages) && !SendBatch()) {
        m_full.Release(1);  // the link went offline: the message waits with the packet
        return;
    }
    m_batch[m_batchUsed] = static_cast<uint8_t>(size >> 8);
    m_batch[m_batchUsed + 1] = static_cast<uint8_t>(size);
    std::memcpy(m_batch + m_batchUsed + kMessageSizePrefix, &m_mailbox, size);
    m_batchUsed += kMessageSizePrefix + size;
    ++m_batchCount;
    m_empty.Release(1);
}

bool CTransmit::SendBatch()
{
    if (m_batchCount > 0) {
        // Offline, or with the connection closed, nothing of the packet has
        // been written: it is kept whole for after the reconnection.
        const int fd = m_owner->DataSocket();
        if (fd < 0 || !m_owner->IsOnline()) {
            return false;
        }
        const size_t n = m_batchUsed - 4;
        m_batch[0] = kDataMarker;
        m_batch[1] = kDataMarker;
        m_batch[2] = static_cast<uint8_t>(n >> 8);
        m_batch[3] = static_cast<uint8_t>(n);
        m_batch[4] = m_batchCount;
        // A packet whose write fails may have reached the adapter in part or
        // whole: it is not sent again, and its messages count as lost.
        WriteData(fd, m_batch, m_batchUsed);
    }
    DropBatch();
    return true;
}

void CTransmit::DropBatch()
{
    m_batchUsed = kPacketHeaderSize;
    m_batchCount = 0;
    m_batchWaitMs.store(1);
}

bool CTransmit::AcquireMailbox()
{
    while (m_empty.Wait(kMailboxPollMs) != 0) {
        if (m_owner->Stopping()) {
            return false;
        }
    }
    return true;
}

bool CTransmit::AcquireMailboxWhileOnline()
{
    while (m_empty.Wait(kMailboxPollMs) != 0) {
        if (m_owner->Stopping() || !m_owner->IsOnline()) {
            return false;
        }
    }
    return true;
}

bool CTransmit::AcquireMailboxReplacing(uint32_t maxWaitMs)
{
    const DWORD start = GetTickCount();
    for (;;) {
        if (m_empty.Wait(0) == 0 || m_full.Wait(0) == 0) {
            return true;
        }
        if (m_owner->Stopping() || TickDifference(GetTickCount(), start) > maxWaitMs) {
            return false;
        }
        Sleep(1);
    }
}

void CTransmit::PostMailbox(uint32_t sendTimeoutMs)
{
    m_sendTimeoutMs.store(sendTimeoutMs);
    m_full.Release(1);
}

void CTransmit::ReleaseMailbox()
{
    m_empty.Release(1);
}

size_t CTransmit::WriteData(int fd, const uint8_t* data, size_t length)
{
    return WriteData(fd, data, length, m_sendTimeoutMs.load());
}

size_t CTransmit::WriteData(int fd, const uint8_t* data, size_t length, uint32_t timeoutMs)
{
    DMonitor hold(m_transmitLock);
    return m_owner->SendPacket(fd, data, length, timeoutMs);
}

}  // namespace velko_wifi
