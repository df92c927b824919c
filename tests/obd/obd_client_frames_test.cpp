// The OBD engine's client frames through a device with a scripted link: the
// echo of every command frame, the reply frame, frames without the marker
// or too long for the command ring, commands that wait for a link, and the
// engine's threads at its last release.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "bindings/api_session.h"
#include "core/device.h"
#include "core/device_registry.h"
#include "obd/obd_engine.h"
#include "support/device_test_support.h"

namespace {

using namespace velko_rp1210;
using velko_test::ClientCall;
using velko_test::DeviceTestClient;
using velko_test::DeviceTestEnv;
using velko_test::LinkOp;
using velko_test::WaitUntil;
using Bytes = std::vector<uint8_t>;

class ClientFrames : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A first thread, so a sanitizer's own helper thread is already
        // there when the count is taken.
        std::thread([] {}).join();
        threadsBefore = velko_test::ThreadCount();
        link = env.NextLink();
        CDevice::SetObdEngineMaker(&MakeObdEngine);
        short result = 0;
        client = env.Connect("OBDII", RP1210_OBDII, 2, &result);
        ASSERT_NE(client, nullptr) << result;
    }
    void TearDown() override
    {
        if (client != nullptr) env.Disconnect(client);
    }
    short Send(const Bytes& message, uint8_t handle)
    {
        client->Lock();
        const short result = client->Device()->Send(client, RP1210_COMMAND_MESSAGE, handle, message.data(),
                                                    static_cast<short>(message.size()));
        client->Unlock();
        return result;
    }
    std::vector<Bytes> Frames()
    {
        std::vector<Bytes> frames;
        for (const ClientCall& call : client->Calls(ClientCall::PutMessage)) frames.push_back(call.bytes);
        return frames;
    }
    bool WaitForFrames(size_t count) { return WaitUntil([&] { return Frames().size() >= count; }, 3000); }

    DeviceTestEnv env;
    std::shared_ptr<velko_test::ScriptedLinkState> link;
    DeviceTestClient* client = nullptr;
    int threadsBefore = 0;
};

TEST_F(ClientFrames, EveryCommandIsEchoedWithItsSendersIdsAndRepliedFromNoClient)
{
    ASSERT_EQ(Send({0x7F, 0xFB, 10, 1}, 5), 0);
    ASSERT_TRUE(WaitForFrames(2));
    const std::vector<Bytes> frames = Frames();
    // The echo: the command frame's header (length + 4), a tick, the frame.
    const Bytes& echo = frames[0];
    ASSERT_EQ(echo.size(), 15u);
    EXPECT_EQ(Bytes(echo.begin(), echo.begin() + 4), (Bytes{1, 4, 0, 11}));
    EXPECT_EQ(echo[4], client->DeviceId());
    EXPECT_EQ(echo[5], client->ClientId());
    EXPECT_EQ(echo[6], 5);
    EXPECT_EQ(Bytes(echo.begin() + 11, echo.end()), (Bytes{0x7F, 0xFB, 10, 1}));
    // No link yet: the server query is refused.
    EXPECT_EQ(frames[1], (Bytes{1, 4, 0, 12, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x7F, 0xFB, 10, 0xFF, 0xFF}));
}

TEST_F(ClientFrames, FramesWithoutTheMarkerOrTooLongForTheCommandRingAreDropped)
{
    ASSERT_EQ(Send({0x7F, 0xFA, 10, 1}, 1), 0);
    Bytes overlong{0x7F, 0xFB, 10, 1};
    overlong.resize(248, 0);
    ASSERT_EQ(Send(overlong, 2), 0);
    ASSERT_EQ(Send({0x7F, 0xFB, 3}, 3), 0);
    ASSERT_TRUE(WaitForFrames(2));
    const std::vector<Bytes> frames = Frames();
    ASSERT_EQ(frames.size(), 2u) << "only the last command's echo and reply";
    EXPECT_EQ(frames[0][6], 3);
    EXPECT_EQ(Bytes(frames[1].begin() + 11, frames[1].end()), (Bytes{0x7F, 0xFB, 3, 0xFF}));
    // The echo completes the sender's transmit; a dropped command has none,
    // so its transmit is left to the client's own time-out.
    auto completed = [&](int handle) {
        for (const ClientCall& call : client->Calls(ClientCall::Notify)) {
            if (call.handle == handle && call.status == 0) return true;
        }
        return false;
    };
    EXPECT_TRUE(WaitUntil([&] { return completed(3); }, 3000));
    EXPECT_FALSE(completed(1));
    EXPECT_FALSE(completed(2));
}

TEST_F(ClientFrames, CommandsForTheVehicleWaitForALinkAndNothingReachesTheLink)
{
    for (uint8_t command : {4, 5, 6, 7, 8, 9, 0x17, 0x18}) {
        ASSERT_EQ(Send({0x7F, 0xFB, command, 1}, command), 0);
    }
    // A server query answered at once is the settle point: every command
    // before it has been parsed.
    ASSERT_EQ(Send({0x7F, 0xFB, 10, 1}, 10), 0);
    const Bytes queryReply{1, 4, 0, 12, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x7F, 0xFB, 10, 0xFF, 0xFF};
    ASSERT_TRUE(WaitUntil([&] { return !Frames().empty() && Frames().back() == queryReply; }, 3000));
    EXPECT_EQ(Frames().size(), 10u) << "echoes only, then the query's echo and reply";
    EXPECT_EQ(link->Count(LinkOp::PutFrame), 0u);
}

TEST_F(ClientFrames, AFindLinkParsedAsTheSearchBeforeItAnswersIsAnsweredToo)
{
    // No vehicle device here, so every search fails at once. A second
    // find-link sent a little after the first is parsed, over the trials,
    // anywhere in the first one's search and just after its answer; it is
    // answered by that search or by one of its own, never left unanswered.
    auto answeredAfterEcho = [&](size_t from, uint8_t handle) {
        const std::vector<Bytes> frames = Frames();
        bool echoed = false;
        for (size_t i = from; i < frames.size(); ++i) {
            const Bytes& f = frames[i];
            if (f.size() > 11 && f[6] == handle && f[11] == 0x7F) echoed = true;
            if (echoed && f == Bytes{1, 4, 0, 12, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x7F, 0xFB, 1, 0xFF, 0}) return true;
        }
        return false;
    };
    for (int trial = 0; trial < 600; ++trial) {
        const size_t from = Frames().size();
        ASSERT_EQ(Send({0x7F, 0xFB, 1, 0xFF}, 1), 0);
        const auto gap = std::chrono::microseconds(10 * (trial % 40));
        for (auto start = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - start < gap;) {
        }
        ASSERT_EQ(Send({0x7F, 0xFB, 1, 0xFF}, 2), 0);
        ASSERT_TRUE(WaitUntil([&] { return answeredAfterEcho(from, 2); }, 3000)) << "trial " << trial;
    }
}

TEST_F(ClientFrames, TheLastReleaseLeavesNoEngineThread)
{
    ASSERT_EQ(Send({0x7F, 0xFB, 3}, 1), 0);
    ASSERT_TRUE(WaitForFrames(2));
    env.Disconnect(client);
    client = nullptr;
    EXPECT_LE(velko_test::WaitForThreadCount(threadsBefore, 5000), threadsBefore);
}

TEST(ObdClientDevice, TheEngineKeepsItsClientDeviceWhileClientsOfAnotherDeviceUseIt)
{
    DeviceTestEnv env;
    env.WriteInternalIni(
        "[VendorInformation]\nProtocols=1\n"
        "[ProtocolInformation1]\nProtocolString=OBDII\nDevices=2,4\n"
        "[DeviceInformation2]\nDeviceParams=BT1,abc\n"
        "[DeviceInformation4]\nDeviceParams=W1,xyz\n");
    CDevice::SetObdEngineMaker(&MakeObdEngine);
    const auto clientLink = env.NextLink();
    DeviceTestClient* first = env.Connect("OBDII", RP1210_OBDII, 2);
    DeviceTestClient* second = env.Connect("OBDII", RP1210_OBDII, 4);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    CDevice* const clientDevice = first->Device();
    ASSERT_NE(clientDevice, second->Device());
    EXPECT_EQ(DeviceCount(), 2);
    auto send = [&](const Bytes& command, uint8_t handle) {
        second->Lock();
        const short result = second->Device()->Send(second, RP1210_COMMAND_MESSAGE, handle, command.data(),
                                                    static_cast<short>(command.size()));
        second->Unlock();
        return result;
    };
    // The engine's client device loses its own client and stays, held by
    // the engine, which the other device's client still holds.
    env.Disconnect(first);
    EXPECT_EQ(DeviceCount(), 2);
    // The engine goes on posting to that same device: a new client of it
    // reads the echoes and replies of the other client's commands, in
    // order. The server query's reply is the settle point: nothing more is
    // on its way.
    clientLink->SetSupportResult(1);
    DeviceTestClient* third = env.Connect("OBDII", RP1210_OBDII, 2);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->Device(), clientDevice);
    ASSERT_EQ(send({0x7F, 0xFB, 3}, 2), 0);
    ASSERT_EQ(send({0x7F, 0xFB, 10, 1}, 3), 0);
    const Bytes queryReply{1, 4, 0, 12, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x7F, 0xFB, 10, 0xFF, 0xFF};
    auto frames = [&] {
        std::vector<Bytes> out;
        for (const ClientCall& call : third->Calls(ClientCall::PutMessage)) out.push_back(call.bytes);
        return out;
    };
    ASSERT_TRUE(WaitUntil([&] { return !frames().empty() && frames().back() == queryReply; }, 3000));
    const std::vector<Bytes> seen = frames();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0][5], second->ClientId());
    EXPECT_EQ(seen[0][6], 2);
    EXPECT_EQ(Bytes(seen[0].begin() + 11, seen[0].end()), (Bytes{0x7F, 0xFB, 3}));
    EXPECT_EQ(seen[1], (Bytes{1, 4, 0, 11, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x7F, 0xFB, 3, 0xFF}));
    EXPECT_EQ(seen[2][6], 3);
    EXPECT_EQ(Bytes(seen[2].begin() + 11, seen[2].end()), (Bytes{0x7F, 0xFB, 10, 1}));
    env.Disconnect(third);
    env.Disconnect(second);
    EXPECT_TRUE(WaitUntil([] { return DeviceCount() == 0; }, 3000));
}

}  // namespace
