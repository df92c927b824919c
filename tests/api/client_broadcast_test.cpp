// The broadcast list of a client whose disconnect has begun: a list command
// that passed SendCommand's check just before the disconnect reaches the
// list after the disconnect has destroyed it. It must not add an entry
// then: the entry's thread would send by a client ID that the next client
// may already hold.
#include <gtest/gtest.h>

#include <vector>

#include "api/client.h"
#include "support/client_device_env.h"

namespace velko_rp1210 {
namespace {

using velko_test::ClientDeviceEnv;
using Bytes = std::vector<uint8_t>;

// Sub-command 1 (add), result byte, period 100 ms, a 6-byte CAN message.
Bytes AddRecord()
{
    return {1, 0, 100, 0, 6, 0, 1, 0x18, 0xFE, 0xF1, 0x11, 0xAA};
}

short List(CRp1210Client* client, Bytes& record)
{
    return client->SetBroadcast(reinterpret_cast<char*>(record.data()), static_cast<short>(record.size()));
}

TEST(ClientBroadcastList, ACommandThatArrivesAfterTheDisconnectAddsNothing)
{
    ClientDeviceEnv env;
    short result = 0;
    CRp1210Client* client = env.Connect("CAN", 7, &result);
    ASSERT_NE(nullptr, client) << result;
    Bytes add = AddRecord();
    ASSERT_EQ(0, List(client, add));
    ASSERT_EQ(1, client->BroadcastCount());

    // The disconnect destroys the list; the caller's reference keeps the
    // client object, as a command still on its way holds it.
    ASSERT_EQ(0, client->Disconnect());
    EXPECT_EQ(0, client->BroadcastCount());

    const struct {
        const char* what;
        Bytes record;
    } commands[] = {
        {"add", AddRecord()},
        {"view", {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"destroy", {3, 0}},
        {"remove", {4, 0, 0}},
        {"count", {5, 0}},
    };
    for (auto c : commands) {
        EXPECT_EQ(148, List(client, c.record)) << c.what;
        EXPECT_EQ(0, client->BroadcastCount()) << c.what;
    }
    // Through SendCommand too.
    Bytes again = AddRecord();
    EXPECT_EQ(148, client->SendCommand(21, reinterpret_cast<char*>(again.data()), static_cast<short>(again.size()), 0));
    EXPECT_EQ(0, client->BroadcastCount());
    ClientDeviceEnv::ReleaseLast(client);
}

}  // namespace
}  // namespace velko_rp1210
