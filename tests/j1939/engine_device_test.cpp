// The J1939 engine inside a device whose link is scripted: what a link that
// reports transmissions later, a transmit thread held up by the adapter, or
// a device being torn down do to the engine and to its clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "api/client.h"
#include "core/device.h"
#include "core/device_tx_queue.h"
#include "j1939/j1939_dll.h"
#include "support/client_device_env.h"
#include "support/device_test_support.h"
#include "support/elapsed_timer.h"

namespace {

using namespace velko_test;
using namespace velko_rp1210;

constexpr uint8_t kOurs = 0x80;

// The scripted link's frames of the engine with PDU format pf.
std::vector<std::vector<uint8_t>> EngineFrames(ScriptedLinkState& link, uint8_t pf)
{
    std::vector<std::vector<uint8_t>> frames;
    for (const LinkCall& call : link.Calls(LinkOp::PutFrame)) {
        if (call.bytes.size() == 19 && call.bytes[1] == RP1210_CAN && call.bytes[8] == pf) frames.push_back(call.bytes);
    }
    return frames;
}

// The adapter's echo of a frame the driver sent: the sender's IDs, a
// timestamp, the identifier and the data.
std::vector<uint8_t> Echo(const std::vector<uint8_t>& sent)
{
    std::vector<uint8_t> echo(sent.size() + 4, 0);
    std::copy(sent.begin(), sent.begin() + 7, echo.begin());
    echo[9] = 0x10;
    std::copy(sent.begin() + 7, sent.end(), echo.begin() + 11);
    echo[2] = 0;
    echo[3] = static_cast<uint8_t>(echo.size() - 4);
    return echo;
}

// A 29-bit frame of another node on CAN channel 1.
std::vector<uint8_t> BusFrame(uint32_t id, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> f(15 + data.size(), 0);
    const uint8_t head[15] = {1, RP1210_CAN, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0x20, 0,
                              static_cast<uint8_t>(0x80 | (id >> 24)), static_cast<uint8_t>(id >> 16),
                              static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
    std::copy(head, head + 15, f.begin());
    std::copy(data.begin(), data.end(), f.begin() + 15);
    f[3] = static_cast<uint8_t>(f.size() - 4);
    return f;
}

std::vector<uint8_t> Name(uint8_t top) { return {0, 0, 0, 0, 0, 0, 0, top}; }

// The J1939 messages a test client was handed (PGN bytes 0 and 1).
size_t MessagesOf(DeviceTestClient* client, uint32_t pgn)
{
    size_t n = 0;
    for (const ClientCall& call : client->Calls(ClientCall::PutMessage)) {
        if (call.bytes.size() >= 17 && call.bytes[1] == RP1210_J1939 &&
            (call.bytes[11] | (call.bytes[12] << 8)) == static_cast<int>(pgn))
            ++n;
    }
    return n;
}

class EngineInDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        CDevice::SetJ1939EngineMaker(&MakeJ1939Engine);
        env.NextLink()->SetSupportResult(1);
        client = env.Connect("J1939", RP1210_J1939, 2);
        ASSERT_NE(client, nullptr);
        device = client->Device();
        link = env.LastLink();
        engine = dynamic_cast<J1939DLL*>(device->J1939Engine(RP1210_J1939));
        ASSERT_NE(engine, nullptr);
    }
    void TearDown() override
    {
        if (link) link->HoldPutFrame(false);
        for (DeviceTestClient* c : {other, client}) {
            if (c != nullptr) env.Disconnect(c);
        }
    }
    bool Claim(DeviceTestClient* c, uint8_t address, uint8_t nameTop = 0x50)
    {
        std::vector<uint8_t> name = Name(nameTop);
        if (device->ProtectAddress(c->ClientId(), address, name.data(), 153, RP1210_J1939) != 0) return false;
        return WaitUntil([&] { return engine->SlotState(c->ClientId()) == J1939DLL::kStateClaimed; }, 2000);
    }

    DeviceTestEnv env;
    DeviceTestClient* client = nullptr;
    DeviceTestClient* other = nullptr;
    CDevice* device = nullptr;
    std::shared_ptr<ScriptedLinkState> link;
    J1939DLL* engine = nullptr;
};

// Every call into a client (claim results, the adapter command) is made on
// the engine's thread with neither the device lock the receive thread holds
// nor the engine's lock held.
TEST_F(EngineInDevice, ClaimResultsReachTheClientWithoutDeviceOrEngineLock)
{
    client->ProbeDeviceLock(device);
    client->ProbeLockToo(engine->Section());
    ASSERT_TRUE(Claim(client, 0x25));
    link->Inject(BusFrame(0x18EEFF25, Name(0x10)));  // a lower NAME takes it
    ASSERT_TRUE(client->WaitFor(ClientCall::SetJ1939Address, 2, 2000));
    ASSERT_TRUE(client->WaitFor(ClientCall::SendCommand, 2, 2000));
    const auto results = client->Calls(ClientCall::SetJ1939Address);
    EXPECT_EQ(results[0].status, 3);
    EXPECT_EQ(results[1].status, 5);
    EXPECT_EQ(results[1].value, 0x25);
    const auto commands = client->Calls(ClientCall::SendCommand);
    EXPECT_EQ(commands[0].bytes, (std::vector<uint8_t>{'T', 0x25, 1}));
    EXPECT_EQ(commands[1].bytes, (std::vector<uint8_t>{'T', 0x25, 0}));
    EXPECT_GE(client->ProbedCalls(), 4);
    EXPECT_EQ(client->CallsUnderDeviceLock(), 0);
}

// A release waits for the client's transmit ring to drain: at most 3000 ms,
// and without the engine lock, so the engine serves others meanwhile.
TEST_F(EngineInDevice, ReleaseWaitsBoundedAndWithoutTheEngineLock)
{
    other = env.Connect("J1939", RP1210_J1939, 2);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(Claim(client, 0x26));
    // The adapter stops taking frames: one message sits in the link, the
    // next stays in the client's ring.
    link->HoldPutFrame(true);
    const std::vector<uint8_t> message = {0xCA, 0xFE, 0, 6, 0x26, 0xFF, 1, 2};
    ASSERT_EQ(device->Send(client, RP1210_COMMAND_MESSAGE, 0, message.data(), static_cast<short>(message.size())), 0);
    ASSERT_TRUE(link->WaitFor(LinkOp::PutFrame, 2, 2000));
    ASSERT_EQ(device->Send(client, RP1210_COMMAND_MESSAGE, 0, message.data(), static_cast<short>(message.size())), 0);

    const ElapsedTimer releasing;
    auto release = std::async(std::launch::async, [&] {
        return device->ProtectAddress(client->ClientId(), 255, nullptr, 148, RP1210_J1939);
    });
    // The release gives the slot up first, then waits for the ring.
    ASSERT_TRUE(WaitUntil([&] { return engine->SlotState(client->ClientId()) == J1939DLL::kStateNone; }, 5000));
    std::vector<uint8_t> name = Name(0x60);
    EXPECT_EQ(device->ProtectAddress(other->ClientId(), 0x27, name.data(), 153, RP1210_J1939), 0);
    EXPECT_EQ(release.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "another client's claim went through while the release waited";
    // The ring never drains while the adapter holds its frames: the release
    // waits its 3000 ms and ends by itself (the 10 s keep 7 s of slack).
    ASSERT_EQ(release.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the release ends by itself";
    EXPECT_GE(releasing.Milliseconds(), 2900) << "the release waited for the ring";
    EXPECT_EQ(release.get(), 0);
    ASSERT_TRUE(client->WaitFor(ClientCall::SetJ1939Address, 2, 2000));
    EXPECT_EQ(client->Calls(ClientCall::SetJ1939Address).back().value, 255);
}

// While the adapter holds the channel's transmissions, the transport queue
// fills up with answers to requests; the receive thread drops the answers
// it cannot queue and goes on delivering.
TEST_F(EngineInDevice, ReceiveThreadGoesOnWhenTheTransportQueueIsFull)
{
    ASSERT_TRUE(Claim(client, 0x28));
    link->Inject({7, RP1210_CAN, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF});  // pause CAN channel 1
    for (int i = 0; i < 300; ++i) link->Inject(BusFrame(0x18EAFF07, {0x00, 0xEE, 0x00}));
    link->Inject(BusFrame(0x18FECA07, {0xAA}));
    EXPECT_TRUE(WaitUntil([&] { return MessagesOf(client, 0xFECA) == 1; }, 5000))
        << "the frame after the flood is delivered";
    EXPECT_EQ(MessagesOf(client, 0xEA00), 300u);
    const size_t before = EngineFrames(*link, 0xEE).size();
    link->Inject({7, RP1210_CAN, 0, 4, 0xFF, 0xFF, 0xFF, 0x00});  // resume
    // A broadcast transfer queued now goes out behind everything the queue
    // held: once its announcement is out, every queued answer is.
    std::vector<uint8_t> bam = {0xEC, 0xFE, 0, 0x86, 0x28, 0xFF};
    bam.resize(20, 0x5A);
    ASSERT_EQ(device->Send(client, RP1210_COMMAND_MESSAGE, 0, bam.data(), static_cast<short>(bam.size())), 0);
    EXPECT_TRUE(WaitUntil([&] { return !EngineFrames(*link, 0xEC).empty(); }, 5000));
    EXPECT_EQ(EngineFrames(*link, 0xEE).size(), before + CDeviceTxQ::kTransportQueueFrames)
        << "the answers the full queue held go out, the others were dropped";
}

// A broadcast transfer of p packets takes about p x 50 ms: a blocking send
// of one outlasts a shorter blocking time-out, and the echo of its last
// packet completes it. The link here echoes nothing by itself: the test
// echoes each frame, and the engine sends the next one only after that.
TEST(EngineInClientDevice, BlockingBroadcastOutlastsAShortBlockingTimeout)
{
    CDevice::SetJ1939EngineMaker(&MakeJ1939Engine);
    ClientDeviceEnv env;
    CRp1210Client* client = env.Connect("J1939", 2);
    ASSERT_NE(client, nullptr);
    auto link = env.devices.LastLink();
    char timeout[2] = {10, 10};  // 100 ms
    ASSERT_EQ(client->SendCommand(215, timeout, 2, 0), 0);
    std::vector<uint8_t> name = Name(0x50);
    ASSERT_EQ(client->Device()->ProtectAddress(client->ClientId(), kOurs, name.data(), 153, RP1210_J1939), 0);
    ASSERT_TRUE(WaitUntil([&] { return client->ClaimState() == 3; }, 2000));

    std::vector<uint8_t> message = {0xEC, 0xFE, 0, 0x86, kOurs, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    auto send = std::async(std::launch::async, [&] {
        return client->SendMessage(reinterpret_cast<char*>(message.data()), static_cast<short>(message.size()), 0, 1);
    });
    ASSERT_TRUE(WaitUntil([&] { return EngineFrames(*link, 0xEC).size() == 1; }, 2000));
    link->Inject(Echo(EngineFrames(*link, 0xEC)[0]));  // the announcement
    ASSERT_TRUE(WaitUntil([&] { return EngineFrames(*link, 0xEB).size() == 1; }, 2000));
    link->Inject(Echo(EngineFrames(*link, 0xEB)[0]));
    ASSERT_TRUE(WaitUntil([&] { return EngineFrames(*link, 0xEB).size() == 2; }, 2000));
    EXPECT_EQ(send.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "not failed by the 100 ms time-out";
    link->Inject(Echo(EngineFrames(*link, 0xEB)[1]));
    ASSERT_EQ(send.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(send.get(), 0);
    EXPECT_EQ(env.Disconnect(client), 0);
}

// Once stopped, the engine's entry points return at once and touch nothing
// it has freed.
TEST(EngineStopped, EntryPointsReturnAtOnceAfterKill)
{
    DeviceTestEnv env;
    env.NextLink()->SetSupportResult(1);
    DeviceTestClient* client = env.Connect("J1939", RP1210_J1939, 2);
    ASSERT_NE(client, nullptr);
    CDevice* device = client->Device();
    J1939DLL engine(*device, RP1210_CAN, RP1210_J1939);
    ASSERT_EQ(engine.Init(), 0);
    engine.Kill();

    std::vector<uint8_t> name = Name(0x50);
    EXPECT_EQ(engine.ProtectAddress(client->ClientId(), 0x30, name.data(), 153), 142);
    EXPECT_EQ(engine.ProtectAddress(client->ClientId(), 255, nullptr, 148), 0);
    std::vector<uint8_t> frame(kMaxFrameSize, 0);
    const std::vector<uint8_t> bam = {1, RP1210_J1939, 0, 27, 2, 0, 7, 0xEC, 0xFE, 0, 0x86, 0x30, 0xFF,
                                      1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    std::copy(bam.begin(), bam.end(), frame.begin());
    EXPECT_EQ(engine.PutMsg(reinterpret_cast<BufferMsg*>(frame.data())), 0);
    std::vector<uint8_t> claim = BusFrame(0x18EEFF30, Name(0x10));
    claim.insert(claim.begin() + 11, 1);  // as the dispatcher hands it over
    claim[3] = static_cast<uint8_t>(claim.size() - 4);
    claim[12] &= 0x7F;
    std::copy(claim.begin(), claim.end(), frame.begin());
    EXPECT_EQ(engine.PutCanMsg(reinterpret_cast<BufferMsg*>(frame.data())), 0);
    EXPECT_EQ(engine.TransmitTransfers(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(MessagesOf(client, 0xEE00), 0u) << "nothing delivered";
    env.Disconnect(client);
}

}  // namespace
