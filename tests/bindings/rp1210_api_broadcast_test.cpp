// Periodic broadcasts and ISO 15765 flow control through a family library
// against the adapter simulator: the broadcast list's records, messages on
// the bus on time and stopped when removed or when the client goes; flow
// control records, their widening and removal, and the send rule they lift.
// The libraries are loaded from VELKO_TEST_LIBRARY_DIR.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "command_session.h"
#include "support/elapsed_timer.h"
#include "support/wait_until.h"

namespace {

using namespace velko_test;
using velko_sim::BusRecord;

// An add record: sub-command 1, result byte, period and message length
// (little-endian), the message.
Bytes AddRecord(uint16_t period, const Bytes& message)
{
    Bytes r = {1, 0, static_cast<uint8_t>(period), static_cast<uint8_t>(period >> 8),
               static_cast<uint8_t>(message.size()), static_cast<uint8_t>(message.size() >> 8)};
    r.insert(r.end(), message.begin(), message.end());
    return r;
}

// A CAN message with a 29-bit identifier.
Bytes CanMessage(uint32_t id, uint8_t data)
{
    return {1, static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
            static_cast<uint8_t>(id), data};
}

class Broadcasts : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_session.started);
        m_client = m_session.Connect("CAN", 2);
        ASSERT_EQ(m_client, 0);
    }
    void TearDown() override
    {
        if (m_client >= 0) m_session.disconnect(m_client);
    }
    short List(Bytes& record) { return m_session.Command(21, m_client, record, static_cast<short>(record.size())); }
    // Frames of the identifier on the bus so far.
    std::vector<uint64_t> Times(uint32_t id)
    {
        std::vector<uint64_t> times;
        for (const BusRecord& r : m_session.sim->BusLog(1)) {
            if (r.frame.extended && r.frame.id == id) times.push_back(r.timeMs);
        }
        return times;
    }

    CommandSession m_session;
    short m_client = -1;
};

TEST_F(Broadcasts, AnEntrySendsAtOnceAndThenOncePerPeriodUntilRemoved)
{
    // At once: an entry of a one-minute period sends its first message
    // without waiting for the period (10 s of slack, 50 s short of it).
    Bytes slow = AddRecord(60000, CanMessage(0x18FEF112, 0xBB));
    ASSERT_EQ(List(slow), 0);
    EXPECT_EQ(slow[1], 0);  // its index
    EXPECT_TRUE(m_session.sim->WaitForBusFrame(
        1, [](const BusRecord& r) { return r.frame.extended && r.frame.id == 0x18FEF112; }, 10000));

    // Once per period: an entry of 100 ms keeps sending, and never more
    // often than its period allows (each wait of the entry lasts the period
    // at least, so it sends at most 1 + lifetime / 100 times).
    const ElapsedTimer lifetime;
    Bytes add = AddRecord(100, CanMessage(0x18FEF111, 0xAA));
    ASSERT_EQ(List(add), 0);
    EXPECT_EQ(add[1], 1);
    EXPECT_TRUE(WaitUntil([&] { return Times(0x18FEF111).size() >= 5; }, 10000));
    Bytes remove = {4, 0, 1};
    ASSERT_EQ(List(remove), 0);
    EXPECT_EQ(remove[1], 0);
    const int64_t livedMs = lifetime.Milliseconds();
    // Removed, the entry's thread has ended: what it sent is queued before a
    // message the client sends now, so once that is on the bus everything
    // the entry sent is.
    Bytes marker = CanMessage(0x18FEF1FF, 0x55);
    ASSERT_EQ(m_session.send(m_client, reinterpret_cast<char*>(marker.data()), static_cast<short>(marker.size()), 0,
                             0),
              0);
    ASSERT_TRUE(m_session.sim->WaitForBusFrame(
        1, [](const BusRecord& r) { return r.frame.extended && r.frame.id == 0x18FEF1FF; }, 5000));
    const size_t sent = Times(0x18FEF111).size();
    EXPECT_LE(static_cast<int64_t>(sent), 1 + livedMs / 100) << "in " << livedMs << " ms";
    // Until removed: three periods later nothing more came.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Times(0x18FEF111).size(), sent);
    EXPECT_EQ(Times(0x18FEF112).size(), 1u) << "the slow entry's period has not come round";

    Bytes last = {4, 0, 0};
    ASSERT_EQ(List(last), 0);
    Bytes count = {5, 0xEE};
    ASSERT_EQ(List(count), 0);
    EXPECT_EQ(count[1], 0);
}

TEST_F(Broadcasts, TheListHoldsThirtyTwoEntriesThatCloseUpWhenOneIsRemoved)
{
    for (uint8_t i = 0; i < 32; ++i) {
        Bytes add = AddRecord(60000, CanMessage(0x18FEF200u + i, i));
        ASSERT_EQ(List(add), 0) << int(i);
        EXPECT_EQ(add[1], i);
    }
    Bytes full = AddRecord(60000, CanMessage(0x18FEF2FF, 0));
    EXPECT_EQ(List(full), 144);
    EXPECT_EQ(full[1], 255);
    // Removing entry 0 moves the others down one index.
    Bytes remove = {4, 0, 0};
    ASSERT_EQ(List(remove), 0);
    Bytes view = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(List(view), 0);
    EXPECT_EQ(view[1], 0);
    EXPECT_EQ(Bytes(view.begin() + 2, view.end()),
              (Bytes{0x60, 0xEA, 6, 0, 1, 0x18, 0xFE, 0xF2, 0x01, 1, 0}));
    // View: the index must hold an entry and the record room for it.
    Bytes beyond = {2, 0, 31, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(List(beyond), 144);
    EXPECT_EQ(beyond[1], 1);
    Bytes tight = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(List(tight), 144);
    // Destroy: the former count; a record of one byte is refused.
    Bytes oneByte = {3};
    EXPECT_EQ(List(oneByte), 144);
    Bytes destroy = {3, 0};
    ASSERT_EQ(List(destroy), 0);
    EXPECT_EQ(destroy[1], 31);
    Bytes count = {5, 0xEE};
    ASSERT_EQ(List(count), 0);
    EXPECT_EQ(count[1], 0);
}

TEST_F(Broadcasts, RecordsTooShortForTheirFieldsAreRefusedWithoutAWrite)
{
    // Byte 1 lies beyond a 1-byte record: it must stay as it was.
    Bytes buffer = {1, 0x77};
    EXPECT_EQ(m_session.Command(21, m_client, buffer, 1), 144);
    EXPECT_EQ(buffer[1], 0x77);
    buffer = {2, 0x77};
    EXPECT_EQ(m_session.Command(21, m_client, buffer, 1), 144);
    EXPECT_EQ(buffer[1], 0x77);
    // A message longer than the record holds makes no entry.
    Bytes add = AddRecord(100, CanMessage(0x18FEF311, 1));
    add[4] = static_cast<uint8_t>(add.size() - 6 + 1);
    EXPECT_EQ(List(add), 144);
    Bytes count = {5, 0xEE};
    ASSERT_EQ(List(count), 0);
    EXPECT_EQ(count[1], 0);
    Bytes unknown = {6, 0};
    EXPECT_EQ(List(unknown), 144);
    EXPECT_EQ(m_session.command(21, m_client, nullptr, 4), 144);
    // The generic command reaches the list without a family check.
    Bytes generic = {20, 5, 0xEE};
    EXPECT_EQ(m_session.Command(14, m_client, generic, 3), 0);
    EXPECT_EQ(generic[2], 0);
}

TEST_F(Broadcasts, AClientsBroadcastsEndWithItAndNeverReachTheNextClientOfItsId)
{
    Bytes add = AddRecord(20, CanMessage(0x18FEF411, 0x11));
    ASSERT_EQ(List(add), 0);
    ASSERT_TRUE(m_session.sim->WaitForBusFrame(1, [](const BusRecord& r) { return r.frame.id == 0x18FEF411; }, 3000));
    ASSERT_EQ(m_session.disconnect(m_client), 0);
    m_client = m_session.Connect("CAN", 2);
    ASSERT_EQ(m_client, 0);
    const size_t before = Times(0x18FEF411).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Times(0x18FEF411).size(), before);
}

class FlowControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_session.started);
        m_client = m_session.Connect("ISO15765", 2);
        ASSERT_EQ(m_client, 0);
    }
    void TearDown() override
    {
        if (m_client >= 0) m_session.disconnect(m_client);
    }
    // A flow-control record of 13 bytes (no transmit separation time).
    static Bytes ShortRecord(uint8_t rx, uint8_t separation)
    {
        return {0, 0, 0, 0x07, rx, 0, 0, 0, 0x07, static_cast<uint8_t>(rx - 8), 0, 8, separation};
    }

    CommandSession m_session;
    short m_client = -1;
};

TEST_F(FlowControl, RecordsAreWidenedValidatedKeptAndCleared)
{
    size_t mark = m_session.Mark();
    Bytes two = ShortRecord(0xE8, 0);
    const Bytes second = ShortRecord(0xE9, 0x7F);
    two.insert(two.end(), second.begin(), second.end());
    ASSERT_EQ(m_session.Command(34, m_client, two), 0);
    const auto sent = m_session.RawCommand({0x22}, 3000, mark);
    ASSERT_TRUE(sent.has_value());
    ASSERT_EQ(sent->size(), 32u);
    EXPECT_EQ((*sent)[1], 0);  // channel 1
    EXPECT_EQ(Bytes(sent->begin() + 15, sent->begin() + 17), (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(Bytes(sent->begin() + 30, sent->end()), (Bytes{0xFF, 0xFF}));
    // 15-byte records: separation 0xF5 and transmit separation 0x000A are
    // valid, a separation of 0x80 is not.
    Bytes wide = ShortRecord(0xEA, 0xF5);
    wide.push_back(0x00);
    wide.push_back(0x0A);
    Bytes twoWide = wide;
    twoWide.insert(twoWide.end(), wide.begin(), wide.end());
    EXPECT_EQ(m_session.Command(34, m_client, twoWide), 0);
    wide[12] = 0x80;
    EXPECT_EQ(m_session.Command(34, m_client, wide), 144);
    wide[12] = 0;
    wide[13] = 0x01;
    EXPECT_EQ(m_session.Command(34, m_client, wide), 144);
    EXPECT_EQ(m_session.Command(34, m_client, Bytes(14, 0)), 144);
    // Clear: one 0x23 with every saved record; then nothing is left.
    mark = m_session.Mark();
    ASSERT_EQ(m_session.Command(35, m_client, {}), 0);
    const auto cleared = m_session.RawCommand({0x23}, 3000, mark);
    ASSERT_TRUE(cleared.has_value());
    EXPECT_EQ(cleared->size(), 2u + 4 * 15);
    mark = m_session.Mark();
    EXPECT_EQ(m_session.Command(35, m_client, {}), 0);
    EXPECT_EQ(m_session.Command(35, m_client, {0}), 144);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const Bytes& c : m_session.RawCommands(mark)) EXPECT_NE(c[0], 0x23);
}

TEST_F(FlowControl, MultiFrameSendsWaitForAFlowControl)
{
    Bytes message = {0, 0, 0, 0x07, 0xE0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(m_session.send(m_client, reinterpret_cast<char*>(message.data()), 14, 0, 0), 144);
    // An empty set marks flow control as set; it is confirmed like any other.
    Bytes empty = {0};
    const size_t mark = m_session.Mark();
    EXPECT_EQ(m_session.Command(34, m_client, empty, 0), 0);
    EXPECT_EQ(m_session.RawCommand({0x22}, 3000, mark), (Bytes{0x22, 0x00}));
    EXPECT_EQ(m_session.send(m_client, reinterpret_cast<char*>(message.data()), 14, 0, 0), 0);
    ASSERT_EQ(m_session.Command(35, m_client, {}), 0);
    EXPECT_EQ(m_session.send(m_client, reinterpret_cast<char*>(message.data()), 14, 0, 0), 144);
}

TEST_F(FlowControl, AnUnconfirmedFlowControlIsNotKept)
{
    m_session.sim->SetCommandReply({0x22}, {0x22, 0x03});
    EXPECT_EQ(m_session.Command(34, m_client, ShortRecord(0xE8, 0)), 144);
    const size_t mark = m_session.Mark();
    EXPECT_EQ(m_session.Command(35, m_client, {}), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const Bytes& c : m_session.RawCommands(mark)) EXPECT_NE(c[0], 0x23);
}

TEST_F(FlowControl, WidenedRecordsBeyondTheLinksLimitAreRefusedBeforeAnythingIsSent)
{
    // 2184 records of 13 bytes widen to more than 32767 bytes.
    Bytes many;
    for (int i = 0; i < 2200; ++i) {
        const Bytes r = ShortRecord(0xE8, 0);
        many.insert(many.end(), r.begin(), r.end());
    }
    const size_t mark = m_session.Mark();
    EXPECT_EQ(m_session.Command(34, m_client, many, static_cast<short>(many.size())), 143);
    Bytes tooMany(275 * 15, 0);  // not a multiple of 13
    for (size_t i = 0; i < tooMany.size(); i += 15) tooMany[i + 13] = tooMany[i + 14] = 0xFF;
    EXPECT_EQ(m_session.Command(34, m_client, tooMany, static_cast<short>(tooMany.size())), 143);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const Bytes& c : m_session.RawCommands(mark)) EXPECT_NE(c[0], 0x22);
    Bytes message = {0, 0, 0, 0x07, 0xE0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(m_session.send(m_client, reinterpret_cast<char*>(message.data()), 14, 0, 0), 144);
}

}  // namespace
