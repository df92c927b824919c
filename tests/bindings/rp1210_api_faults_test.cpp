// Adapter faults seen through a family library's exports against the adapter
// simulator: an adapter that goes away and comes back, garbage on the
// connection, and a client ended while another thread waits in a blocking
// read or in a blocking send. Every call returns a result code in time; what
// a client reads is what the bus carried.
// The libraries are loaded from VELKO_TEST_LIBRARY_DIR.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api_session.h"

namespace {

using namespace velko_test;
using velko_sim::Bytes;
using velko_sim::CanFrame;
using velko_sim::DriverMessage;

using Clock = std::chrono::steady_clock;

class AdapterFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_session.started);
        m_j1939 = m_session.Connect("J1939", 2);
        ASSERT_EQ(m_j1939, 0);
        m_can = m_session.Connect("CAN", 2);
        ASSERT_EQ(m_can, 1);
        ASSERT_EQ(m_session.PassAll(m_can), 0);
        ASSERT_TRUE(m_session.sim->WaitForActive(215, 3000));
    }
    void TearDown() override
    {
        if (m_can >= 0) m_session.disconnect(m_can);
        if (m_j1939 >= 0) m_session.disconnect(m_j1939);
    }
    short Send(uint8_t marker, short block)
    {
        std::vector<uint8_t> message = J1939(0xFECA, 6, 0xF9, 0xFF, {0xD0, marker, 3, 4, 5, 6, 7, 8});
        return m_session.send(m_j1939, reinterpret_cast<char*>(message.data()), static_cast<short>(message.size()),
                              0, block);
    }
    // How often the adapter saw the send with this marker.
    size_t Arrivals(uint8_t marker) const
    {
        size_t n = 0;
        for (const DriverMessage& m : m_session.sim->Messages()) {
            if (m.IsMessage(1) && m.bytes.size() >= 8 && m.bytes[m.bytes.size() - 8] == 0xD0 &&
                m.bytes[m.bytes.size() - 7] == marker) {
                ++n;
            }
        }
        return n;
    }

    ApiSession m_session;
    short m_j1939 = -1;
    short m_can = -1;
};

// While the adapter is gone every call returns a code at once, no send
// reaches the adapter (not even once it is back), and then the clients carry
// on. The outage is reported once to each client (142 from its next send or
// read); a blocking send fails with the link's refusal, 142, while a
// non-blocking one is only queued and reports success (the device drops it
// when the link refuses it); the client's own modes still change; the
// hardware status shows the adapter offline.
TEST_F(AdapterFaults, AdapterGoneEveryCallReturnsACodeThenTrafficResumes)
{
    m_session.sim->SetAcceptConnections(false);
    m_session.sim->DropConnection(true);
    // The clients learn of the outage from their next send or read.
    short first = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(7);
    while (first == 0 && Clock::now() < deadline) {
        first = Send(0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(first, 142);

    const auto start = Clock::now();
    for (uint8_t marker = 1; marker <= 4; ++marker) {
        const short block = static_cast<short>(marker % 2);
        EXPECT_EQ(Send(marker, block), block != 0 ? 142 : 0) << int(marker);
    }
    char buffer[64];
    EXPECT_EQ(m_session.read(m_can, buffer, sizeof buffer, 0), -142) << "the CAN client's report of the outage";
    EXPECT_EQ(m_session.read(m_can, buffer, sizeof buffer, 0), 0) << "reported once";
    buffer[0] = 1;
    EXPECT_EQ(m_session.command(16, m_j1939, buffer, 1), 0);  // echo on
    char status[64] = {};
    EXPECT_EQ(m_session.hardwareStatus(m_j1939, status, sizeof status, 0), 142);
    EXPECT_EQ(status[0] & 1, 0) << "the online bit";
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

    m_session.sim->SetAcceptConnections(true);
    short resumed = 142;
    const auto back = Clock::now() + std::chrono::seconds(10);
    uint8_t marker = 10;
    while (resumed != 0 && Clock::now() < back) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        resumed = Send(++marker, 1);
    }
    ASSERT_EQ(resumed, 0);
    ASSERT_TRUE(m_session.sim->WaitForMessage(
        [&](const DriverMessage& m) { return m.IsMessage(1) && m.bytes.size() >= 8 && m.bytes[m.bytes.size() - 7] == marker; },
        3000).has_value());
    EXPECT_EQ(Arrivals(marker), 1u);
    // (Sends of marker 0 before the outage was noticed may have gone out.)
    for (uint8_t offline = 1; offline <= 4; ++offline) EXPECT_EQ(Arrivals(offline), 0u) << int(offline);
}

// Garbage and impossible lengths on the connection: the CAN client reads the
// bus's next frame as it was sent, and nothing else.
TEST_F(AdapterFaults, GarbageFromTheAdapterReachesNoClient)
{
    const std::vector<Bytes> faults = {
        {0x55, 0xAA, 0x01, 0x7F, 0x05},
        {0x02, 0x02, 0xFF, 0xFF, 0x01},
        {0x02, 0x02, 0x00, 0x05, 0x01, 0x01, 0xFF, 0xFF, 0x7F},
        {0x02, 0x02, 0x00, 0x07, 0x01, 0x01, 0xFF, 0x02, 0x00, 1, 2},
    };
    uint8_t n = 0;
    for (const Bytes& fault : faults) {
        m_session.sim->SendRawBytes(fault);
        m_session.sim->InjectBusFrame(1, CanFrame::Make(0x18FEF100, true, {n, 2, 3, 4, 5, 6, 7, 8}));
        std::vector<uint8_t> record;
        ASSERT_EQ(m_session.ReadWithin(m_can, record, 3000), 4 + 5 + 8) << int(n);
        // The timestamp, 1 for a 29-bit identifier, the identifier, the data.
        const std::vector<uint8_t> expected = {1, 0x18, 0xFE, 0xF1, 0x00, n, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(std::vector<uint8_t>(record.begin() + 4, record.end()), expected) << int(n);
        ++n;
    }
    std::vector<uint8_t> record;
    EXPECT_EQ(m_session.ReadWithin(m_can, record, 300), 0) << "nothing else was read";
}

// A client ended by another thread while a thread of the application waits
// in a blocking read (without a time-out): the read returns, and so does the
// disconnect.
TEST_F(AdapterFaults, DisconnectDuringABlockingReadEndsBoth)
{
    auto reader = std::async(std::launch::async, [this] {
        char buffer[64];
        return m_session.read(m_can, buffer, sizeof buffer, 1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto disconnect = std::async(std::launch::async, [this] { return m_session.disconnect(m_can); });
    const bool readReturned = reader.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    const bool disconnectReturned = disconnect.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!readReturned || !disconnectReturned) {
        ADD_FAILURE() << "read returned: " << readReturned << ", disconnect returned: " << disconnectReturned;
        std::abort();  // a call hangs: the process cannot end normally
    }
    EXPECT_LT(reader.get(), 0);
    EXPECT_EQ(disconnect.get(), 0);
    m_can = -1;
}

// A client ended by another thread while a thread of the application waits
// in a blocking send that has not completed: the send returns an error code
// (not success) well within its time-out of 3 s, and the disconnect
// returns. The send is a J1708 message, which completes only when the
// adapter echoes it, and this adapter echoes no transmit, so nothing but the
// end of the client can complete it. (A J1939 or CAN message completes as
// soon as the link has taken it.)
TEST(BlockedSendFaults, DisconnectDuringABlockingSendFailsTheSend)
{
    velko_sim::AdapterSimOptions options;
    options.echoTransmits = false;
    ApiSession session("pxdr32", options);
    ASSERT_TRUE(session.started);
    session.WriteFile(session.Files().internalIni,
                      "[VendorInformation]\nProtocols=1\n"
                      "[ProtocolInformation1]\nProtocolString=J1708\nDevices=1\n"
                      "[DeviceInformation1]\nDeviceParams=WIFI,254\n");
    session.WriteFile(session.Files().mappingIni, "[J1708.2.1]\nDeviceID=1\n");
    const short client = session.Connect("J1708", 2);
    ASSERT_EQ(client, 0);

    auto sender = std::async(std::launch::async, [&session, client] {
        char message[] = {4, static_cast<char>(0x80), static_cast<char>(0xC2), 1, 2, 3};
        return session.send(client, message, sizeof message, 0, 1);
    });
    ASSERT_TRUE(session.sim->WaitForMessage([](const DriverMessage& m) { return m.IsMessage(1); }, 3000).has_value())
        << "the send went out";
    ASSERT_EQ(sender.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "the send is blocked";
    auto disconnect = std::async(std::launch::async, [&session, client] { return session.disconnect(client); });
    const bool sendReturned = sender.wait_for(std::chrono::milliseconds(2500)) == std::future_status::ready;
    const bool disconnectReturned = disconnect.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!sendReturned || !disconnectReturned) {
        ADD_FAILURE() << "send returned: " << sendReturned << ", disconnect returned: " << disconnectReturned;
        std::abort();  // a call hangs: the process cannot end normally
    }
    EXPECT_GE(sender.get(), 128) << "a send that never completed is no success";
    EXPECT_EQ(disconnect.get(), 0);
}

}  // namespace
