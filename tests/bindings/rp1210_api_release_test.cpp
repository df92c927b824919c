// Who gives a client its last reference: the API call that disconnected it
// (a disconnect, or a reset through command 0) waits until every other
// holder, a device thread delivering to the client say, has let go, so the
// client is always torn down on that caller's thread; a disconnect that
// finds the client already being disconnected returns at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/connections.h"
#include "api/rp1210_api.h"
#include "support/recording_client.h"

namespace {

using velko_rp1210::CClient;
using velko_rp1210::g_Connections;

std::atomic<std::thread::id> g_destroyedOn{};

// Reset (command 0) disconnects the client, as the driver's client does with
// one client connected. The first Disconnect may be held at a latch.
class ReleasedClient : public velko_test::RecordingClient {
public:
    ~ReleasedClient() override { g_destroyedOn.store(std::this_thread::get_id()); }

    short SendCommand(short command, char* data, short length, int internal) override
    {
        RecordingClient::SendCommand(command, data, length, internal);
        return command == 0 ? Disconnect() : 0;
    }
    // The first call marks the client disconnected, waits at the latch, then
    // unlists it; every later call gives 148.
    short Disconnect() override
    {
        if (m_disconnecting.exchange(true)) return 148;
        m_inside.set_value();
        m_latch.wait();
        return RecordingClient::Disconnect();
    }

    // Lets the first Disconnect run at once.
    void Unlatched() { m_open.set_value(); }
    std::future<void> Inside() { return m_inside.get_future(); }

private:
    std::atomic<bool> m_disconnecting{false};
    std::promise<void> m_inside;
    std::promise<void> m_open;
    std::shared_future<void> m_latch{m_open.get_future().share()};
};

// A listed client whose creator's reference has been given back, as after a
// connect: the table holds it.
ReleasedClient* ListedClient()
{
    auto* client = new ReleasedClient;
    EXPECT_EQ(client->Join(), 0);
    client->Release();
    return client;
}

// Holds one look-up reference on another thread, as a device thread does
// while it delivers to the client, for ms milliseconds.
std::thread HoldFor(short id, int ms, std::atomic<bool>* released)
{
    CClient* held = g_Connections.GetClient(id);
    EXPECT_NE(held, nullptr);
    return std::thread([held, ms, released] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        released->store(true);
        held->Release();
    });
}

TEST(LastReference, ResetWaitsForOtherHoldersAndEndsTheClientOnTheCallersThread)
{
    ReleasedClient* client = ListedClient();
    client->Unlatched();
    std::atomic<bool> released{false};
    std::thread device = HoldFor(0, 300, &released);
    EXPECT_EQ(velko_rp1210::RP1210_SendCommand(0, 0, nullptr, 0), 0);
    EXPECT_TRUE(released.load());
    EXPECT_EQ(g_destroyedOn.load(), std::this_thread::get_id());
    device.join();
    EXPECT_EQ(g_Connections.GetClient(0), nullptr);
}

TEST(LastReference, DisconnectWaitsForOtherHoldersAndEndsTheClientOnTheCallersThread)
{
    ReleasedClient* client = ListedClient();
    client->Unlatched();
    std::atomic<bool> released{false};
    std::thread device = HoldFor(0, 300, &released);
    EXPECT_EQ(velko_rp1210::RP1210_ClientDisconnect(0), 0);
    EXPECT_TRUE(released.load());
    EXPECT_EQ(g_destroyedOn.load(), std::this_thread::get_id());
    device.join();
    EXPECT_EQ(velko_rp1210::RP1210_ClientDisconnect(0), 129);
}

TEST(LastReference, ASecondDisconnectReturnsAtOnce)
{
    ReleasedClient* client = ListedClient();
    std::future<void> inside = client->Inside();
    std::thread::id firstThread;
    std::future<short> first = std::async(std::launch::async, [&firstThread] {
        firstThread = std::this_thread::get_id();
        return velko_rp1210::RP1210_ClientDisconnect(0);
    });
    inside.wait();
    // The first disconnect is under way and holds its reference: the second
    // finds the client disconnecting, gets 148 and does not wait for it.
    EXPECT_EQ(velko_rp1210::RP1210_ClientDisconnect(0), 148);
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    client->Unlatched();
    EXPECT_EQ(first.get(), 0);
    EXPECT_EQ(g_destroyedOn.load(), firstThread);
}

}  // namespace
