// A J1939 client's address claim and long broadcasts through a family
// library's exports against the adapter simulator: the protect-address
// command blocking until the claim's outcome, a broadcast from the claimed
// address, the release, and a claim lost to an ECU with a lower NAME.
// The libraries are loaded from VELKO_TEST_LIBRARY_DIR.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "api_session.h"

namespace {

using namespace velko_test;
using velko_sim::BusRecord;

// The protect-address record: address, NAME (least significant byte first),
// mode (0: wait for the outcome).
std::vector<char> ProtectRecord(uint8_t address, uint64_t name)
{
    // Ten bytes: the address, eight NAME bytes, and the mode, which keeps the zero it is filled
    // with here.
    std::vector<char> record(10, 0);
    record[0] = static_cast<char>(address);
    // The cast keeps the low byte of each shift, so 0x0000500000001000 becomes 00 10 00 00 00 50
    // 00 00.
    for (int i = 0; i < 8; ++i) record[1 + i] = static_cast<char>(name >> (8 * i));
    return record;
}

class J1939Claims : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(session.started);
        client = session.Connect("J1939", 2);
        ASSERT_EQ(client, 0);
        ASSERT_TRUE(session.sim->WaitForActive(215, 3000));
    }
    void TearDown() override
    {
        // Client IDs run from 0 to 127. A failed connect leaves an error code of 128 or more and
        // an unreached one leaves -1, so neither is disconnected.
        if (client >= 0 && client < 128) session.disconnect(client);
    }
    short Protect(uint8_t address, uint64_t name)
    {
        std::vector<char> record = ProtectRecord(address, name);
        return session.command(19, client, record.data(), static_cast<short>(record.size()));
    }

    ApiSession session;
    short client = -1;
};

TEST_F(J1939Claims, ClaimBlocksUntilClaimedThenABroadcastGoesOutAndTheReleaseTellsTheAdapter)
{
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(Protect(0x80, 0x0000500000001000ull), 0);
    // J1939 gives other nodes 250 ms to contest a claim; returning sooner would mean the call did
    // not wait for the outcome.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(250));
    // Priority 6, address claimed (0xEE00), to all (0xFF), from 0x80.
    EXPECT_TRUE(session.sim->WaitForBusFrame(1, [](const BusRecord& r) { return r.frame.id == 0x18EEFF80u; }, 100));
    EXPECT_TRUE(session.sim
                    ->WaitForMessage(
                        [](const velko_sim::DriverMessage& m) {
                            // The last byte is 1 once the address is claimed; the release below
                            // sends the same record with 0.
                            return m.IsMessage(20) && m.Data() == std::vector<uint8_t>{'T', 0x80, 1};
                        },
                        2000)
                    .has_value());

    // 20 data bytes exceed a single frame, so they travel as packets of 7, 7 and 6 bytes.
    std::vector<uint8_t> bam = J1939(0xFEEC, 6, 0x80, 0xFF, std::vector<uint8_t>(20, 0x33));
    EXPECT_EQ(session.send(client, reinterpret_cast<char*>(bam.data()), static_cast<short>(bam.size()), 0, 0), 0);
    // In a data transfer frame (0xEB00) the first byte is the packet's sequence number, so 3 marks
    // the last one.
    auto lastPacket = session.sim->WaitForBusFrame(
        1, [](const BusRecord& r) { return r.frame.id == 0x18EBFF80u && r.frame.data[0] == 3; }, 3000);
    ASSERT_TRUE(lastPacket.has_value()) << "announcement and three packets of the BAM";

    EXPECT_EQ(session.command(31, client, nullptr, 0), 0);
    EXPECT_TRUE(session.sim
                    ->WaitForMessage(
                        [](const velko_sim::DriverMessage& m) {
                            return m.IsMessage(20) && m.Data() == std::vector<uint8_t>{'T', 0x80, 0};
                        },
                        1000)
                    .has_value());
    // The same message that went out above is now refused, because the release took away the claim
    // a long broadcast needs.
    EXPECT_EQ(session.send(client, reinterpret_cast<char*>(bam.data()), static_cast<short>(bam.size()), 0, 0), 157);
}

TEST_F(J1939Claims, ClaimOfAnAddressAnEcuHoldsWithALowerNameFailsWith146)
{
    velko_sim::J1939EcuConfig ecu;
    ecu.address = 0x25;
    // The lower NAME wins arbitration, and this one is below the client's 0x0000500000001000.
    ecu.j1939Name = 0x0000100000000000ull;
    const int id = session.sim->AddJ1939Ecu(ecu);
    // The ECU must hold the address before the client asks for it, so that the client's claim is
    // the one contested.
    ASSERT_TRUE(session.sim->WaitForJ1939Claimed(id, 2000));
    EXPECT_EQ(Protect(0x25, 0x0000500000001000ull), 146);
    // A node that cannot claim sends its NAME from the null address, 0xFE, instead of 0x25.
    EXPECT_TRUE(session.sim->WaitForBusFrame(1, [](const BusRecord& r) { return r.frame.id == 0x18EEFFFEu; }, 1000))
        << "the cannot-claim message";
    // Two data bytes fit one frame, so this refusal comes from the lost address and not from the
    // message's length.
    std::vector<uint8_t> message = J1939(0xFECA, 6, 0x25, 0xFF, {1, 2});
    EXPECT_EQ(session.send(client, reinterpret_cast<char*>(message.data()), static_cast<short>(message.size()), 0, 0),
              153);
}

}  // namespace
