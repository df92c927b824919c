// A connected client's traffic through its device: blocking and notified
// transmits completed by the adapter, by the link, by their timers and by
// a disconnect; the J1850 byte order in the driver's copy; and frames that
// the link hands up, read with and without echo.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "api/client.h"
#include "support/client_device_env.h"
#include "support/client_under_test.h"
#include "support/elapsed_timer.h"

namespace velko_rp1210 {
namespace {

using velko_test::ClientDeviceEnv;
using velko_test::LinkCall;
using velko_test::LinkOp;
using velko_test::RxFrame;
using velko_test::WaitUntil;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

class ClientTraffic : public ::testing::Test {
protected:
    void ConnectTo(const char* protocol, short deviceId, void* notifyHandle = nullptr)
    {
        short result = 0;
        client = env.Connect(protocol, deviceId, &result, 0, notifyHandle);
        ASSERT_NE(nullptr, client) << result;
        link = env.devices.LastLink();
    }
    void TearDown() override
    {
        if (client != nullptr) env.Disconnect(client);
    }
    // Blocking time-out of the client: byte 0 times byte 1 milliseconds.
    void SetBlockingTimeout(uint8_t a, uint8_t b)
    {
        char timeout[2] = {static_cast<char>(a), static_cast<char>(b)};
        ASSERT_EQ(0, client->SendCommand(215, timeout, 2, 0));
    }
    // The n-th frame the link was given (waits for it).
    Bytes SentFrame(size_t n)
    {
        EXPECT_TRUE(link->WaitFor(LinkOp::PutFrame, n + 1, 5000));
        std::vector<LinkCall> calls = link->Calls(LinkOp::PutFrame);
        return calls.size() > n ? calls[n].bytes : Bytes();
    }
    // The adapter's echo of a sent CAN frame: the client and handle it
    // carried.
    void EchoFrame(const Bytes& sent, uint8_t handle)
    {
        link->Inject(RxFrame(RP1210_CAN, Bytes(sent.begin() + 7, sent.end()), client->ClientId(), handle));
    }

    ClientDeviceEnv env;
    CRp1210Client* client = nullptr;
    std::shared_ptr<velko_test::ScriptedLinkState> link;
};

// A 29-bit CAN message and the frame it becomes for the link.
char kCanMessage[] = {1, 0x18, static_cast<char>(0xFE), static_cast<char>(0xCA), 0x00, 0x11, 0x22};
const Bytes kCanFrameTail = {0x98, 0xFE, 0xCA, 0x00, 0x11, 0x22};

TEST_F(ClientTraffic, BlockingSendEndsWithTheAdaptersEchoOrTheLinksResult)
{
    ConnectTo("CAN", 7);
    short result = -1;
    std::thread sender([&] { result = client->SendMessage(kCanMessage, sizeof kCanMessage, 0, 1); });
    const Bytes sent = SentFrame(0);
    ASSERT_EQ(13u, sent.size());
    EXPECT_EQ((Bytes{1, RP1210_CAN, 0, 9, 7, client->ClientId()}), Bytes(sent.begin(), sent.begin() + 6));
    EXPECT_EQ(kCanFrameTail, Bytes(sent.begin() + 7, sent.end()));
    const uint8_t handle = sent[6];
    EXPECT_GE(handle, 128);
    EchoFrame(sent, handle);
    sender.join();
    EXPECT_EQ(0, result);

    // A link that counts the frame sent at once, or fails it.
    link->QueuePutFrameResult(0);
    EXPECT_EQ(0, client->SendMessage(kCanMessage, sizeof kCanMessage, 0, 1));
    link->QueuePutFrameResult(-142);
    EXPECT_EQ(142, client->SendMessage(kCanMessage, sizeof kCanMessage, 0, 1));
    EXPECT_EQ(0, client->BlockedList()->PendingCount());
    // Untracked: handle 0, nothing waits.
    EXPECT_EQ(0, client->SendMessage(kCanMessage, sizeof kCanMessage, 0, 0));
    EXPECT_EQ(0, SentFrame(3)[6]);
    // A link failure is reported once by the next send, which then goes on.
    client->HWStatusChange(142);
    EXPECT_EQ(142, client->SendMessage(kCanMessage, sizeof kCanMessage, 0, 0));
    EXPECT_EQ(0, client->SendMessage(kCanMessage, sizeof kCanMessage, 0, 0));
    const Bytes after = SentFrame(4);
    ASSERT_EQ(13u, after.size());
    EXPECT_EQ(kCanFrameTail, Bytes(after.begin() + 7, after.end()));
}

TEST_F(ClientTraffic, NotifiedSendsTakeIdsInTurnAndCompleteByHandle)
{
    int window = 0;
    ConnectTo("CAN", 7, &window);
    EXPECT_EQ(1, client->SendMessage(kCanMessage, sizeof kCanMessage, 1, 0));
    EXPECT_EQ(2, client->SendMessage(kCanMessage, sizeof kCanMessage, 1, 0));
    EXPECT_EQ(3, client->SendMessage(kCanMessage, sizeof kCanMessage, 1, 0));
    EXPECT_EQ(1, SentFrame(0)[6]);
    EchoFrame(SentFrame(1), 2);
    EXPECT_TRUE(WaitUntil([&] { return client->BlockedList()->PendingCount() == 2; }, 5000));
    // Handle 254 completes everything pending for the slot's clients.
    EchoFrame(SentFrame(2), 254);
    EXPECT_TRUE(WaitUntil([&] { return client->BlockedList()->PendingCount() == 0; }, 5000));
    EXPECT_EQ(4, client->SendMessage(kCanMessage, sizeof kCanMessage, 1, 0));
}

// A notified transmit ends by its timer, not before it ran out. (Its status
// goes out in a window message, which does nothing on this platform; the
// 159 of a timer that ran out shows in the blocking ISO 15765 send below.)
TEST_F(ClientTraffic, UnansweredNotifiedTransmitsEndWhenTheirTimersRunOut)
{
    int window = 0;
    ConnectTo("CAN", 7, &window);
    SetBlockingTimeout(10, 30);  // 300 ms
    ElapsedTimer elapsed;
    EXPECT_EQ(1, client->SendMessage(kCanMessage, sizeof kCanMessage, 1, 0));
    EXPECT_TRUE(WaitUntil([&] { return client->BlockedList()->PendingCount() == 0; }, 10000));
    EXPECT_GE(elapsed.Milliseconds(), 250);
}

TEST_F(ClientTraffic, BlockingIso15765SendOutwaitsAShortTimeOutUntilItsTimerFails)
{
    ConnectTo("ISO15765", 7);
    SetBlockingTimeout(10, 30);  // 300 ms: the timer's, while the wait itself lasts 90 s
    char message[] = {0, 0, 0, 0x07, static_cast<char>(0xE0), 0x02, 0x01, 0x00};
    ElapsedTimer elapsed;
    EXPECT_EQ(159, client->SendMessage(message, sizeof message, 0, 1));
    EXPECT_GE(elapsed.Milliseconds(), 250);
}

TEST(ClientTimers, TransmitTimersLastTheClientsTimeOutOr3000MsOr90000MsForIso15765)
{
    struct Case {
        RP1210_PROTOCOL protocol;
        uint16_t timeout;
        int duration;
    };
    for (const Case& c : {Case{RP1210_CAN, 0, 3000}, Case{RP1210_CAN, 500, 500}, Case{RP1210_ISO15765_CH3, 0, 90000},
                          Case{RP1210_ISO15765, 500, 500}, Case{RP1210_J1939, 3000, 3000}}) {
        auto* client = new velko_test::ClientUnderTest(c.protocol);
        ASSERT_TRUE(client->CreateQueues());
        client->SetBlockingTimeout(c.timeout);
        unsigned char id = 0;
        void* entry = nullptr;
        ASSERT_EQ(0, client->BlockedList()->Add(0, &id, &entry));
        client->StartTimer(id);
        EXPECT_EQ(c.duration, client->BlockedList()->TimerDuration(id)) << c.protocol << " " << c.timeout;
        client->Release();
    }
}

TEST_F(ClientTraffic, DisconnectFailsPendingTransmitsWith159)
{
    ConnectTo("CAN", 7);
    // 60 s for the transmit's timer (159 too) and for the sender's wait
    // (142): the disconnect's flush ends the transmit long before either.
    SetBlockingTimeout(240, 250);
    short result = -1;
    std::thread sender([&] { result = client->SendMessage(kCanMessage, sizeof kCanMessage, 0, 1); });
    SentFrame(0);
    ElapsedTimer elapsed;
    client->AddRef();  // the sender's, as the API core's look-up holds one
    EXPECT_EQ(0, client->Disconnect());
    sender.join();
    EXPECT_EQ(159, result);
    // Half the timer: 30 s of slack for the flush, 30 s below the timer.
    EXPECT_LT(elapsed.Milliseconds(), 30000);
    client->Release();
    ClientDeviceEnv::ReleaseLast(client);
    client = nullptr;
}

TEST_F(ClientTraffic, J1850ByteOrderIsSwappedInTheDriversCopyBothWays)
{
    ConnectTo("J1850", 9);
    ASSERT_TRUE(client->J1850LittleEndian());
    char message[] = {0x68, 0x6A, static_cast<char>(0xF1), 0x01};
    const Bytes original(message, message + sizeof message);
    EXPECT_EQ(0, client->SendMessage(message, sizeof message, 0, 0));
    EXPECT_EQ(original, Bytes(message, message + sizeof message));
    const Bytes sent = SentFrame(0);
    EXPECT_EQ((Bytes{0x68, 0xF1, 0x6A, 0x01}), Bytes(sent.begin() + 7, sent.end()));

    ASSERT_EQ(0, client->SendCommand(3, nullptr, 0, 0));
    link->Inject(RxFrame(RP1210_J1850_VPW, {0x48, 0x6B, 0x10, 0x41}));
    EXPECT_EQ((Bytes{0, 1, 2, 3, 0x48, 0x10, 0x6B, 0x41}), ClientDeviceEnv::ReadWithin(client, 5000));
}

TEST_F(ClientTraffic, FramesFromTheLinkAreReadWithTheEchoByteOnlyInEchoMode)
{
    ConnectTo("CAN", 7);
    // A fresh client passes nothing.
    link->Inject(RxFrame(RP1210_CAN, kCanFrameTail));
    short result = 0;
    EXPECT_TRUE(ClientDeviceEnv::ReadWithin(client, 300, &result).empty());
    EXPECT_EQ(0, result);

    ASSERT_EQ(0, client->SendCommand(3, nullptr, 0, 0));
    // The client's own frames are not read back without echo.
    link->Inject(RxFrame(RP1210_CAN, kCanFrameTail, client->ClientId()));
    link->Inject(RxFrame(RP1210_CAN, kCanFrameTail));
    EXPECT_EQ((Bytes{0, 1, 2, 3, 1, 0x18, 0xFE, 0xCA, 0x00, 0x11, 0x22}), ClientDeviceEnv::ReadWithin(client, 5000));
    EXPECT_TRUE(ClientDeviceEnv::ReadWithin(client, 300).empty());

    char on[1] = {1};
    ASSERT_EQ(0, client->SendCommand(16, on, 1, 0));
    link->Inject(RxFrame(RP1210_CAN, kCanFrameTail, client->ClientId()));
    link->Inject(RxFrame(RP1210_CAN, kCanFrameTail));
    EXPECT_EQ((Bytes{0, 1, 2, 3, 1, 1, 0x18, 0xFE, 0xCA, 0x00, 0x11, 0x22}), ClientDeviceEnv::ReadWithin(client, 5000));
    EXPECT_EQ((Bytes{0, 1, 2, 3, 0, 1, 0x18, 0xFE, 0xCA, 0x00, 0x11, 0x22}), ClientDeviceEnv::ReadWithin(client, 5000));
    // A buffer too small keeps the record for a larger one.
    link->Inject(RxFrame(RP1210_CAN, kCanFrameTail));
    ClientDeviceEnv::ReadWithin(client, 5000, &result, 8);
    EXPECT_EQ(-141, result);
    EXPECT_EQ(12u, ClientDeviceEnv::ReadWithin(client, 5000).size());
}

}  // namespace
}  // namespace velko_rp1210
