// A device's end: every thread it started (transmit, receive, confirmation
// timers) is gone once its last client leaves, also after a burst of
// clients sending while frames arrive and a client disconnects.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/connections.h"
#include "core/device.h"
#include "core/device_release_threads.h"
#include "core/device_registry.h"
#include "core/device_tx_queue.h"
#include "support/device_test_support.h"

using namespace velko_rp1210;
using velko_test::ClientCall;
using velko_test::DeviceTestClient;
using velko_test::DeviceTestEnv;
using velko_test::LinkOp;
using velko_test::RxFrame;
using velko_test::StatusFrame;
using velko_test::BaselineThreads;
using velko_test::ThreadCount;
using velko_test::WaitUntil;

using Bytes = std::vector<uint8_t>;

namespace {

short SendMessage(DeviceTestClient* client, const Bytes& message, uint8_t handle)
{
    client->Lock();
    short result = client->Device()->Send(client, RP1210_COMMAND_MESSAGE, handle, message.data(),
                                          static_cast<short>(message.size()));
    client->Unlock();
    return result;
}

Bytes LongJ1939(uint8_t destination)
{
    Bytes message = {0x00, 0xEF, 0x00, 0x06, 0x21, destination};
    message.resize(24, 0x11);
    return message;
}

}  // namespace

TEST(DeviceTeardown, NoThreadIsLeftOnceTheLastClientLeaves)
{
    const int before = BaselineThreads();
    {
        DeviceTestEnv env;
        env.InstallJ1939Engines();
        env.NextLink()->SetSupportResult(1);
        DeviceTestClient* j1939 = env.Connect("J1939", RP1210_J1939, 2);
        DeviceTestClient* iso = env.Connect("ISO15765", RP1210_ISO15765, 3);
        ASSERT_NE(j1939, nullptr);
        ASSERT_NE(iso, nullptr);
        auto link = env.LastLink();
        EXPECT_EQ(ThreadCount(), before + 2) << "one transmit and one receive thread";

        ASSERT_EQ(SendMessage(j1939, LongJ1939(0x05), 1), 0);
        ASSERT_EQ(SendMessage(j1939, LongJ1939(0x05), 2), 0);  // held
        Bytes longIso = {0x00, 0x00, 0x00, 0x07, 0xE0};
        longIso.resize(200, 0x22);
        ASSERT_EQ(SendMessage(iso, longIso, 3), 0);
        ASSERT_TRUE(link->WaitFor(LinkOp::PutFrame, 2, 5000));
        ASSERT_TRUE(WaitUntil([&] { return j1939->Device()->TxQ()->ConfirmationCount() == 2; }, 5000));
        EXPECT_EQ(ThreadCount(), before + 4) << "and one timer per awaited transfer";

        env.Disconnect(iso);
        EXPECT_EQ(DeviceCount(), 1);
        env.Disconnect(j1939);
        EXPECT_EQ(DeviceCount(), 0);
        EXPECT_EQ(link->Count(LinkOp::Close), 2u);
        EXPECT_EQ(link->Count(LinkOp::Destroyed), 1u);
    }
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= before; }, 2000)) << ThreadCount() << " vs " << before << ": " << velko_test::ThreadNames();
}

TEST(DeviceTeardown, ClientsSendWhileFramesArriveAndOneClientLeaves)
{
    const int before = BaselineThreads();
    DeviceTestEnv env;
    env.InstallJ1939Engines();
    env.NextLink()->SetSupportResult(1);

    struct Sender {
        const char* name;
        RP1210_PROTOCOL protocol;
        Bytes message;
    };
    const Sender senders[] = {
        {"J1708", RP1210_J1708, {0x80, 0x01, 0x02}},
        {"J1708", RP1210_J1708, {0x81, 0x03}},
        {"CAN", RP1210_CAN, {0x00, 0x07, 0xE0, 0x01, 0x02}},
        {"J1939", RP1210_J1939, {0x00, 0xEF, 0x00, 0x06, 0x21, 0x05, 0x01}},
        {"ISO15765", RP1210_ISO15765, {0x00, 0x00, 0x00, 0x07, 0xE0, 0x01}},
    };
    std::vector<DeviceTestClient*> clients;
    for (const Sender& sender : senders) {
        DeviceTestClient* client = env.Connect(sender.name, sender.protocol, 2);
        ASSERT_NE(client, nullptr) << sender.name;
        clients.push_back(client);
    }
    auto link = env.LastLink();
    CDevice* device = clients[0]->Device();

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < clients.size(); ++i) {
        DeviceTestClient* client = clients[i];
        client->AddRef();  // the sending thread's own, as an API call holds one
        Bytes message = senders[i].message;
        threads.emplace_back([&stop, client, message, i] {
            for (int n = 0; n < 400 && !stop.load(); ++n) {
                SendMessage(client, message, static_cast<uint8_t>(1 + n % 100));
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                if (n % 100 == 99) {
                    client->Lock();
                    client->Device()->TxFlush(client);
                    client->Unlock();
                }
                if (i == 3 && n % 100 == 0) {
                    SendMessage(client, LongJ1939(static_cast<uint8_t>(n / 100)), 200);
                }
            }
            client->Release();
        });
    }
    threads.emplace_back([&] {
        Bytes status(24, 0);
        for (int n = 0; n < 1500 && !stop.load(); ++n) {
            switch (n % 6) {
            case 0: link->Inject(RxFrame(RP1210_CAN, {0x98, 0xFE, 0xCA, 0x00, 0x01})); break;
            case 1: link->Inject(RxFrame(RP1210_J1708, {0x80, 0x01}, clients[1]->ClientId(), 5)); break;
            case 2: link->Inject(RxFrame(RP1210_J1708, {0x80}, 0xFF, 0xFE, 2)); break;
            case 3:
                status[0] = static_cast<uint8_t>(n % 12 == 3 ? 0x00 : 0x01);
                link->Inject(StatusFrame(status));
                break;
            case 4: link->Inject({20, 0x10, 0x02, 0x00, 0xAA, 0xBB}); break;
            case 5: link->Inject(RxFrame(RP1210_CAN, {0x40, 0x00, 0x00, 0x00, 0x21, 0x05})); break;
            }
        }
    });

    // One client leaves in the middle of it all.
    ASSERT_TRUE(link->WaitFor(LinkOp::PutFrame, 50, 10000)) << link->Count(LinkOp::PutFrame);
    env.Disconnect(clients[0]);
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_GT(clients[2]->Count(ClientCall::PutMessage), 0u);
    EXPECT_GT(link->Count(LinkOp::PutFrame), 50u);
    for (size_t i = 1; i < clients.size(); ++i) {
        env.Disconnect(clients[i]);
    }
    EXPECT_EQ(DeviceCount(), 0);
    (void)device;
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= before; }, 2000)) << ThreadCount() << " vs " << before << ": " << velko_test::ThreadNames();
}

// A client's last reference may go on one of its device's own threads: the
// receive thread handling a transmit record, or the transmit thread ending a
// flush, each waiting for the client's lock while the client disconnects and
// its other holders let go. Releasing the device there must not destroy the
// device under the thread that runs it.
class LastReferenceOnADeviceThread : public ::testing::TestWithParam<const char*> {};

TEST_P(LastReferenceOnADeviceThread, EndsTheDeviceElsewhere)
{
    const int before = BaselineThreads();
    DeviceTestEnv env;
    DeviceTestClient* client = env.Connect("J1708", RP1210_J1708, 2);
    ASSERT_NE(client, nullptr);
    auto link = env.LastLink();
    CDevice* device = client->Device();
    const int32_t held = client->RefCount();  // table, slot and the test's own

    client->Lock();
    if (std::string(GetParam()) == "receive") {
        // The transmit-started record waits at the client's lock.
        ASSERT_EQ(device->Send(client, RP1210_COMMAND_MESSAGE, 1, "\x80\x01", 2), 0);
        ASSERT_TRUE(link->WaitFor(LinkOp::PutFrame, 1, 5000));
    } else {
        // The end-of-flush token waits at the client's lock.
        ASSERT_EQ(device->TxFlush(client), 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return client->RefCount() == held + 1; }, 5000)) << client->RefCount();

    // Leaves as a real client does, without waiting for the device's
    // threads: the waiting thread keeps the last reference.
    device->Disconnect(client);
    client->Disconnect();
    client->Release();
    client->Unlock();

    EXPECT_TRUE(WaitUntil([] { return DeviceCount() == 0; }, 10000));
    EXPECT_TRUE(link->WaitFor(LinkOp::Destroyed, 1, 10000));
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= before; }, 5000))
        << ThreadCount() << " vs " << before << ": " << velko_test::ThreadNames();
}

INSTANTIATE_TEST_SUITE_P(DeviceTeardown, LastReferenceOnADeviceThread, ::testing::Values("receive", "transmit"));

// Leaves the client's last reference with the device's receive thread (the
// transmit-started record waits at the client's lock), as a client that
// disconnects while that thread delivers to it.
void LeaveWithTheReceiveThreadHoldingTheClient(DeviceTestClient* client,
                                               const std::shared_ptr<velko_test::ScriptedLinkState>& link)
{
    CDevice* device = client->Device();
    const int32_t held = client->RefCount();
    client->Lock();
    ASSERT_EQ(device->Send(client, RP1210_COMMAND_MESSAGE, 1, "\x80\x01", 2), 0);
    ASSERT_TRUE(link->WaitFor(LinkOp::PutFrame, 1, 5000));
    ASSERT_TRUE(WaitUntil([&] { return client->RefCount() == held + 1; }, 5000)) << client->RefCount();
    device->Disconnect(client);
    client->Disconnect();
    client->Release();
    client->Unlock();
}

// The helper that releases such a device is collected by the client table's
// shutdown at unload: when the shutdown returns the device is gone, even
// while its teardown is slow.
TEST(DeviceReleaseHelpers, TheClientTableShutdownWaitsForThem)
{
    DeviceTestEnv env;
    DeviceTestClient* client = env.Connect("J1708", RP1210_J1708, 2);
    ASSERT_NE(client, nullptr);
    auto link = env.LastLink();
    link->HoldClose(true);
    LeaveWithTheReceiveThreadHoldingTheClient(client, link);
    ASSERT_TRUE(link->WaitFor(LinkOp::Close, 1, 10000));  // the helper tears down
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        link->HoldClose(false);
    });
    g_Connections.Shutdown();
    EXPECT_EQ(link->Count(LinkOp::Destroyed), 1u);
    EXPECT_EQ(DeviceCount(), 0);
    release.join();
}

// With no thread to be had, the release waits for the next collection and
// the device is still freed then.
TEST(DeviceReleaseHelpers, AReleaseWithoutAThreadRunsAtTheNextCollection)
{
    DeviceTestEnv env;
    DeviceTestClient* client = env.Connect("J1708", RP1210_J1708, 2);
    ASSERT_NE(client, nullptr);
    auto link = env.LastLink();
    SetDeviceReleaseThreadsRefused(true);
    LeaveWithTheReceiveThreadHoldingTheClient(client, link);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(DeviceCount(), 1) << "kept for the next collection";
    SetDeviceReleaseThreadsRefused(false);
    g_Connections.Shutdown();
    EXPECT_EQ(DeviceCount(), 0);
    EXPECT_EQ(link->Count(LinkOp::Destroyed), 1u);
}
