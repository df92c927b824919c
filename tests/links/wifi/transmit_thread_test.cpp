// The WiFi link's transmit thread against a scripted link: what happens to
// the packet being built when the link goes offline, and to a packet whose
// write failed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "links/wifi/wifi_tx_thread.h"

namespace {

using velko_wifi::CTransmit;

// A packet as written: the descriptor and the first data byte (the
// sequence number) of each message in it.
struct Written {
    int fd;
    std::vector<uint8_t> sequences;
};

// The link side of the thread: online with descriptor 5 until the script
// takes it offline (descriptor -1) at the chosen DataSocket call or write;
// Reconnect brings it online with a new descriptor.
class ScriptedLink : public velko_wifi::ITransmitOwner {
public:
    bool Stopping() const override { return m_stop.load(); }
    bool IsOnline() const override { return m_online.load(); }
    DEvent& OnlineEvent() override { return m_onlineEvent; }
    int DataSocket() const override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (++m_socketCalls == offlineAtSocketCall) GoOfflineLocked();
        return m_fd;
    }
    size_t SendPacket(int fd, const uint8_t* data, size_t length, uint32_t /*timeoutMs*/) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        ++m_writes;
        if (fd < 0) {
            ++m_writesWithoutConnection;
            return 0;
        }
        if (m_writes == failWrite) {
            GoOfflineLocked();
            return 0;
        }
        Written packet{fd, {}};
        const size_t count = data[4];
        size_t at = 5;
        for (size_t i = 0; i < count && at + 2 <= length; ++i) {
            const size_t size = (size_t{data[at]} << 8) | data[at + 1];
            packet.sequences.push_back(data[at + 2 + 4 + 4]);  // size, header, data byte 4
            at += 2 + size;
        }
        m_written.push_back(packet);
        m_changed.notify_all();
        return length;
    }

    void Reconnect(int fd)
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_fd = fd;
        }
        m_online.store(true);
        m_onlineEvent.Signal();
    }
    void Stop()
    {
        m_stop.store(true);
        m_onlineEvent.Signal();
    }
    // The sequence numbers written, in order, with the descriptor each went to.
    std::vector<std::pair<int, uint8_t>> Sequences() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        std::vector<std::pair<int, uint8_t>> all;
        for (const Written& packet : m_written)
            for (uint8_t s : packet.sequences) all.emplace_back(packet.fd, s);
        return all;
    }
    bool WaitForMessages(size_t count, int timeoutMs) const
    {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
            size_t n = 0;
            for (const Written& packet : m_written) n += packet.sequences.size();
            return n >= count;
        });
    }
    int WritesWithoutConnection() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_writesWithoutConnection;
    }

    int offlineAtSocketCall = 0;  // 0: never
    int failWrite = 0;            // the write that fails and takes the link offline; 0: none

private:
    void GoOfflineLocked() const
    {
        m_online.store(false);
        m_onlineEvent.Reset();
        m_fd = -1;
    }

    mutable std::mutex m_lock;  // guards the members below
    mutable std::condition_variable m_changed;
    mutable int m_fd = 5;
    mutable int m_socketCalls = 0;
    int m_writes = 0;
    int m_writesWithoutConnection = 0;
    std::vector<Written> m_written;

    mutable std::atomic<bool> m_online{true};
    std::atomic<bool> m_stop{false};
    mutable DEvent m_onlineEvent{true, false};
};

class TransmitThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_thread = std::make_unique<CTransmit>("tTX_WIFI", 99, 32768, 0, 4200, 20, &link);
        m_thread->StartThread();
    }
    void TearDown() override
    {
        link.Stop();
        m_thread->Wake();
        m_thread.reset();
    }

    // Posts vehicle messages with these sequence numbers the way the link
    // does while online; the count it could post before the link was
    // offline.
    size_t Post(uint8_t first, uint8_t last)
    {
        size_t posted = 0;
        for (int s = first; s <= last; ++s) {
            if (!m_thread->AcquireMailboxWhileOnline()) break;
            velko_link::AdapterMessage* m = m_thread->Mailbox();
            m->type = 0x01;
            m->adapterProtocol = 0x20;
            m->length[0] = 8;
            m->length[1] = 0;
            std::memset(m->data, 0, 8);
            m->data[4] = static_cast<uint8_t>(s);
            m_thread->PostMailbox(1000);
            ++posted;
        }
        return posted;
    }

    // Until the script has taken the link offline; false after 5 s.
    bool WaitForOffline()
    {
        for (int i = 0; i < 500 && link.IsOnline(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !link.IsOnline();
    }

    // Posts first to last, waits until the script has taken the link
    // offline, reconnects it on descriptor 7 and posts again to againLast;
    // the count posted before the reconnection.
    size_t PostAroundAnOutage(uint8_t first, uint8_t last, uint8_t again, uint8_t againLast)
    {
        const size_t posted = Post(first, last);
        EXPECT_TRUE(WaitForOffline());
        link.Reconnect(7);
        EXPECT_EQ(Post(again, againLast), static_cast<size_t>(againLast - again + 1));
        return posted;
    }

    ScriptedLink link;
    std::unique_ptr<CTransmit> m_thread;
};

}  // namespace

TEST_F(TransmitThread, APacketNotYetWrittenWhenTheLinkGoesOfflineLeavesOnceAfterTheReconnection)
{
    // The link is found offline, with its connection closed, as the first
    // packet is about to be written.
    link.offlineAtSocketCall = 1;
    const size_t posted = PostAroundAnOutage(0, 9, 100, 104);
    ASSERT_GE(posted, 1u);
    ASSERT_TRUE(link.WaitForMessages(posted + 5, 5000));

    std::vector<std::pair<int, uint8_t>> expected;
    for (size_t i = 0; i < posted; ++i) expected.emplace_back(7, static_cast<uint8_t>(i));
    for (uint8_t s = 100; s <= 104; ++s) expected.emplace_back(7, s);
    EXPECT_EQ(link.Sequences(), expected) << "every message once, in order, on the new connection";
    EXPECT_EQ(link.WritesWithoutConnection(), 0) << "no packet is written to a closed connection";
}

TEST_F(TransmitThread, APacketWhoseWriteFailedIsNotSentAgain)
{
    // The first write fails and the link goes offline: the adapter may have
    // received the packet in part or whole.
    link.failWrite = 1;
    ASSERT_EQ(PostAroundAnOutage(0, 0, 1, 1), 1u);
    ASSERT_TRUE(link.WaitForMessages(1, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(link.Sequences(), (std::vector<std::pair<int, uint8_t>>{{7, 1}}));
}
