// Many clients at once through a family library's exports against the
// adapter simulator: 128 clients connecting, sending, reading and
// disconnecting from 16 threads, with and without the adapter dropping the
// connection meanwhile. Every call returns a result code in time, no thread
// is left behind, and the adapter sees each successful send exactly once and
// never a send that failed.
// The libraries are loaded from VELKO_TEST_LIBRARY_DIR.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_session.h"

namespace {

using namespace velko_test;
using velko_sim::DriverMessage;

constexpr int kThreads = 16;
constexpr int kClientsPerThread = 8;  // 128 in all: the whole client table
constexpr int kSendsPerClient = 6;

// The 8 data bytes that name one send: thread, client, send, and a marker.
std::vector<uint8_t> Tag(int thread, int client, int send)
{
    return {0xC0, static_cast<uint8_t>(thread), static_cast<uint8_t>(client), static_cast<uint8_t>(send),
            0x5A, 0xA5, 0x0F, 0xF0};
}

struct SendResult {
    std::vector<uint8_t> tag;
    short result;
};

bool IsCode(short result) { return result == 0 || result >= 128; }

class ManyClients : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_session.started);
        m_threadsBefore = ThreadCount();
    }

    // One thread's life: connect its clients, send with and without
    // blocking, read what came, disconnect. Every result is recorded.
    void RunClients(int thread)
    {
        std::vector<short> clients;
        for (int c = 0; c < kClientsPerThread; ++c) {
            const short id = m_session.Connect(c % 2 == 0 ? "J1939" : "CAN", 2);
            Record(IsCode(id) || id < 128, "connect", id);
            if (id >= 0 && id < 128) clients.push_back(id);
        }
        for (int send = 0; send < kSendsPerClient; ++send) {
            for (size_t c = 0; c < clients.size(); ++c) {
                // Only the J1939 clients send: their messages become single
                // CAN frames whose data the adapter sees unchanged.
                if (c % 2 != 0) continue;
                std::vector<uint8_t> message = J1939(0xFECA, 6, 0xF9, 0xFF, Tag(thread, static_cast<int>(c), send));
                const short block = static_cast<short>(send % 2);
                const short result = m_session.send(clients[c], reinterpret_cast<char*>(message.data()),
                                                    static_cast<short>(message.size()), 0, block);
                Record(IsCode(result), "send", result);
                std::lock_guard<std::mutex> hold(m_lock);
                m_sends.push_back({Tag(thread, static_cast<int>(c), send), result});
            }
            for (short client : clients) {
                char buffer[256];
                const short n = m_session.read(client, buffer, sizeof buffer, 0);
                Record(n >= 0 || IsCode(static_cast<short>(-n)), "read", n);
            }
        }
        for (short client : clients) {
            const short result = m_session.disconnect(client);
            Record(result == 0, "disconnect", result);
        }
    }

    void Record(bool ok, const char* call, short result)
    {
        if (ok) return;
        std::lock_guard<std::mutex> hold(m_lock);
        m_failures.push_back(std::string(call) + " gave " + std::to_string(result));
    }

    // Runs the threads; false when one of them did not finish in time.
    bool RunAll(const std::function<void()>& meanwhile)
    {
        std::vector<std::future<void>> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.push_back(std::async(std::launch::async, [this, t] { RunClients(t); }));
        }
        if (meanwhile) meanwhile();
        bool finished = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (auto& thread : threads) {
            finished = thread.wait_until(deadline) == std::future_status::ready && finished;
        }
        if (!finished) {
            // The test fails; the process cannot end while a call hangs.
            std::abort();
        }
        return finished;
    }

    // How often the adapter saw each send's data.
    std::map<std::vector<uint8_t>, int> Arrivals() const
    {
        std::map<std::vector<uint8_t>, int> seen;
        for (const DriverMessage& m : m_session.sim->Messages()) {
            if (!m.IsMessage(1) || m.bytes.size() < 8) continue;
            std::vector<uint8_t> tail(m.bytes.end() - 8, m.bytes.end());
            if (tail[0] == 0xC0 && tail[4] == 0x5A && tail[7] == 0xF0) ++seen[tail];
        }
        return seen;
    }

    ApiSession m_session;
    int m_threadsBefore = 0;
    std::mutex m_lock;  // guards the two lists below
    std::vector<SendResult> m_sends;
    std::vector<std::string> m_failures;
};

TEST_F(ManyClients, EverySuccessfulSendReachesTheAdapterExactlyOnce)
{
    ASSERT_TRUE(RunAll(nullptr));
    EXPECT_TRUE(m_failures.empty()) << m_failures.front();
    // The echoes of the last sends may still be on their way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto seen = Arrivals();
    size_t succeeded = 0;
    for (const SendResult& send : m_sends) {
        const auto found = seen.find(send.tag);
        const int times = found == seen.end() ? 0 : found->second;
        if (send.result == 0) {
            ++succeeded;
            EXPECT_EQ(times, 1) << "send " << int(send.tag[1]) << "/" << int(send.tag[2]) << "/" << int(send.tag[3]);
        } else {
            EXPECT_EQ(times, 0) << "failed send reached the adapter, result " << send.result;
        }
    }
    EXPECT_EQ(succeeded, m_sends.size()) << "with the adapter online every send succeeds";
    EXPECT_EQ(WaitForThreadCount(m_threadsBefore, 5000), m_threadsBefore);
}

// The adapter drops the connection twice while the clients work: every call
// still returns a code in time and no send reaches the adapter twice. (Around
// an outage the results do not tell what reached the adapter: a send that
// succeeded may be lost with the batch it was in, and a blocking send whose
// frame was already on its way is ended with the outage's 142.)
TEST_F(ManyClients, AdapterDroppingTheConnectionMeanwhile)
{
    ASSERT_TRUE(RunAll([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        m_session.sim->DropConnection(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        m_session.sim->DropConnection(true);
    }));
    EXPECT_TRUE(m_failures.empty()) << m_failures.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto seen = Arrivals();
    for (const SendResult& send : m_sends) {
        const auto found = seen.find(send.tag);
        const int times = found == seen.end() ? 0 : found->second;
        EXPECT_LE(times, 1) << "send " << int(send.tag[1]) << "/" << int(send.tag[2]) << "/" << int(send.tag[3]);
    }
    EXPECT_EQ(WaitForThreadCount(m_threadsBefore, 8000), m_threadsBefore);
}

}  // namespace
