// Sending and reading through a family library's exports against the adapter
// simulator: the send rules and the frames on the bus, receive records with
// and without echo, the receive queue's overflow, a flood delivered whole,
// versions and hardware status.
// The libraries are loaded from VELKO_TEST_LIBRARY_DIR.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api_session.h"

namespace {

using namespace velko_test;
using velko_sim::BusRecord;
using velko_sim::CanFrame;

class Traffic : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_session.started);
        m_client = m_session.Connect("J1939", 2);
        ASSERT_EQ(m_client, 0);
        ASSERT_TRUE(m_session.sim->WaitForActive(215, 3000));
    }
    void TearDown() override
    {
        if (m_client >= 0 && m_client < 128) m_session.disconnect(m_client);
    }
    short Send(std::vector<uint8_t> message, short block = 0)
    {
        return m_session.send(m_client, reinterpret_cast<char*>(message.data()), static_cast<short>(message.size()), 0,
                              block);
    }

    ApiSession m_session;
    short m_client = -1;
};

TEST_F(Traffic, AShortJ1939MessageGoesOnTheBusAsOneFrame)
{
    EXPECT_EQ(Send(J1939(0xFECA, 3, 0x11, 0xFF, {1, 2, 3, 4, 5, 6, 7, 8})), 0);
    auto frame = m_session.sim->WaitForBusFrame(
        1, [](const BusRecord& r) { return r.frame.extended && ((r.frame.id >> 8) & 0x3FFFF) == 0xFECA; }, 3000);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->frame.id, (3u << 26) | (0xFECAu << 8) | 0x11u);
    EXPECT_EQ(frame->frame.length, 8);
    EXPECT_EQ(std::vector<uint8_t>(frame->frame.data.begin(), frame->frame.data.end()),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(Traffic, SendRules)
{
    std::vector<uint8_t> shortest = J1939(0xEA00, 6, 0xF9, 0x00, {});
    EXPECT_EQ(m_session.send(m_client, nullptr, 9, 0, 0), 601);
    EXPECT_EQ(m_session.send(m_client, reinterpret_cast<char*>(shortest.data()), -1, 0, 0), 144);
    EXPECT_EQ(m_session.send(m_client, reinterpret_cast<char*>(shortest.data()), 5, 0, 0), 144);
    EXPECT_EQ(Send(J1939(0xFECA, 6, 0xF9, 0xFF, std::vector<uint8_t>(8, 0))), 0);   // 14 bytes, no claim needed
    EXPECT_EQ(Send(J1939(0xFECA, 6, 0xF9, 0xFF, std::vector<uint8_t>(9, 0))), 157);  // 15 bytes: never claimed
    std::vector<uint8_t> tooLong(1792, 0);
    EXPECT_EQ(Send(tooLong), 141);
    EXPECT_EQ(m_session.send(m_client, reinterpret_cast<char*>(shortest.data()), 6, 1, 0), 158);  // no window
    EXPECT_EQ(m_session.send(99, reinterpret_cast<char*>(shortest.data()), 6, 0, 0), 129);
}

// The J1939 client reads the bus's 29-bit frames as J1939 messages, which
// the channel's J1939 engine makes of them: PGN, how/priority, source,
// destination (the PDU specific byte of a PDU1 frame, 255 for PDU2), data.
TEST_F(Traffic, TheJ1939ClientReadsBusFramesAsJ1939Messages)
{
    ASSERT_EQ(m_session.PassAll(m_client), 0);
    m_session.sim->InjectBusFrame(1, CanFrame::Make(0x18EF2103, true, {1, 2}));
    m_session.sim->InjectBusFrame(1, CanFrame::Make(0x0CFECA00, true, {9}));
    std::vector<uint8_t> record;
    ASSERT_EQ(m_session.ReadWithin(m_client, record, 3000), 4 + 6 + 2);
    EXPECT_EQ(std::vector<uint8_t>(record.begin() + 4, record.end()),
              (std::vector<uint8_t>{0x00, 0xEF, 0x00, 6, 0x03, 0x21, 1, 2}));
    ASSERT_EQ(m_session.ReadWithin(m_client, record, 3000), 4 + 6 + 1);
    EXPECT_EQ(std::vector<uint8_t>(record.begin() + 4, record.end()),
              (std::vector<uint8_t>{0xCA, 0xFE, 0x00, 3, 0x00, 0xFF, 9}));
}

// A CAN client on the same adapter connection reads the bus's frames as
// CAN frames.
class CanTraffic : public Traffic {
protected:
    void SetUp() override
    {
        Traffic::SetUp();
        if (HasFatalFailure()) return;
        m_can = m_session.Connect("CAN", 2, m_rxSize);
        ASSERT_EQ(m_can, 1);
        ASSERT_EQ(m_session.PassAll(m_can), 0) << "all filters pass";
    }
    void TearDown() override
    {
        if (m_can >= 0 && m_can < 128) m_session.disconnect(m_can);
        Traffic::TearDown();
    }
    // A frame with a 29-bit identifier onto the bus of channel 1.
    void Inject(uint32_t id, const std::vector<uint8_t>& data)
    {
        m_session.sim->InjectBusFrame(1, CanFrame::Make(id, true, data));
    }

    long m_rxSize = 0;
    short m_can = -1;
};

// A CAN message: 1 for a 29-bit identifier, the identifier big-endian, data.
std::vector<uint8_t> CanMessage(uint32_t id, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> m = {1, static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                              static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

TEST_F(CanTraffic, ReceivedRecordsWithoutEcho)
{
    Inject(0x18FEEE00, {9, 8, 7, 6, 5, 4, 3, 2});
    std::vector<uint8_t> record;
    ASSERT_EQ(m_session.ReadWithin(m_can, record, 3000), 4 + 5 + 8);
    // Timestamp, then the identifier form, the identifier and the data.
    EXPECT_EQ(std::vector<uint8_t>(record.begin() + 4, record.end()),
              (std::vector<uint8_t>{1, 0x18, 0xFE, 0xEE, 0x00, 9, 8, 7, 6, 5, 4, 3, 2}));
    // The client's own transmits are not read back without echo.
    std::vector<uint8_t> own = CanMessage(0x18FECA11, {1});
    EXPECT_EQ(m_session.send(m_can, reinterpret_cast<char*>(own.data()), static_cast<short>(own.size()), 0, 0), 0);
    ASSERT_TRUE(m_session.sim->WaitForBusFrame(1, [](const BusRecord& r) { return r.frame.id == 0x18FECA11; }, 3000));
    EXPECT_EQ(m_session.ReadWithin(m_can, record, 300), 0);
}

TEST_F(CanTraffic, EchoModeAddsTheEchoByte)
{
    char on = 1;
    ASSERT_EQ(m_session.command(16, m_can, &on, 1), 0) << "echo";
    std::vector<uint8_t> own = CanMessage(0x18FECA11, {0xAB});
    EXPECT_EQ(m_session.send(m_can, reinterpret_cast<char*>(own.data()), static_cast<short>(own.size()), 0, 0), 0);
    ASSERT_TRUE(m_session.sim->WaitForBusFrame(1, [](const BusRecord& r) { return r.frame.id == 0x18FECA11; }, 3000));
    Inject(0x18FEEE22, {1, 2});
    bool sawOwn = false, sawOther = false;
    for (int i = 0; i < 4 && !(sawOwn && sawOther); ++i) {
        std::vector<uint8_t> record;
        if (m_session.ReadWithin(m_can, record, 2000) <= 0) break;
        ASSERT_GE(record.size(), 4u + 1u + 5u);
        uint32_t id = (uint32_t{record[6]} << 24) | (uint32_t{record[7]} << 16) | (uint32_t{record[8]} << 8) | record[9];
        if (id == 0x18FECA11) {
            sawOwn = true;
            EXPECT_EQ(record[4], 1);  // the echo byte: this client's own message
            EXPECT_EQ(record.back(), 0xAB);
        } else if (id == 0x18FEEE22) {
            sawOther = true;
            EXPECT_EQ(record[4], 0);
        }
    }
    EXPECT_TRUE(sawOwn);
    EXPECT_TRUE(sawOther);
}

class SmallQueue : public CanTraffic {
protected:
    void SetUp() override
    {
        m_rxSize = 64;  // a receive queue of 64 bytes: three records of 19 bytes
        CanTraffic::SetUp();
    }
};

TEST_F(SmallQueue, OverflowIsReportedOnceWithTheQueueEmptied)
{
    for (uint8_t i = 0; i < 10; ++i) Inject(0x18FEEE00u | i, {i, i, i, i, i, i, i, i});
    // Let all ten reach the client's queue before the first read, so that no
    // read can make room for a later one: the queue must overflow.
    ASSERT_TRUE(m_session.sim->WaitForBusFrame(
        1, [](const velko_sim::BusRecord& r) { return r.frame.id == 0x18FEEE09u; }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<uint8_t> record;
    short result = 0;
    for (int i = 0; i < 100 && result >= 0; ++i) result = m_session.ReadWithin(m_can, record, 100);
    EXPECT_EQ(result, -139);
    // The queue was emptied; a new message is read normally.
    Inject(0x18FEEE42, {0x42});
    ASSERT_EQ(m_session.ReadWithin(m_can, record, 3000), 4 + 5 + 1);
    EXPECT_EQ(record.back(), 0x42);
}

// A flood far beyond what a bus carries: the adapter puts it out in one
// burst, faster than the driver hands frames to its clients. The client's
// queue holds the whole flood, so any frame missing was lost inside the
// driver.
class Flood : public CanTraffic {
protected:
    static constexpr uint32_t kFrames = 20000;
    void SetUp() override
    {
        m_rxSize = 1024 * 1024;  // 20000 records of 17 bytes and their lengths
        CanTraffic::SetUp();
    }
};

TEST_F(Flood, EveryFrameArrivesOnceAndInOrder)
{
    velko_sim::TrafficConfig config;
    config.channel = 1;
    config.id = 0x0CF00400;  // not a J1939 message for the J1939 client's engine to reassemble
    config.framesPerSecond = 1e7;
    config.count = kFrames;
    m_session.sim->AddTraffic(config);

    // The generator's counter is the first four data bytes, least
    // significant first.
    uint32_t expected = 0;
    std::vector<uint8_t> record;
    while (expected < kFrames) {
        const short length = m_session.ReadWithin(m_can, record, 5000);
        ASSERT_EQ(length, 4 + 5 + 8) << "after " << expected << " frames";
        const uint32_t counter = uint32_t{record[9]} | (uint32_t{record[10]} << 8) | (uint32_t{record[11]} << 16) |
                                 (uint32_t{record[12]} << 24);
        ASSERT_EQ(counter, expected) << "a frame lost or repeated";
        ++expected;
    }
    EXPECT_EQ(m_session.ReadWithin(m_can, record, 200), 0) << "nothing beyond the flood";
}

TEST_F(CanTraffic, ReadsIntoATooSmallBufferKeepTheRecord)
{
    Inject(0x18FEEE01, {1, 2, 3, 4, 5, 6, 7, 8});
    char small[8];
    short result = 0;
    for (int i = 0; i < 300 && result == 0; ++i) {
        result = m_session.read(m_can, small, sizeof small, 0);
        if (result == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(result, -141);
    EXPECT_EQ(m_session.read(m_can, nullptr, 100, 0), -601);
    std::vector<uint8_t> record;
    EXPECT_EQ(m_session.ReadWithin(m_can, record, 1000), 17);
}

TEST_F(Traffic, VersionsAndSerialNumberOfTheAdapter)
{
    char api[16] = "", library[16] = "", firmware[40] = "";
    EXPECT_EQ(m_session.detailedVersion(m_client, api, library, firmware), 0);
    EXPECT_STREQ(api, "3.0");
    EXPECT_STREQ(library, "1.4.4.5");
    EXPECT_STREQ(firmware, "0.017000");
    EXPECT_EQ(m_session.detailedVersion(m_client, api, nullptr, firmware), 601);
    char serial[32] = "";
    EXPECT_EQ(m_session.serialNumber(m_client, serial), 0);
    EXPECT_STREQ(serial, "SIM00001");
    EXPECT_EQ(m_session.serialNumber(m_client, nullptr), 601);
    EXPECT_EQ(m_session.disconnect(m_client), 0);
    EXPECT_EQ(m_session.serialNumber(m_client, serial), 129);
    m_client = -1;
}

// The identity calls answer 129 from the moment a disconnect has begun, not
// only once the client has left the table (the disconnect waits 100 ms in
// between): a read that gives -148 shows the disconnect under way, and one
// that still gives -148 after the identity calls shows that they were made
// before the client left the table. A try whose reader missed that window
// (a loaded machine may hold a thread for longer) tells nothing and is made
// again with a new client.
TEST_F(Traffic, VersionsAndSerialNumberGive129OnceTheDisconnectHasBegun)
{
    bool shown = false;
    for (int attempt = 0; attempt < 5 && !shown; ++attempt) {
        SCOPED_TRACE(attempt);
        if (attempt > 0) {
            m_client = m_session.Connect("J1939", 2);
            ASSERT_GE(m_client, 0);
            ASSERT_LT(m_client, 128);
        }
        const short client = m_client;
        m_client = -1;
        std::thread leaving([&] { EXPECT_EQ(m_session.disconnect(client), 0); });
        char buffer[64];
        short read = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (read != -148 && read != -129 && std::chrono::steady_clock::now() < deadline) {
            read = m_session.read(client, buffer, sizeof buffer, 0);
        }
        char api[16] = "", library[16] = "", firmware[40] = "", serial[32] = "";
        const short version = m_session.detailedVersion(client, api, library, firmware);
        const short serialResult = m_session.serialNumber(client, serial);
        const short after = m_session.read(client, buffer, sizeof buffer, 0);
        leaving.join();
        EXPECT_TRUE(read == -148 || read == -129) << "read gave " << read;
        if (read != -148 || after != -148) continue;
        shown = true;
        EXPECT_EQ(version, 129);
        EXPECT_EQ(serialResult, 129);
        EXPECT_STREQ(firmware, "");
        EXPECT_STREQ(serial, "");
    }
    EXPECT_TRUE(shown) << "no try made the identity calls while the disconnect was under way";
}

TEST_F(Traffic, HardwareStatus)
{
    char status[64];
    EXPECT_EQ(m_session.hardwareStatus(m_client, status, 20, 0), 141);
    EXPECT_EQ(m_session.hardwareStatus(m_client, status, 65, 0), 141);
    EXPECT_EQ(m_session.hardwareStatus(m_client, nullptr, 24, 0), 141);
    short result = m_session.hardwareStatus(m_client, status, 24, 0);
    EXPECT_TRUE(result == 0 || result == 142) << result;
}

}  // namespace
