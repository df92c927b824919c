// A connected client's filter commands as its receive queue applies them to
// the frames its device hands it: J1939 filters that stay local while a CAN
// client shares the channel, a command with a refused record taking no
// effect, J1708 MIDs gathered over commands, and ISO 15765 filters whatever
// the filter type.
#include <gtest/gtest.h>

#include <vector>

#include "api/client.h"
#include "support/client_device_env.h"

namespace velko_rp1210 {
namespace {

using velko_test::ClientDeviceEnv;
using velko_test::LinkOp;
using velko_test::RxFrame;
using velko_test::WaitUntil;
using Bytes = std::vector<uint8_t>;

class ReceiveFilters : public ::testing::Test {
protected:
    CRp1210Client* ConnectTo(const char* protocol)
    {
        short result = 0;
        CRp1210Client* client = env.Connect(protocol, 7, &result);
        EXPECT_NE(nullptr, client) << result;
        clients.push_back(client);
        link = env.devices.LastLink();
        return client;
    }
    void TearDown() override
    {
        for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
            if (*it != nullptr) env.Disconnect(*it);
        }
    }
    static short Command(CRp1210Client* client, short command, Bytes data)
    {
        return client->SendCommand(command, data.empty() ? nullptr : reinterpret_cast<char*>(data.data()),
                                   static_cast<short>(data.size()), 0);
    }
    // Hands the client each frame's data, then a marker the client passes,
    // and returns the data of the records read before the marker (read as
    // markerRead when the client edits it).
    std::vector<Bytes> Deliver(CRp1210Client* client, uint8_t protocol, const std::vector<Bytes>& frames,
                               const Bytes& marker, Bytes markerRead = {})
    {
        if (markerRead.empty()) markerRead = marker;
        for (const Bytes& data : frames) link->Inject(RxFrame(protocol, data));
        link->Inject(RxFrame(protocol, marker));
        std::vector<Bytes> read;
        for (;;) {
            Bytes record = ClientDeviceEnv::ReadWithin(client, 3000);
            if (record.size() < 4) {
                ADD_FAILURE() << "the marker did not arrive";
                return read;
            }
            Bytes data(record.begin() + 4, record.end());
            if (data == markerRead) return read;
            read.push_back(data);
        }
    }

    ClientDeviceEnv env;
    std::vector<CRp1210Client*> clients;
    std::shared_ptr<velko_test::ScriptedLinkState> link;
};

TEST_F(ReceiveFilters, J1939FiltersPassTheirPgnOnItsDataPageOnly)
{
    // The CAN client on the channel keeps the J1939 filters out of the
    // adapter: they act in the receive queue alone.
    ConnectTo("CAN");
    CRp1210Client* j1939 = ConnectTo("J1939");
    ASSERT_EQ(0, Command(j1939, 4, {1, 0xEC, 0xFE, 0x00, 0, 0, 0}));
    const Bytes marker = {0xEC, 0xFE, 0x00, 6, 0x42, 0xFF, 0xAA};
    const std::vector<Bytes> read = Deliver(j1939, RP1210_J1939,
                                            {{0xEC, 0xFE, 0x00, 6, 0x10, 0xFF, 1},
                                             {0xEC, 0xFE, 0x01, 6, 0x10, 0xFF, 2},
                                             {0xED, 0xFE, 0x00, 6, 0x10, 0xFF, 3}},
                                            marker);
    EXPECT_EQ(read, (std::vector<Bytes>{{0xEC, 0xFE, 0x00, 6, 0x10, 0xFF, 1}}));
    for (const auto& call : link->Calls(LinkOp::Cmd2)) EXPECT_NE(call.bytes.empty() ? 0 : call.bytes[0], 'P');
}

TEST_F(ReceiveFilters, ACommandWithARefusedRecordAddsNoneOfItsFilters)
{
    ConnectTo("CAN");
    CRp1210Client* j1939 = ConnectTo("J1939");
    ASSERT_EQ(0, Command(j1939, 4, {1, 0xEC, 0xFE, 0x00, 0, 0, 0}));
    EXPECT_EQ(144, Command(j1939, 4, {1, 0xCA, 0xFE, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    const std::vector<Bytes> read =
        Deliver(j1939, RP1210_J1939, {{0xCA, 0xFE, 0x00, 6, 0x10, 0xFF, 1}}, {0xEC, 0xFE, 0x00, 6, 0x42, 0xFF, 0xAA});
    EXPECT_TRUE(read.empty());
}

TEST_F(ReceiveFilters, J1708MidsOfSeveralCommandsAllPass)
{
    CRp1210Client* j1708 = ConnectTo("J1708");
    ASSERT_EQ(0, Command(j1708, 7, {128}));
    ASSERT_EQ(0, Command(j1708, 7, {130}));
    EXPECT_EQ(144, Command(j1708, 7, {}));
    // MID, data, checksum.
    const std::vector<Bytes> read = Deliver(j1708, RP1210_J1708, {{128, 1, 0x7F}, {129, 1, 0x7E}, {130, 1, 0x7D}},
                                            {128, 2, 0x7E}, {128, 2});
    EXPECT_EQ(read, (std::vector<Bytes>{{128, 1}, {130, 1}}));
}

// An ISO 15765 filter passes what it matches whatever the client's filter
// type: with either type only the matching messages arrive. The filter's
// own message type is not compared: identifier bytes 2 and 3 decide for
// every message type, bytes 0 and 1 as well for types 1 and 3.
TEST_F(ReceiveFilters, Iso15765FiltersPassWhatTheyMatchWhateverTheFilterType)
{
    CRp1210Client* iso = ConnectTo("ISO15765");
    // Indication 0, message type 0, identifier 00 00 07 E8, extended
    // address 0, one data byte.
    const Bytes matching = {0, 0, 0x00, 0x00, 0x07, 0xE8, 0, 0x11};
    const Bytes otherIdentifier = {0, 0, 0x00, 0x00, 0x07, 0xE9, 0, 0x22};
    const Bytes type1Matching = {0, 1, 0x00, 0x00, 0x07, 0xE8, 0, 0x33};
    const Bytes type1OtherHigh = {0, 1, 0x18, 0xDA, 0x07, 0xE8, 0, 0x44};
    const Bytes marker = {0, 0, 0x00, 0x00, 0x07, 0xE8, 0, 0xAA};
    for (uint8_t type : {0, 1}) {
        SCOPED_TRACE(type == 0 ? "inclusive" : "exclusive");
        ASSERT_EQ(0, Command(iso, 32, {type}));
        // Message type 0, mask FF FF FF FF and 00, pattern 00 00 07 E8 and 00.
        ASSERT_EQ(0, Command(iso, 9, {0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0x00, 0x00, 0x07, 0xE8, 0}));
        const std::vector<Bytes> read =
            Deliver(iso, RP1210_ISO15765, {matching, otherIdentifier, type1Matching, type1OtherHigh}, marker);
        EXPECT_EQ(read, (std::vector<Bytes>{matching, type1Matching}));
    }
}

}  // namespace
}  // namespace velko_rp1210
