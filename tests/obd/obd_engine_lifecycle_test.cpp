// The OBD engine's life with its "OBDII" clients: two clients sharing one
// engine, the last client's disconnect with no engine thread left (also in
// the middle of a link search), a fresh engine for a later client, the
// adapter going offline and online again, and answers too short to hold
// what their service needs.
#include <gtest/gtest.h>

#include <chrono>

#include "obd_session.h"

namespace {

using namespace velko_test;
using velko_sim::ObdEcuConfig;

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(s.api.started); }
    short Connect()
    {
        const short client = s.Connect();
        EXPECT_GE(client, 0);
        EXPECT_LT(client, 128);
        return client;
    }
    size_t CountRaw(uint8_t first)
    {
        size_t n = 0;
        for (const Bytes& raw : s.RawCommands()) {
            n += !raw.empty() && raw[0] == first ? 1 : 0;
        }
        return n;
    }

    ObdSession s;
};

TEST_F(Lifecycle, TwoClientsShareTheEngineAndEachGetsEveryReply)
{
    s.Sim().AddObdEcu(ObdEcuConfig{});
    const int before = ThreadCount();
    const short first = Connect();
    const short second = Connect();
    ASSERT_TRUE(s.FindLink(first));
    auto link = s.ReplyStarting(second, {1});
    ASSERT_TRUE(link);
    EXPECT_EQ((*link)[2], 5);
    ASSERT_EQ(s.Command(second, 2, {1, 0, 1, 0x0D}), 0);
    EXPECT_TRUE(s.ReplyStarting(first, {2, 1, 1, 0x0D}));
    EXPECT_TRUE(s.ReplyStarting(second, {2, 1, 1, 0x0D}));
    // The first leaves; the engine serves the second on.
    EXPECT_EQ(s.api.disconnect(first), 0);
    ASSERT_EQ(s.Command(second, 2, {1, 0, 1, 0x0C}), 0);
    EXPECT_TRUE(s.ReplyStarting(second, {2, 1, 1, 0x0C}));
    EXPECT_EQ(s.api.disconnect(second), 0);
    // No engine or search thread left (the device's own go with it).
    EXPECT_LE(WaitForThreadCount(before, 5000), before);
}

TEST_F(Lifecycle, APromiscuousClientSeesTheOtherClientsCommandsAsEchoes)
{
    const short sender = Connect();
    const short watcher = Connect();
    char on = 1;
    ASSERT_EQ(s.api.command(256, watcher, &on, 1), 0);
    ASSERT_EQ(s.Command(sender, 3), 0);
    // Timestamp, the echo byte (the sender's client ID, or 0xFF for the
    // engine's reply), then the frame's data.
    Bytes echo, reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while ((echo.empty() || reply.empty()) && std::chrono::steady_clock::now() < deadline) {
        Bytes record;
        if (s.api.ReadWithin(watcher, record, 100) <= 0) continue;
        if (record.size() > 5 && record[4] == static_cast<uint8_t>(sender)) echo = record;
        if (record.size() > 5 && record[4] == 0xFF) reply = record;
    }
    ASSERT_FALSE(echo.empty());
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(Bytes(echo.begin() + 5, echo.end()), (Bytes{0x7F, 0xFB, 3}));
    EXPECT_EQ(Bytes(reply.begin() + 5, reply.end()), (Bytes{0x7F, 0xFB, 3, 0xFF}));
    // The sender, not promiscuous, sees only the reply.
    auto own = s.Reply(sender);
    ASSERT_TRUE(own);
    EXPECT_EQ(*own, (Bytes{3, 0xFF}));
    s.api.disconnect(sender);
    s.api.disconnect(watcher);
}

TEST_F(Lifecycle, TheLastDisconnectDuringALinkSearchStopsItPromptly)
{
    // No ECU answers the search; the adapter answers the five-baud
    // initialisation of ISO 9141 only after a minute, so the search, once it
    // has sent it, would wait 5.5 s for it and then probe ISO 14230 for
    // 3.9 s more.
    velko_sim::SerialObdEcuConfig kline;
    kline.link = velko_sim::SerialLink::kIso9141;
    kline.initDelayMs = 60000;
    s.Sim().AddSerialObdEcu(kline);
    const int before = ThreadCount();
    const short client = Connect();
    ASSERT_EQ(s.Command(client, 1, {0}), 0);
    ASSERT_TRUE(s.Sim().WaitForMessage(
        [](const velko_sim::DriverMessage& m) {
            const Bytes d = m.Data();
            return m.IsMessage(20) && d.size() >= 2 && d[0] == 0x04 && d[1] == 0x04;
        },
        5000 + 5000));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.api.disconnect(client), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    // Prompt: the search's waits end on the stop. The bound keeps the 5 s
    // slack of a loaded machine, below the 9.4 s a disconnect that waited
    // for the search would take.
    EXPECT_LT(took, std::chrono::milliseconds(5000));
    EXPECT_LE(WaitForThreadCount(before, 5000), before);
}

TEST_F(Lifecycle, AClientAfterTheLastOneLeftGetsAFreshEngine)
{
    ObdEcuConfig second;
    second.pids = {{0x0D, {0x33}}};
    s.Sim().AddObdEcu(ObdEcuConfig{});
    second.index = 1;
    s.Sim().AddObdEcu(second);
    short client = Connect();
    ASSERT_TRUE(s.FindLink(client));
    EXPECT_EQ(s.api.disconnect(client), 0);
    client = Connect();
    auto link = s.FindLink(client);
    ASSERT_TRUE(link);
    EXPECT_EQ((*link)[1], 0);
    // The merged bitmap is that of this engine's collection alone.
    ASSERT_EQ(s.Command(client, 2, {1, 0, 1, 0x00}), 0);
    auto bitmap = s.ReplyStarting(client, {2, 1, 1, 0x00});
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(*bitmap, (Bytes{2, 1, 1, 0x00, 0, 0x88, 0x18, 0x80, 0x11}));
    EXPECT_FALSE(s.ReplyStarting(client, {2, 1, 1, 0x00}, 300));
    s.api.disconnect(client);
}

TEST_F(Lifecycle, AnAdapterBackOnlineGetsTheFiltersAndTheFlowControlAgainOnce)
{
    s.Sim().AddObdEcu(ObdEcuConfig{});
    const short client = Connect();
    ASSERT_TRUE(s.FindLink(client));
    const size_t flows = CountRaw(0x22);
    const size_t filters = CountRaw(0x09);
    Bytes offline(30, 0);
    s.Sim().SetHardwareStatus(offline);
    s.Sim().SendHardwareStatusNow();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s.Sim().ClearHardwareStatus();
    s.Sim().SendHardwareStatusNow();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s.Sim().SendHardwareStatusNow();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (CountRaw(0x22) == flows && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(CountRaw(0x22), flows + 1);
    EXPECT_EQ(CountRaw(0x09), filters + 1);
    s.api.disconnect(client);
}

TEST_F(Lifecycle, AnswersTooShortForTheirServiceChangeNothing)
{
    s.Sim().AddObdEcu(ObdEcuConfig{});
    const short client = Connect();
    ASSERT_TRUE(s.FindLink(client));
    // ISO 15765 messages from 7E8: a service byte alone, a few bytes, an
    // indication only, a negative response without its code.
    const velko_sim::CanFrame ecu = velko_sim::CanFrame::Make(0x7E8, false, {});
    std::vector<Bytes> messages;
    for (const Bytes& data : std::vector<Bytes>{{0x41}, {0x42, 0x0C}, {0x43}, {0x46}, {0x49}, {0x49, 0x02}, {0x45, 1},
                                                {0x48}, {0x57}, {0x62, 0xF8}, {0x7F}, {0x7F, 0x04}, {}}) {
        messages.push_back(velko_sim::wire::Iso15765Message(241, 0, 0, ecu, 0, data));
    }
    s.Sim().SendMessages(messages);
    // The engine still answers as before.
    ASSERT_EQ(s.Command(client, 2, {1, 0, 1, 0x0D}), 0);
    auto speed = s.ReplyStarting(client, {2, 1, 1, 0x0D});
    ASSERT_TRUE(speed);
    EXPECT_EQ(*speed, (Bytes{2, 1, 1, 0x0D, 0, 0, 0, 0, 0x32}));
    s.api.disconnect(client);
}

}  // namespace
