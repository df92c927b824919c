// The Bluetooth link's transmit thread against a scripted stream: a batch
// that finds no connection, or waits while the link takes no traffic, is
// kept and written once, whole, when it can be; a batch whose write failed
// part-way is not written again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "links/bluetooth/bt_transmit.h"

namespace {

using velko_bt::CBtTransmit;

// The stream: without a connection every write answers -1; connected, the
// bytes are kept (a scripted write may take only part of them and lose the
// connection).
class ScriptedStream : public velko_bt::IBtTransmitOwner {
public:
    bool Stopping() const override { return stop.load(); }
    bool TakesTraffic() const override { return traffic.load(); }
    int Port() const override { return 1; }
    int SendBtData(int /*port*/, const uint8_t* data, int length) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        ++m_attempts;
        if (!m_connected) return -1;
        if (cutWriteAt > 0 && length > cutWriteAt) {
            // Part of the write goes out, then the connection is gone.
            m_bytes.insert(m_bytes.end(), data, data + cutWriteAt);
            m_connected = false;
            const int taken = cutWriteAt;
            cutWriteAt = 0;
            return taken;
        }
        m_bytes.insert(m_bytes.end(), data, data + length);
        m_changed.notify_all();
        return length;
    }

    void SetConnected(bool connected)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_connected = connected;
    }
    int Attempts() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_attempts;
    }
    // The first data byte of every whole message on the stream, in order.
    std::vector<uint8_t> Sequences() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return SequencesLocked();
    }
    std::vector<uint8_t> Bytes() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_bytes;
    }
    bool WaitForBytes(size_t count, int timeoutMs) const
    {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return m_bytes.size() >= count; });
    }
    bool WaitForMessages(size_t count, int timeoutMs) const
    {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                  [&] { return SequencesLocked().size() >= count; });
    }

    int cutWriteAt = 0;  // the next write longer than this takes only this many bytes
    std::atomic<bool> stop{false};
    std::atomic<bool> traffic{true};  // whether the link takes traffic now

private:
    std::vector<uint8_t> SequencesLocked() const
    {
        std::vector<uint8_t> out;
        size_t at = 0;
        while (at + velko_link::kMessageHeaderSize <= m_bytes.size()) {
            const size_t size = velko_link::kMessageHeaderSize + velko_link::MessageDataLength(&m_bytes[at]);
            if (at + size > m_bytes.size()) break;
            out.push_back(m_bytes[at + velko_link::kMessageHeaderSize]);
            at += size;
        }
        return out;
    }

    mutable std::mutex m_lock;  // guards the members below
    mutable std::condition_variable m_changed;
    bool m_connected = false;
    int m_attempts = 0;
    std::vector<uint8_t> m_bytes;
};

class BtTransmitBatch : public ::testing::Test {
protected:
    void TearDown() override
    {
        stream.stop = true;  // the link stops before it deletes the thread
        m_thread.reset();
    }

    // Posts vehicle messages of `size` data bytes whose first data byte is
    // the sequence number.
    void Post(uint8_t first, uint8_t last, uint8_t size = 8)
    {
        for (int s = first; s <= last; ++s) {
            ASSERT_TRUE(m_thread->AcquireMailbox(5000));
            velko_link::AdapterMessage* m = m_thread->Mailbox();
            m->type = 0x01;
            m->adapterProtocol = 0x20;
            m->length[0] = size;
            m->length[1] = 0;
            std::memset(m->data, 0, size);
            m->data[0] = static_cast<uint8_t>(s);
            m_thread->PostMailbox(1000);
        }
    }

    ScriptedStream stream;
    std::unique_ptr<CBtTransmit> m_thread = std::make_unique<CBtTransmit>(4200, 10, &stream);
};

}  // namespace

TEST_F(BtTransmitBatch, ABatchWithoutAConnectionIsWrittenOnceWhenThereIsOne)
{
    // Without a connection: a full batch of 10 is kept, and message 10
    // waits in the mailbox behind it (a further poster waits for the mailbox).
    Post(0, 10);
    for (int i = 0; i < 500 && stream.Attempts() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(stream.Attempts(), 2) << "the kept batch is tried again";
    EXPECT_EQ(m_thread->BatchWrites(), 0u);
    stream.SetConnected(true);
    Post(11, 24);
    ASSERT_TRUE(stream.WaitForMessages(25, 5000));
    std::vector<uint8_t> expected;
    for (uint8_t s = 0; s < 25; ++s) expected.push_back(s);
    EXPECT_EQ(stream.Sequences(), expected) << "every message once, in order";
}

TEST_F(BtTransmitBatch, ABatchWaitsWhileTheLinkTakesNoTrafficAndIsWrittenOnceWhenItDoes)
{
    // Connected, but the adapter is not identified again yet: nothing is
    // even tried; ten messages wait in the batch and the eleventh in the
    // mailbox, and a poster then finds no room.
    stream.SetConnected(true);
    stream.traffic = false;
    Post(0, 10);
    EXPECT_FALSE(m_thread->AcquireMailbox(300));
    EXPECT_EQ(stream.Attempts(), 0);
    // A poster that waits only while the link takes traffic gives up at once.
    EXPECT_FALSE(m_thread->AcquireMailbox(-1, true));
    stream.traffic = true;
    Post(11, 11);
    ASSERT_TRUE(stream.WaitForMessages(12, 5000));
    std::vector<uint8_t> expected;
    for (uint8_t s = 0; s < 12; ++s) expected.push_back(s);
    EXPECT_EQ(stream.Sequences(), expected) << "every message once, in order";
    EXPECT_EQ(stream.Attempts(), static_cast<int>(m_thread->BatchWrites()));
    EXPECT_EQ(m_thread->BatchWrites(), 2u) << "the ten kept, then the rest";
}

TEST_F(BtTransmitBatch, ABatchCutShortByALostConnectionIsNotWrittenAgain)
{
    stream.SetConnected(true);
    stream.cutWriteAt = 20;  // of the 44-byte message 0
    Post(0, 0, 40);
    for (int i = 0; i < 500 && m_thread->BatchWrites() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(m_thread->BatchWrites(), 1u);
    stream.SetConnected(true);
    Post(1, 1);
    ASSERT_TRUE(stream.WaitForBytes(20 + 12, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The adapter may have taken the cut message: it is not written again.
    const std::vector<uint8_t> bytes = stream.Bytes();
    ASSERT_EQ(bytes.size(), 20u + 12u);
    EXPECT_EQ(bytes[20 + 4], 1) << "message 1 follows the part of message 0";
}
