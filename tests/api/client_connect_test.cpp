// Connecting a driver client: the refusals and their codes, the device it
// reaches through the mapping and internal INIs, the start-up commands the
// adapter hears, and a disconnect that leaves no device, link or thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "api/client.h"
#include "core/connections.h"
#include "support/client_device_env.h"
#include "support/recording_client.h"

namespace velko_rp1210 {
namespace {

using velko_test::ClientDeviceEnv;
using velko_test::LinkCall;
using velko_test::LinkOp;
using velko_test::RecordingClient;
using velko_test::WaitUntil;
using Bytes = std::vector<uint8_t>;

// The adapter commands a link was given on a protocol.
std::vector<Bytes> CommandsOn(const std::shared_ptr<velko_test::ScriptedLinkState>& link, int32_t protocol)
{
    std::vector<Bytes> out;
    for (const LinkCall& call : link->Calls(LinkOp::Cmd2))
        if (call.protocol == protocol) out.push_back(call.bytes);
    return out;
}

class ClientConnect : public ::testing::Test {
protected:
    ClientDeviceEnv env;
};

struct Refusal {
    const char* protocol;
    short deviceId;
    short result;
};

TEST_F(ClientConnect, RefusedConnectsLeaveNoSlotNoDeviceAndNoThread)
{
    const int threads = velko_test::BaselineThreads();
    const Refusal refusals[] = {
        {nullptr, 7, 136},                                  // no protocol string
        {"FOO", 7, 136},                                    // not a protocol name
        {"J1708", 8, 136},                                  // a CAN2 device makes it J1708_CH2, which is none
        {"J1939", 1, 136},                                  // no mapping section J1939.1.1
        {"J1708", 3, 136},                                  // the mapping names no device
        {"J1939:DiscoveryString=10.0.0.256", 2, 136},       // an address that does not read
        {"CAN", 3, 134},                                    // mapped to a device the internal INI does not list
        {"ISO15765", 8, 134},                               // the protocol is not listed for the device
        {"J1939", 10, 134},                                 // listed, but without device parameters
    };
    for (const Refusal& r : refusals) {
        short result = 0;
        EXPECT_EQ(nullptr, env.Connect(r.protocol, r.deviceId, &result)) << (r.protocol ? r.protocol : "null");
        EXPECT_EQ(r.result, result) << (r.protocol ? r.protocol : "null") << " on " << r.deviceId;
        EXPECT_EQ(0, g_Connections.Count());
    }
    // A link that cannot open refuses with its own code.
    env.devices.NextLink()->SetOpenResult(142);
    short result = 0;
    EXPECT_EQ(nullptr, env.Connect("CAN", 7, &result));
    EXPECT_EQ(142, result);
    EXPECT_TRUE(WaitUntil([&] { return velko_test::ThreadCount() <= threads; }, 10000)) << velko_test::ThreadNames();
    EXPECT_EQ(0, g_Connections.Count());
}

TEST_F(ClientConnect, FullTableGives131BeforeAnyDeviceIsMade)
{
    std::vector<RecordingClient*> others;
    for (int i = 0; i < CConnections::kMaxClients; ++i) {
        others.push_back(new RecordingClient);
        ASSERT_EQ(i, others.back()->Join());
    }
    short result = 0;
    EXPECT_EQ(nullptr, env.Connect("CAN", 7, &result));
    EXPECT_EQ(131, result);
    EXPECT_TRUE(env.devices.FactoryCalls().empty());
    for (RecordingClient* other : others) {
        other->Disconnect();
        other->Release();
    }
}

TEST_F(ClientConnect, DisallowedConnectsAndFirmwareUpdatesGive455)
{
    CRp1210Client* first = env.Connect("CAN", 7);
    ASSERT_NE(nullptr, first);
    CRp1210Client::m_bDisallowConnects.store(1);
    short result = 0;
    EXPECT_EQ(nullptr, env.Connect("J1939", 7, &result));
    EXPECT_EQ(455, result);
    // The last disconnect allows connects again.
    EXPECT_EQ(0, env.Disconnect(first));
    EXPECT_EQ(0, CRp1210Client::m_bDisallowConnects.load());

    // Disallowing binds only while other clients exist.
    CRp1210Client::m_bDisallowConnects.store(1);
    env.PrepareNextLink();
    first = env.Connect("CAN", 7, &result);
    ASSERT_NE(nullptr, first) << result;
    CRp1210Client::m_bIsFirmwareUpdating.store(1);
    CRp1210Client::m_bDisallowConnects.store(0);
    EXPECT_EQ(nullptr, env.Connect("J1939", 7, &result));
    EXPECT_EQ(455, result);
    CRp1210Client::m_bIsFirmwareUpdating.store(0);
    EXPECT_EQ(0, env.Disconnect(first));
}

TEST_F(ClientConnect, KLineModesExcludeEachOther)
{
    CRp1210Client* iso = env.Connect("ISO9141", 7);
    ASSERT_NE(nullptr, iso);
    std::shared_ptr<velko_test::ScriptedLinkState> link = env.devices.LastLink();
    // The adapter is put into ISO9141 mode.
    ASSERT_TRUE(WaitUntil([&] { return !CommandsOn(link, RP1210_ISO9141).empty(); }, 5000));
    EXPECT_EQ((std::vector<Bytes>{{0x08, 0x00}}), CommandsOn(link, RP1210_ISO9141));
    EXPECT_EQ(1, s_kwpState.load());
    short result = 0;
    EXPECT_EQ(nullptr, env.Connect("KWP2000", 7, &result));
    EXPECT_EQ(149, result);
    EXPECT_EQ(0, env.Disconnect(iso));
    EXPECT_EQ(0, s_kwpState.load());

    env.PrepareNextLink();
    CRp1210Client* kwp = env.Connect("KWP2000", 7, &result);
    ASSERT_NE(nullptr, kwp) << result;
    link = env.devices.LastLink();
    ASSERT_TRUE(WaitUntil([&] { return !CommandsOn(link, RP1210_KWP2000).empty(); }, 5000));
    EXPECT_EQ((std::vector<Bytes>{{0x08, 0x01}}), CommandsOn(link, RP1210_KWP2000));
    EXPECT_EQ(2, s_kwpState.load());
    for (const char* iso9141Mode : {"ISO9141", "ISO14230", "KW2000"}) {
        EXPECT_EQ(nullptr, env.Connect(iso9141Mode, 7, &result));
        EXPECT_EQ(149, result) << iso9141Mode;
    }
    // A second KWP2000 client joins the mode without a mode command.
    CRp1210Client* second = env.Connect("KWP2000", 7, &result);
    ASSERT_NE(nullptr, second) << result;
    EXPECT_EQ(0, env.Disconnect(second));
    EXPECT_EQ(2, s_kwpState.load());
    EXPECT_EQ(0, env.Disconnect(kwp));
    EXPECT_EQ(1u, CommandsOn(link, RP1210_KWP2000).size());
}

TEST_F(ClientConnect, ClientsShareTheMappedDeviceAndTheLastDisconnectEndsIt)
{
    const int threads = velko_test::BaselineThreads();
    short result = 0;
    // Device 2 is mapped to device 7; a J1939 client that packetizes itself
    // makes the adapter pass all J1939 traffic ('S', sent on the CAN twin).
    CRp1210Client* j1939 = env.Connect("J1939", 2, &result, 1);
    ASSERT_NE(nullptr, j1939) << result;
    EXPECT_EQ(0, result);
    std::shared_ptr<velko_test::ScriptedLinkState> link7 = env.devices.LastLink();
    ASSERT_TRUE(WaitUntil([&] { return !CommandsOn(link7, RP1210_CAN).empty(); }, 5000));
    EXPECT_EQ((std::vector<Bytes>{{'S'}}), CommandsOn(link7, RP1210_CAN));
    ASSERT_EQ(1u, env.devices.FactoryCalls().size());
    EXPECT_EQ(7, env.devices.FactoryCalls()[0].deviceId);
    EXPECT_EQ(L"abc", env.devices.FactoryCalls()[0].deviceParams);
    EXPECT_EQ(7, j1939->DeviceId());

    // A J1939 client that leaves packetizing to the driver cannot share the
    // channel with it.
    EXPECT_EQ(nullptr, env.Connect("J1939", 7, &result, 0));
    EXPECT_EQ(149, result);

    // The same device serves a CAN client; the device's own 'S' is the only
    // one more.
    CRp1210Client* can = env.Connect("CAN", 2, &result);
    ASSERT_NE(nullptr, can) << result;
    EXPECT_EQ(1, result);
    EXPECT_EQ(1u, env.devices.FactoryCalls().size());
    EXPECT_EQ(can->Device(), j1939->Device());

    // Channel 2 at 500k on device 3 is device 8, whose description makes
    // J1939 its second channel; no 'S' for a client that lets the driver
    // packetize.
    env.PrepareNextLink();
    CRp1210Client* second = env.Connect("J1939:Channel=2;Baud=500", 3, &result, 0);
    ASSERT_NE(nullptr, second) << result;
    EXPECT_EQ(RP1210_J1939_CH2, second->Protocol());
    std::shared_ptr<velko_test::ScriptedLinkState> link8 = env.devices.LastLink();
    ASSERT_EQ(2u, env.devices.FactoryCalls().size());
    EXPECT_EQ(8, env.devices.FactoryCalls()[1].deviceId);
    bool counted = false;
    for (const LinkCall& call : link8->Calls(LinkOp::SetProtocolCount))
        counted = counted || (call.protocol == RP1210_J1939_CH2 && call.kind == 1);
    EXPECT_TRUE(counted);

    // A blocking status read wakes with 148 when its client goes.
    char status[24];
    EXPECT_EQ(0, can->GetHardwareStatus(status, sizeof status, 0));
    short blockedStatus = 0;
    std::thread reader([&] { blockedStatus = can->GetHardwareStatus(status, sizeof status, 1); });

    EXPECT_EQ(0, env.Disconnect(second));
    EXPECT_TRUE(link8->WaitFor(LinkOp::Destroyed, 1, 10000));
    EXPECT_EQ(0, can->Disconnect());
    reader.join();
    EXPECT_EQ(148, blockedStatus);
    char buffer[64];
    EXPECT_EQ(-148, can->ReadMessage(buffer, sizeof buffer, 0));
    EXPECT_EQ(148, can->Disconnect());
    char message[3] = {0, 0x07, 0x0E};
    EXPECT_EQ(148, can->SendMessage(message, sizeof message, 0, 0));
    ClientDeviceEnv::ReleaseLast(can);

    // The device lives while a client holds it.
    EXPECT_EQ(0u, link7->Count(LinkOp::Destroyed));
    EXPECT_EQ(0, env.Disconnect(j1939));
    EXPECT_TRUE(link7->WaitFor(LinkOp::Destroyed, 1, 10000));
    EXPECT_EQ(0, g_Connections.Count());
    EXPECT_TRUE(WaitUntil([&] { return velko_test::ThreadCount() <= threads; }, 10000)) << velko_test::ThreadNames();
}

// Several threads blocked in a status read of one client: the disconnect
// wakes every one of them with 148, not only the first, so none keeps its
// reference and the disconnect's wait for the last reference ends.
TEST_F(ClientConnect, EveryBlockedStatusReadReturns148WhenItsClientGoes)
{
    short result = 0;
    CRp1210Client* can = env.Connect("CAN", 2, &result);
    ASSERT_NE(nullptr, can) << result;
    char seen[24];
    ASSERT_EQ(0, can->GetHardwareStatus(seen, sizeof seen, 0));

    constexpr int kReaders = 3;
    std::atomic<int> returned{0};
    std::atomic<int> disconnectedResults{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&] {
            char status[24];
            if (can->GetHardwareStatus(status, sizeof status, 1) == 148) ++disconnectedResults;
            ++returned;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let them block
    EXPECT_EQ(0, returned.load());

    EXPECT_EQ(0, can->Disconnect());
    EXPECT_TRUE(WaitUntil([&] { return returned.load() == kReaders; }, 5000)) << returned.load() << " returned";
    // A reader left blocked is woken here (a status read signals the event),
    // so that the test itself ends.
    while (returned.load() < kReaders) {
        can->GetHardwareStatus(seen, sizeof seen, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(kReaders, disconnectedResults.load());
    ClientDeviceEnv::ReleaseLast(can);
}

}  // namespace
}  // namespace velko_rp1210
