// A connected client's mode commands as its device and link see them: a
// pending status change a command clears, the J1850 little-endian adapter's
// filters, the blocking time-out, the queues the raw-mode commands flush
// and the pass-through sub-command keeps, and the link's heartbeat check.
#include <gtest/gtest.h>

#include <vector>

#include "api/client.h"
#include "support/client_device_env.h"

namespace velko_rp1210 {
namespace {

using velko_test::ClientDeviceEnv;
using velko_test::LinkCall;
using velko_test::LinkOp;
using velko_test::RxFrame;
using velko_test::WaitUntil;
using Bytes = std::vector<uint8_t>;

class ClientModes : public ::testing::Test {
protected:
    // Returns void because ASSERT_NE needs it. The link is fetched right after the connect, while
    // the last one made is this client's.
    void ConnectTo(const char* protocol, short deviceId)
    {
        short result = 0;
        client = env.Connect(protocol, deviceId, &result);
        ASSERT_NE(nullptr, client) << result;
        link = env.devices.LastLink();
    }
    void TearDown() override
    {
        if (client != nullptr) env.Disconnect(client);
    }
    short Command(short command, Bytes data)
    {
        return client->SendCommand(command, data.empty() ? nullptr : reinterpret_cast<char*>(data.data()),
                                   static_cast<short>(data.size()), 0);
    }

    ClientDeviceEnv env;
    CRp1210Client* client = nullptr;
    std::shared_ptr<velko_test::ScriptedLinkState> link;
};

TEST_F(ClientModes, ACommandRunsAsIfNoStatusChangeWerePending)
{
    ConnectTo("CAN", 7);
    client->HWStatusChange(142);
    // The result is the command's own 0 rather than the pending 142, and the read below returns 0
    // as well, so the status change was cleared and not just postponed.
    EXPECT_EQ(0, Command(16, {1}));
    char buffer[64];
    EXPECT_EQ(0, client->ReadMessage(buffer, sizeof buffer, 0));
}

TEST_F(ClientModes, TheLittleEndianJ1850AdapterPassesAllForJ1939Filters)
{
    ConnectTo("J1850", 9);
    ASSERT_TRUE(client->J1850LittleEndian());
    EXPECT_EQ(1, client->RxQueue()->FilterMode());
    // Three bytes are less than one seven-byte J1939 filter record, yet the command succeeds and
    // the queue goes from mode 1 to 0, which passes everything.
    EXPECT_EQ(0, Command(4, {1, 2, 3}));
    EXPECT_EQ(0, client->RxQueue()->FilterMode());
    // Without the J1850 framing flag the J1850 filter commands are not its own.
    EXPECT_EQ(136, Command(8, {0xFF, 0xFF, 0xFF, 0x68, 0x6A, 0xF1}));
}

TEST_F(ClientModes, TheBlockingTimeOutIsTheProductOfItsBytes)
{
    ConnectTo("CAN", 7);
    EXPECT_EQ(0, Command(215, {100, 50}));
    EXPECT_EQ(5000, client->BlockingTimeout());
    // The largest product, 255 x 255 = 65025, does not fit a signed 16-bit value, so the time-out
    // must be kept in a wider type.
    EXPECT_EQ(0, Command(215, {255, 255}));
    EXPECT_EQ(65025, client->BlockingTimeout());
}

TEST_F(ClientModes, RawModeFlushesTheQueuesAndPassThroughKeepsThem)
{
    ConnectTo("J1708", 7);
    ASSERT_EQ(0, Command(3, {}));
    // Injects one J1708 frame and polls until it is stored, so that the flush has something to
    // remove. Its last byte is the checksum: 0x80 + 0x01 + 0x02 + 0x7D = 0x100, whose low byte is
    // zero.
    auto stored = [&] {
        link->Inject(RxFrame(RP1210_J1708, {0x80, 0x01, 0x02, 0x7D}));
        return WaitUntil([&] { return client->RxQueue()->RecordCount() == 1; }, 3000);
    };
    ASSERT_TRUE(stored());
    EXPECT_EQ(0, Command(15, {0}));
    EXPECT_TRUE(client->J1708Raw());
    EXPECT_EQ(0, client->RxQueue()->RecordCount());
    // Pass-through off (raw 0) keeps the queue and tells the adapter.
    link->Inject(RxFrame(RP1210_J1708, {0x80, 0x01, 0x02, 0x7D}));
    // The count can only be 1 again because the raw-mode command emptied the queue.
    ASSERT_TRUE(WaitUntil([&] { return client->RxQueue()->RecordCount() == 1; }, 3000));
    EXPECT_EQ(0, Command(14, {153, 0, 0}));
    EXPECT_FALSE(client->J1708Raw());
    EXPECT_EQ(1, client->RxQueue()->RecordCount());
    // The adapter must get all three bytes, sub-command included. The call is polled for, so it
    // need not have reached the link when the command returns.
    EXPECT_TRUE(WaitUntil([&] {
        for (const LinkCall& call : link->Calls(LinkOp::Cmd2)) {
            if (call.kind == 255 && call.bytes == Bytes{153, 0, 0}) return true;
        }
        return false;
    }, 3000));
}

TEST_F(ClientModes, TheHeartbeatCheckGoesToTheLinkItself)
{
    ConnectTo("CAN", 7);
    EXPECT_EQ(0, Command(14, {228, 1}));
    // Guards against a loop that finds no matching call and so checks nothing.
    bool found = false;
    for (const LinkCall& call : link->Calls(LinkOp::Cmd2)) {
        // Unlike the pass-through, the link gets only the byte after the sub-command 228, and the
        // call is already recorded when the command returns.
        if (call.kind == 4) {
            found = true;
            EXPECT_EQ(Bytes{1}, call.bytes);
            EXPECT_EQ(1, call.length);
            EXPECT_EQ(255, call.protocol);
        }
    }
    EXPECT_TRUE(found);
    // The link's result comes back to the caller unchanged, negative sign included.
    link->SetCmd2Result(-142);
    EXPECT_EQ(-142, Command(14, {228, 0}));
}

}  // namespace
}  // namespace velko_rp1210
