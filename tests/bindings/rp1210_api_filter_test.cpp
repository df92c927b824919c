// Receive filters and the filters set in the adapter through a family
// library against the adapter simulator: CAN filters passing and blocking
// bus frames, J1939 'P' filters with their handles and their removal, ISO
// 15765 0x09 filters by firmware version, and their restoring after the
// adapter has come back.
// The libraries are loaded from VELKO_TEST_LIBRARY_DIR.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "command_session.h"

namespace {

using namespace velko_test;
using velko_sim::CanFrame;

class Filters : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_session->started); }
    // The identifiers of the CAN records the client reads within timeoutMs.
    std::vector<uint32_t> ReadIds(short client, int timeoutMs)
    {
        std::vector<uint32_t> ids;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            std::vector<uint8_t> record;
            if (m_session->ReadWithin(client, record, 50) <= 0) continue;
            if (record.size() < 4 + 3) continue;
            if (record[4] == 1 && record.size() >= 9) {
                ids.push_back((uint32_t{record[5]} << 24) | (uint32_t{record[6]} << 16) | (uint32_t{record[7]} << 8) |
                              record[8]);
            } else {
                ids.push_back((uint32_t{record[5]} << 8) | record[6]);
            }
        }
        return ids;
    }
    // The 'P' command of a J1939 filter record and the sim's reply handle.
    uint8_t SetJ1939Filter(short client, const Bytes& record)
    {
        const size_t mark = m_session->Mark();
        EXPECT_EQ(m_session->Command(4, client, record), 0);
        Bytes expected = {'P'};
        expected.insert(expected.end(), record.begin(), record.end());
        EXPECT_TRUE(m_session->RawCommand(expected, 3000, mark).has_value());
        return 0;
    }

    std::unique_ptr<CommandSession> m_session = std::make_unique<CommandSession>();
};

TEST_F(Filters, ANewClientReadsNothingUntilItsFiltersLetFramesThrough)
{
    const short can = m_session->Open("CAN");
    m_session->sim->InjectBusFrame(1, CanFrame::Make(0x18FEF100, true, {1}));
    EXPECT_TRUE(ReadIds(can, 300).empty());
    ASSERT_EQ(m_session->PassAll(can), 0);
    m_session->sim->InjectBusFrame(1, CanFrame::Make(0x18FEF101, true, {1}));
    EXPECT_EQ(ReadIds(can, 500), (std::vector<uint32_t>{0x18FEF101}));
    ASSERT_EQ(m_session->Command(17, can, {}), 0);
    m_session->sim->InjectBusFrame(1, CanFrame::Make(0x18FEF102, true, {1}));
    EXPECT_TRUE(ReadIds(can, 300).empty());
    EXPECT_EQ(m_session->disconnect(can), 0);
}

TEST_F(Filters, CanFiltersInclusiveAndExclusive)
{
    const short can = m_session->Open("CAN");
    // Exclusive: the matching extended frames are dropped, all others pass.
    ASSERT_EQ(m_session->Command(26, can, {1}), 0);
    ASSERT_EQ(m_session->Command(5, can, {1, 0x1F, 0xFF, 0xFF, 0xFF, 0x18, 0xFE, 0xF1, 0x00}), 0);
    m_session->sim->InjectBusFrame(1, CanFrame::Make(0x18FEF100, true, {1}));
    m_session->sim->InjectBusFrame(1, CanFrame::Make(0x18FEF200, true, {2}));
    m_session->sim->InjectBusFrame(1, CanFrame::Make(0x123, false, {3}));
    EXPECT_EQ(ReadIds(can, 600), (std::vector<uint32_t>{0x18FEF200, 0x123}));
    // Inclusive: the 11-bit filter passes 0x7E8 and no other standard frame.
    ASSERT_EQ(m_session->Command(26, can, {0}), 0);
    ASSERT_EQ(m_session->Command(5, can, {0, 0, 0, 0x07, 0xFF, 0, 0, 0x07, 0xE8}), 0);
    m_session->sim->InjectBusFrame(1, CanFrame::Make(0x7E0, false, {1}));
    m_session->sim->InjectBusFrame(1, CanFrame::Make(0x7E8, false, {2}));
    m_session->sim->InjectBusFrame(1, CanFrame::Make(0x18FEF100, true, {3}));
    EXPECT_EQ(ReadIds(can, 600), (std::vector<uint32_t>{0x7E8}));
    // Records that do not divide into 9 bytes change nothing.
    EXPECT_EQ(m_session->Command(5, can, {0, 0, 0, 0x07, 0xFF, 0, 0, 0x07}), 144);
    EXPECT_EQ(m_session->Command(26, can, {2}), 144);
    EXPECT_EQ(m_session->disconnect(can), 0);
}

TEST_F(Filters, J1939FiltersAreGivenToTheAdapterOnceAndRemovedByTheirHandles)
{
    const short client = m_session->Open("J1939");
    const Bytes first = {1, 0xCA, 0xFE, 0x00, 0, 0, 0};
    const Bytes second = {4, 0, 0, 0, 0, 0x17, 0};
    size_t mark = m_session->Mark();
    ASSERT_EQ(m_session->Command(4, client, first), 0);
    ASSERT_EQ(m_session->Command(4, client, first), 0);
    ASSERT_EQ(m_session->Command(4, client, second), 0);
    std::vector<Bytes> filters;
    for (const Bytes& c : m_session->RawCommands(mark)) {
        if (c[0] == 'P') filters.push_back(c);
    }
    ASSERT_EQ(filters.size(), 2u);
    EXPECT_EQ(filters[0], (Bytes{'P', 1, 0xCA, 0xFE, 0x00, 0, 0, 0}));
    EXPECT_EQ(filters[1], (Bytes{'P', 4, 0, 0, 0, 0, 0x17, 0}));
    // A failing record: nothing of the command takes effect.
    mark = m_session->Mark();
    EXPECT_EQ(m_session->Command(4, client, {2, 0, 0, 0, 9, 0, 0}), 144);            // priority 9
    EXPECT_EQ(m_session->Command(4, client, {1, 0, 0, 2, 0, 0, 0}), 144);            // data page 2
    EXPECT_EQ(m_session->Command(4, client, {8, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}), 144);  // flags 0
    EXPECT_EQ(m_session->Command(4, client, {1, 0, 0}), 144);
    // The simulator hands out handles 1, 2, ...: discard names both.
    ASSERT_EQ(m_session->Command(17, client, {}), 0);
    auto removal = m_session->RawCommand({'Q'}, 3000, mark);
    ASSERT_TRUE(removal.has_value());
    EXPECT_EQ(*removal, (Bytes{'Q', 1, 2}));
    // Nothing saved any more: a second discard tells the adapter nothing.
    mark = m_session->Mark();
    ASSERT_EQ(m_session->Command(17, client, {}), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const Bytes& c : m_session->RawCommands(mark)) EXPECT_NE(c[0], 'Q');
    EXPECT_EQ(m_session->disconnect(client), 0);
}

TEST_F(Filters, TheAdapterGetsNoJ1939FiltersWhereItMustPassAll)
{
    // Exclusive filters are local only.
    const short client = m_session->Open("J1939");
    size_t mark = m_session->Mark();
    ASSERT_EQ(m_session->Command(25, client, {1}), 0);
    ASSERT_EQ(m_session->Command(4, client, {1, 0xCA, 0xFE, 0x00, 0, 0, 0}), 0);
    // A CAN client on the same channel needs every frame.
    ASSERT_EQ(m_session->Command(25, client, {0}), 0);
    const short can = m_session->Open("CAN");
    ASSERT_EQ(m_session->Command(4, client, {1, 0xCB, 0xFE, 0x00, 0, 0, 0}), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const Bytes& c : m_session->RawCommands(mark)) EXPECT_NE(c[0], 'P');
    EXPECT_EQ(m_session->disconnect(can), 0);
    EXPECT_EQ(m_session->disconnect(client), 0);
}

TEST_F(Filters, AJ1939FilterTheAdapterRefusesIsTriedThreeTimesAndKeptLocally)
{
    const short client = m_session->Open("J1939");
    m_session->sim->SetCommandReply({'P'}, {'P', 255});
    const size_t mark = m_session->Mark();
    EXPECT_EQ(m_session->Command(4, client, {1, 0xCA, 0xFE, 0x00, 0, 0, 0}), 0);
    int tries = 0;
    for (const Bytes& c : m_session->RawCommands(mark)) tries += c[0] == 'P' ? 1 : 0;
    EXPECT_EQ(tries, 3);
    // No handle to remove.
    const size_t later = m_session->Mark();
    EXPECT_EQ(m_session->Command(17, client, {}), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const Bytes& c : m_session->RawCommands(later)) EXPECT_NE(c[0], 'Q');
    // An adapter that does not answer: each try waits its second.
    m_session->sim->SetCommandReply({'P'}, {});
    EXPECT_EQ(m_session->Command(4, client, {1, 0xCB, 0xFE, 0x00, 0, 0, 0}), 283);
    EXPECT_EQ(m_session->disconnect(client), 0);
}

// After the adapter comes back the J1939 client tells it 'U' and its saved
// filters again; one the adapter now refuses is forgotten.
TEST_F(Filters, J1939FiltersAreRestoredAfterTheAdapterComesBack)
{
    const short client = m_session->Open("J1939");
    ASSERT_EQ(m_session->Command(4, client, {1, 0xCA, 0xFE, 0x00, 0, 0, 0}), 0);
    ASSERT_EQ(m_session->Command(4, client, {1, 0xCB, 0xFE, 0x00, 0, 0, 0}), 0);
    // The second filter is refused from now on.
    m_session->sim->SetCommandReply({'P', 1, 0xCB}, {'P', 255});
    const size_t mark = m_session->Mark();
    m_session->sim->DropConnection(true);
    ASSERT_TRUE(m_session->sim->WaitForConnection(15000, 2));
    ASSERT_TRUE(m_session->RawCommand({'P', 1, 0xCB}, 15000, mark).has_value());
    size_t unfilter = 0, restored = 0;
    ASSERT_TRUE(m_session->RawCommand({'U'}, 3000, mark, &unfilter).has_value());
    ASSERT_TRUE(m_session->RawCommand({'P', 1, 0xCA}, 3000, mark, &restored).has_value());
    EXPECT_LT(unfilter, restored);
    // The refused filter is gone: discard names only the restored one.
    const size_t later = m_session->Mark();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(m_session->Command(17, client, {}), 0);
    auto removal = m_session->RawCommand({'Q'}, 3000, later);
    ASSERT_TRUE(removal.has_value());
    EXPECT_EQ(removal->size(), 2u);
    EXPECT_EQ(m_session->disconnect(client), 0);
}

TEST_F(Filters, AnAdapterBeforeFirmware0016GetsNoUnfilterCommandBeforeTheRestore)
{
    velko_sim::AdapterSimOptions options;
    options.firmwareVersion = "0.0150";
    m_session.reset();
    m_session = std::make_unique<CommandSession>(options);
    ASSERT_TRUE(m_session->started);
    const short client = m_session->Open("J1939");
    ASSERT_EQ(m_session->Command(4, client, {1, 0xCA, 0xFE, 0x00, 0, 0, 0}), 0);
    const size_t mark = m_session->Mark();
    m_session->sim->DropConnection(true);
    ASSERT_TRUE(m_session->sim->WaitForConnection(15000, 2));
    ASSERT_TRUE(m_session->RawCommand({'P', 1, 0xCA}, 15000, mark).has_value());
    for (const Bytes& c : m_session->RawCommands(mark)) EXPECT_NE(c[0], 'U');
    EXPECT_EQ(m_session->disconnect(client), 0);
}

// A filter command waits for a restore that is walking the saved filters,
// and a client that goes during a restore waits for it to end.
TEST_F(Filters, FilterCommandsAndTheClientsEndWaitForARunningRestore)
{
    short client = m_session->Open("J1939");
    ASSERT_EQ(m_session->Command(4, client, {1, 0xCA, 0xFE, 0x00, 0, 0, 0}), 0);
    // After the outage the adapter does not answer: the restore waits its
    // second for the reply, then forgets the filter.
    m_session->sim->SetCommandReply({'P'}, {});
    size_t mark = m_session->Mark();
    m_session->sim->DropConnection(true);
    ASSERT_TRUE(m_session->sim->WaitForConnection(15000, 2));
    ASSERT_TRUE(m_session->RawCommand({'P', 1, 0xCA}, 15000, mark).has_value());
    mark = m_session->Mark();
    ASSERT_EQ(m_session->Command(17, client, {}), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const Bytes& c : m_session->RawCommands(mark)) EXPECT_NE(c[0], 'Q');

    m_session->sim->ClearCommandReplies();
    ASSERT_EQ(m_session->Command(4, client, {1, 0xCB, 0xFE, 0x00, 0, 0, 0}), 0);
    m_session->sim->SetCommandReply({'P'}, {});
    mark = m_session->Mark();
    m_session->sim->DropConnection(true);
    ASSERT_TRUE(m_session->sim->WaitForConnection(15000, 3));
    ASSERT_TRUE(m_session->RawCommand({'P', 1, 0xCB}, 15000, mark).has_value());
    EXPECT_EQ(m_session->disconnect(client), 0);
}

class Iso15765Filters : public Filters {
protected:
    const Bytes kFilter = {1, 0x00, 0x00, 0x07, 0xFF, 0x00, 0x00, 0x00, 0x07, 0xE8, 0x00};
};

TEST_F(Iso15765Filters, AConfirmedFilterIsKeptAndSentAgainWithTheFlowControlsAfterAnOutage)
{
    const short client = m_session->Open("ISO15765");
    size_t mark = m_session->Mark();
    ASSERT_EQ(m_session->Command(9, client, kFilter), 0);
    Bytes expected = {0x09, 0x00};
    expected.insert(expected.end(), kFilter.begin(), kFilter.end());
    EXPECT_EQ(m_session->RawCommand({0x09}, 3000, mark), expected);
    EXPECT_EQ(m_session->Command(9, client, {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 144);  // message type 5
    EXPECT_EQ(m_session->Command(9, client, Bytes(10, 0)), 144);
    Bytes flow(15, 0);
    flow[4] = 0xE0;
    flow[9] = 0xE8;
    flow[13] = 0xFF;
    flow[14] = 0xFF;
    ASSERT_EQ(m_session->Command(34, client, flow), 0);
    mark = m_session->Mark();
    m_session->sim->DropConnection(true);
    ASSERT_TRUE(m_session->sim->WaitForConnection(15000, 2));
    size_t filterAt = 0, flowAt = 0;
    ASSERT_TRUE(m_session->RawCommand({0x09}, 15000, mark, &filterAt).has_value());
    ASSERT_TRUE(m_session->RawCommand({0x22}, 3000, mark, &flowAt).has_value());
    EXPECT_LT(filterAt, flowAt);
    // Discard removes the saved records from the adapter.
    mark = m_session->Mark();
    ASSERT_EQ(m_session->Command(17, client, {}), 0);
    Bytes removal = {0x11, 0x00};
    removal.insert(removal.end(), kFilter.begin(), kFilter.end());
    EXPECT_EQ(m_session->RawCommand({0x11}, 3000, mark), removal);
    EXPECT_EQ(m_session->disconnect(client), 0);
}

TEST_F(Iso15765Filters, AFilterTheAdapterDoesNotConfirmIsNotKept)
{
    const short client = m_session->Open("ISO15765");
    m_session->sim->SetCommandReply({0x09}, {0x09, 0x01});
    EXPECT_EQ(m_session->Command(9, client, kFilter), 144);
    m_session->sim->SetCommandReply({0x09}, {});
    EXPECT_EQ(m_session->Command(9, client, kFilter), 144);
    const size_t mark = m_session->Mark();
    ASSERT_EQ(m_session->Command(17, client, {}), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const Bytes& c : m_session->RawCommands(mark)) EXPECT_NE(c[0], 0x11);
    EXPECT_EQ(m_session->disconnect(client), 0);
}

TEST_F(Iso15765Filters, AnOlderAdapterIsNotAskedToConfirm)
{
    velko_sim::AdapterSimOptions options;
    options.firmwareVersion = "0.0121";
    m_session.reset();
    m_session = std::make_unique<CommandSession>(options);
    ASSERT_TRUE(m_session->started);
    const short client = m_session->Open("ISO15765");
    // It would not answer: the filter counts as set once sent.
    m_session->sim->SetCommandReply({0x09}, {});
    EXPECT_EQ(m_session->Command(9, client, kFilter), 0);
    EXPECT_EQ(m_session->Command(14, client, {9, 1, 0, 0, 0x07, 0xFF, 0, 0, 0, 0x07, 0xE9, 0}), 0);
    const size_t mark = m_session->Mark();
    ASSERT_EQ(m_session->Command(17, client, {}), 0);
    const auto removal = m_session->RawCommand({0x11}, 3000, mark);
    ASSERT_TRUE(removal.has_value());
    EXPECT_EQ(removal->size(), 2u + 2 * 11);
    EXPECT_EQ(m_session->disconnect(client), 0);
}

}  // namespace
