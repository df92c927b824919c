// Connecting and disconnecting clients through a family library's exports,
// against the adapter simulator: refusals and their codes, client-ID reuse,
// the full client table, disconnects that race, reset, and no thread of the
// driver left once the last client has gone.
// The libraries are loaded from VELKO_TEST_LIBRARY_DIR.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "api_session.h"

namespace {

using namespace velko_test;

class Connect : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_session.started);
        m_threadsBefore = ThreadCount();
    }
    ApiSession m_session;
    int m_threadsBefore = 0;
};

TEST_F(Connect, J1939ClientConnectsAndDisconnectsLeavingNoThread)
{
    short client = m_session.Connect("J1939", 2);
    ASSERT_EQ(client, 0);
    EXPECT_GT(ThreadCount(), m_threadsBefore);
    EXPECT_TRUE(m_session.sim->WaitForActive(215, 3000));
    EXPECT_EQ(m_session.disconnect(client), 0);
    EXPECT_EQ(WaitForThreadCount(m_threadsBefore, 2000), m_threadsBefore);
    // The ID is free again: a second disconnect finds no client.
    EXPECT_EQ(m_session.disconnect(client), 129);
}

TEST_F(Connect, RefusalsAndTheirCodes)
{
    struct {
        const char* protocol;
        short device;
        short result;
    } cases[] = {
        {"J1939", 1, 134},     // the wrappers take devices 2 and 3 only
        {"J1939", 4, 134},
        {"FOO", 2, 136},       // no mapping section FOO.2.1
        {"J1708", 2, 134},     // mapped, but the internal INI lists it on no such device
        {"J1939", 3, 0},       // device 3 maps too (connects)
    };
    for (const auto& c : cases) {
        short result = m_session.Connect(c.protocol, c.device);
        EXPECT_EQ(result, c.result) << c.protocol << " on " << c.device;
        if (result < 128) {
            EXPECT_EQ(m_session.disconnect(result), 0);
        }
    }
    EXPECT_EQ(m_session.connect(nullptr, 2, nullptr, 0, 0, 0), 136);
    EXPECT_EQ(WaitForThreadCount(m_threadsBefore, 2000), m_threadsBefore);
}

// A second device of the WiFi type whose parameters name no connection
// ("DeviceParams=WIFI") shares the adapter the first one opened.
TEST_F(Connect, WifiDeviceWithoutAConnectionSharesTheOpenAdapter)
{
    m_session.WriteFile(m_session.Files().internalIni,
                        "[VendorInformation]\nProtocols=1,2\n\n"
                        "[ProtocolInformation1]\nProtocolString=J1939\nDevices=1\n\n"
                        "[ProtocolInformation2]\nProtocolString=CAN\nDevices=1,4\n\n"
                        "[DeviceInformation1]\nDeviceParams=WIFI,215\n\n"
                        "[DeviceInformation4]\nDeviceParams=WIFI\n");
    m_session.WriteFile(m_session.Files().mappingIni, "[J1939.2.1]\nDeviceID=1\n\n[CAN.3.1]\nDeviceID=4\n");
    ASSERT_EQ(m_session.Connect("J1939", 2), 0);
    EXPECT_EQ(m_session.Connect("CAN", 3), 1);
    EXPECT_EQ(m_session.sim->ConnectionCount(), 1u);
    for (short id : {1, 0}) EXPECT_EQ(m_session.disconnect(id), 0);
    EXPECT_EQ(WaitForThreadCount(m_threadsBefore, 2000), m_threadsBefore);
}

TEST_F(Connect, ReusesTheLowestFreeClientId)
{
    ASSERT_EQ(m_session.Connect(), 0);
    ASSERT_EQ(m_session.Connect("CAN"), 1);
    ASSERT_EQ(m_session.Connect(), 2);
    EXPECT_EQ(m_session.disconnect(1), 0);
    EXPECT_EQ(m_session.Connect(), 1);
    EXPECT_EQ(m_session.disconnect(0), 0);
    EXPECT_EQ(m_session.Connect("CAN"), 0);
    for (short id : {0, 1, 2}) EXPECT_EQ(m_session.disconnect(id), 0);
    EXPECT_EQ(WaitForThreadCount(m_threadsBefore, 2000), m_threadsBefore);
}

TEST_F(Connect, HundredTwentyEightClientsThenTheTableIsFull)
{
    for (short expected = 0; expected < 128; ++expected) {
        ASSERT_EQ(m_session.Connect(expected % 2 == 0 ? "J1939" : "CAN"), expected);
    }
    EXPECT_EQ(m_session.Connect(), 131);
    for (short id = 127; id >= 0; --id) ASSERT_EQ(m_session.disconnect(id), 0) << id;
    EXPECT_EQ(WaitForThreadCount(m_threadsBefore, 2000), m_threadsBefore);
}

TEST_F(Connect, TwoDisconnectsOfOneIdBothReturn)
{
    for (int round = 0; round < 5; ++round) {
        short client = m_session.Connect();
        ASSERT_EQ(client, 0);
        std::atomic<short> results[2];
        std::thread first([&] { results[0] = m_session.disconnect(client); });
        std::thread second([&] { results[1] = m_session.disconnect(client); });
        first.join();
        second.join();
        // One disconnects (0); the other finds it already disconnected
        // (148) or already gone (129), and returns at once.
        short a = results[0], b = results[1];
        EXPECT_TRUE((a == 0 && (b == 148 || b == 129)) || (b == 0 && (a == 148 || a == 129))) << a << " " << b;
    }
    EXPECT_EQ(WaitForThreadCount(m_threadsBefore, 2000), m_threadsBefore);
}

TEST_F(Connect, ResetOfTheOnlyClientEndsItOnTheCallersThread)
{
    short client = m_session.Connect();
    ASSERT_EQ(client, 0);
    ASSERT_EQ(m_session.sim->ConnectionCount(), 1u);
    short result = m_session.command(0, client, nullptr, 0);
    EXPECT_EQ(result, 0);
    // The reset waited for every other holder and ended the client before
    // it returned: the client has left the table, and its device and link
    // are gone, so that the next connect opens a new adapter connection
    // (a device still listed would be shared).
    EXPECT_EQ(m_session.disconnect(client), 129);
    EXPECT_EQ(m_session.Connect(), 0);
    EXPECT_EQ(m_session.sim->ConnectionCount(), 2u);
    EXPECT_EQ(m_session.disconnect(0), 0);
    // (A thread just joined may stay listed a moment.)
    EXPECT_EQ(WaitForThreadCount(m_threadsBefore, 2000), m_threadsBefore);
}

TEST_F(Connect, ResetWithTwoClientsIsRefused)
{
    ASSERT_EQ(m_session.Connect(), 0);
    ASSERT_EQ(m_session.Connect("CAN"), 1);
    short result = m_session.command(0, 0, nullptr, 0);
    EXPECT_EQ(result, 156);
    EXPECT_EQ(m_session.disconnect(0), 0);
    EXPECT_EQ(m_session.disconnect(1), 0);
}

}  // namespace
