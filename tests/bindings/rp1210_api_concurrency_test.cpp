// Many clients at once through a family library's exports against the
// adapter simulator: 128 clients connecting, sending, reading and
// disconnecting from 16 threads, with and without the adapter dropping the
// connection meanwhile. Every client connects, every call returns in time,
// no thread is left behind, and the adapter sees each successful send
// exactly once and never a send that failed.
// The libraries are loaded from VELKO_TEST_LIBRARY_DIR.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_session.h"
#include "support/wait_until.h"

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

// What the calls of a run may give.
struct Expected {
    // A send's result: 0 only with the adapter online; around an outage
    // also what ends a transmit the outage cut (the hardware error handed to
    // the client, 142, or a transmit timer run out, 159).
    std::function<bool(short)> send;
};

constexpr int kJ1939Clients = kThreads * kClientsPerThread / 2;
constexpr size_t kAllSends = static_cast<size_t>(kJ1939Clients) * kSendsPerClient;

class ManyClients : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_session.started);
        m_threadsBefore = ThreadCount();
    }

    // One thread's life: connect its clients, send with and without
    // blocking, read what came, disconnect. Every result is checked.
    void RunClients(int thread, const Expected& expected)
    {
        // Every connect succeeds, also during an outage: the device and its
        // link exist, and the link keeps its adapter connection active
        // across a reconnection.
        std::vector<short> clients;
        for (int c = 0; c < kClientsPerThread; ++c) {
            const short id = m_session.Connect(c % 2 == 0 ? "J1939" : "CAN", 2);
            Record(id >= 0 && id < 128, "connect", id);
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
                Record(expected.send(result), "send", result);
                std::lock_guard<std::mutex> hold(m_lock);
                m_sends.push_back({Tag(thread, static_cast<int>(c), send), result});
            }
            for (short client : clients) {
                char buffer[256];
                const short n = m_session.read(client, buffer, sizeof buffer, 0);
                Record(n >= 0 || -n >= 128, "read", n);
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
    bool RunAll(const Expected& expected, const std::function<void()>& meanwhile)
    {
        std::vector<std::future<void>> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.push_back(std::async(std::launch::async, [this, t, &expected] { RunClients(t, expected); }));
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

    // The settle point of a run: the last client gone, the device is torn
    // down (its threads are gone) and the adapter has read the connection to
    // its end, so nothing more of the run can arrive. False when that does
    // not come within the time-outs.
    bool Settled()
    {
        return WaitForThreadCount(m_threadsBefore, 10000) == m_threadsBefore &&
               WaitUntil([this] { return !m_session.sim->Connected(); }, 10000);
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

// With the adapter online every call succeeds and the adapter sees every
// send once.
TEST_F(ManyClients, EverySuccessfulSendReachesTheAdapterExactlyOnce)
{
    ASSERT_TRUE(RunAll(Expected{[](short result) { return result == 0; }}, nullptr));
    EXPECT_TRUE(m_failures.empty()) << m_failures.size() << " calls failed, the first: " << m_failures.front();
    ASSERT_EQ(m_sends.size(), kAllSends);
    ASSERT_TRUE(Settled()) << ThreadNames();
    const auto seen = Arrivals();
    for (const SendResult& send : m_sends) {
        const auto found = seen.find(send.tag);
        const int times = found == seen.end() ? 0 : found->second;
        EXPECT_EQ(times, send.result == 0 ? 1 : 0)
            << "send " << int(send.tag[1]) << "/" << int(send.tag[2]) << "/" << int(send.tag[3]) << ", result "
            << send.result;
    }
    EXPECT_EQ(seen.size(), kAllSends);
}

// The adapter drops the connection twice while the clients work: every call
// still returns a code in time and no send reaches the adapter twice. (Around
// an outage the results do not tell what reached the adapter: a send that
// succeeded may be lost with the batch it was in, and a blocking send whose
// frame was already on its way is ended with the outage's 142.)
TEST_F(ManyClients, AdapterDroppingTheConnectionMeanwhile)
{
    const Expected aroundOutages{[](short result) { return result == 0 || result == 142 || result == 159; }};
    ASSERT_TRUE(RunAll(aroundOutages, [this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        m_session.sim->DropConnection(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        m_session.sim->DropConnection(true);
    }));
    EXPECT_TRUE(m_failures.empty()) << m_failures.size() << " calls failed, the first: " << m_failures.front();
    ASSERT_EQ(m_sends.size(), kAllSends);
    ASSERT_TRUE(Settled()) << ThreadNames();
    const auto seen = Arrivals();
    for (const SendResult& send : m_sends) {
        const auto found = seen.find(send.tag);
        const int times = found == seen.end() ? 0 : found->second;
        EXPECT_LE(times, 1) << "send " << int(send.tag[1]) << "/" << int(send.tag[2]) << "/" << int(send.tag[3]);
    }
}

}  // namespace
