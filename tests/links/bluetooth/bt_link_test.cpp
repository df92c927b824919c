// The Bluetooth link in a real Java VM: the stand-in Android Bluetooth
// classes open a loopback TCP connection to the adapter simulator's
// Bluetooth side. Connecting and identifying per family, refusals and the
// ready-first exchange, traffic both ways (condensed too), noise and
// resynchronisation, silence and reconnection, paired-adapter listing,
// closing while a write is blocked.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "adapter_sim.h"
#include "api/vendor_ioctls.h"
#include "java_vm.h"
#include "links/bluetooth/bt_dev.h"
#include "links/bluetooth/bt_scan.h"
#include "links/connection_table.h"
#include "rp1210/bluetooth_address.h"
#include "rp1210/discovery_address.h"
#include "rp1210/error_strings.h"
#include "rp1210/result_codes.h"
#include "rp1210/ioctl_records.h"
#include "rp1210/protocol_numbers.h"
#include "rp1210/vci_type.h"
#include "support/link_frame_sink.h"
#include "support/loopback_address.h"
#include "support/wait_until.h"

using velko_bt::CBTDev;
using velko_sim::AdapterSim;
using velko_sim::AdapterSimOptions;
using velko_sim::BtIdentify;
using velko_sim::Bytes;
using velko_sim::DriverMessage;
using namespace velko_test;

namespace {

// StartSim stores this as the configured address and routes it to the simulator, so
// rig::LastConnect shows whether the link dialled it or some other address.
const char kAdapterAddress[] = "00:11:22:AA:BB:CC";

// The whole frame is compared, header and zero length included, so a type 4 frame that carries
// data does not count as a notification.
bool IsNotification(const Frame& f) { return f == Frame{0x04, 0xFF, 0x00, 0x00}; }

// Turns the optional message into a plain bool for EXPECT_TRUE. The timeout bounds the wait, so a
// test that only looks back at a finished exchange can pass a short one such as 100 ms.
bool SawExact(const AdapterSim& sim, const Bytes& message, int timeoutMs)
{
    return sim.WaitForExactMessage(message, timeoutMs).has_value();
}

// StartSim comes before OpenLink: it stores the family and the address and adds the route that
// Open then depends on. Tests that run several rounds close or delete the link and stop the
// simulator themselves, then call StartSim again for a new one.
class BtLinkTest : public JvmFixture {
protected:
    // The adjust callback runs after the defaults are set and changes only the simulator's
    // options. The family stored for the driver stays the one passed in, so a callback that sets
    // options.family produces an adapter the driver does not expect.
    void StartSim(int family = 4, std::function<void(AdapterSimOptions&)> adjust = nullptr)
    {
        AdapterSimOptions options;
        options.address = UniqueLoopbackAddress();
        options.family = family;
        options.bluetooth = true;
        if (adjust) adjust(options);
        m_sim = std::make_unique<AdapterSim>(options);
        std::string error;
        ASSERT_TRUE(m_sim->Start(&error)) << error;
        velko_rp1210::StoreVciType(family);
        ASSERT_EQ(velko_rp1210::StoreBluetoothAddress(kAdapterAddress), 1);
        // The route exists on one channel only: 5 for families 4 and up, 1 for the lower ones.
        // Family 6 is reached on 5 and family 3 on 1; a link that dials another channel finds no
        // route.
        rig::Route(kAdapterAddress, family >= 4 ? 5 : 1, options.address, options.port);
    }
    // Makes a new device on each call and returns what Open returned, so a test can check error
    // codes as well as success. Open is given the address of m_sink, which therefore has to stay
    // valid for as long as the link can deliver frames.
    short OpenLink(const wchar_t* params = L"215")
    {
        m_link.reset(static_cast<CBTDev*>(velko_BtDev_CreateDevice(2, params, nullptr)));
        return m_link->Open(&FrameSink::Callback, &m_sink);
    }
    void TearDown() override
    {
        // The link goes first, while the simulator and the Java VM it works through still exist.
        // The pointer is null in tests that already deleted the link, and the second Close checks
        // that closing twice does no damage.
        if (m_link) {
            m_link->Close();
            m_link->Close();  // harmless
            m_link.reset();
        }
        if (m_sim) m_sim->Stop();
        JvmFixture::TearDown();
    }

    std::unique_ptr<AdapterSim> m_sim;
    // Declared before m_link so that it is destroyed after it: members go in reverse order, and
    // the link holds a pointer to this sink.
    FrameSink m_sink;
    std::unique_ptr<CBTDev> m_link;
};

}  // namespace

TEST_F(BtLinkTest, ConnectsAndIdentifiesEachFamilyOnItsChannel)
{
    // The channel is written out for each family instead of being computed, so the expectation
    // does not lean on the rule StartSim uses for its route.
    struct Case {
        int family;
        int channel;
    };
    for (const Case c : {Case{4, 5}, Case{5, 5}, Case{6, 5}, Case{1, 1}, Case{2, 1}, Case{3, 1}}) {
        SCOPED_TRACE("family " + std::to_string(c.family));
        // The connection table lives outside the link object and would otherwise carry entries
        // from one round into the next.
        velko_bt::gConnections.Clear();
        StartSim(c.family);
        // The text after the comma must not disturb the connection ID: the adapter is still
        // expected to activate 215 below.
        ASSERT_EQ(OpenLink(L"215,extra"), 0);
        EXPECT_EQ(rig::LastConnect(), std::string(kAdapterAddress) + "#" + std::to_string(c.channel));
        EXPECT_TRUE(m_link->Online());
        // The identity text says v0.0170; the link keeps the version with six decimals and without
        // the letter, which gives 0.017000.
        EXPECT_STREQ(m_link->m_szFirmwareVersion, "0.017000");
        EXPECT_STREQ(m_link->m_szSerialNumber, "SIM00001");
        EXPECT_TRUE(m_sim->WaitForActive(215, 1000));
        EXPECT_STREQ(m_link->GetProtocolSpeed(velko_rp1210::RP1210_J1939), "250000");
        // A fresh connection leaves exactly one slot, holding 255. The reconnection test expects
        // the same first entry after the link has come back.
        EXPECT_EQ(m_link->SlotTable().Count(), 1u);
        EXPECT_EQ(m_link->SlotTable().At(0), 255);
        m_link->Close();
        m_link.reset();
        m_sim->Stop();
    }
}

TEST_F(BtLinkTest, TheMappingsDiscoveryAddressWinsOverTheConfiguredOne)
{
    StartSim(5);
    const char discovered[] = "0A:0B:0C:0D:0E:0F";
    // The length is passed without the terminating zero.
    ASSERT_EQ(velko_rp1210::StoreDiscoveryOption(discovered, std::strlen(discovered)), 1);
    rig::ClearRoutes();  // the configured address leads nowhere now
    // Same simulator, new name: only the discovered address has a route now, so an Open that used
    // the configured address would fail instead of passing unnoticed.
    rig::Route(discovered, 5, m_sim->Options().address, m_sim->Options().port);
    ASSERT_EQ(OpenLink(), 0);
    EXPECT_EQ(rig::LastConnect(), std::string(discovered) + "#5");
}

// The driver is set for family 4 while the simulator identifies as family 6. Both use channel 5,
// so the connection itself succeeds and the refusal has to come from the identity. The close count
// checks that the link gives that connection back.
TEST_F(BtLinkTest, AnAdapterOfAnotherFamilyIsNotTaken)
{
    StartSim(4, [](AdapterSimOptions& o) { o.family = 6; });  // an OSR16 adapter
    const int closes = rig::CloseCount();
    EXPECT_EQ(OpenLink(), velko_rp1210::kErrOpeningPort);
    EXPECT_FALSE(m_link->Online());
    EXPECT_EQ(rig::CloseCount(), closes + 1);
}

TEST_F(BtLinkTest, RefusalGives149AndIsNotRetried)
{
    struct Case {
        BtIdentify mode;
        std::vector<size_t> cuts;  // the refusal in pieces, 30 ms apart
        const char* what;
    };
    for (const Case& c : {Case{BtIdentify::kRefuse, {}, "refused at once"},
                          Case{BtIdentify::kRefuse, {4}, "refused in two pieces"},
                          Case{BtIdentify::kReadyFirstThenRefuse, {}, "refused after the re-request"}}) {
        SCOPED_TRACE(c.what);
        StartSim(4, [&](AdapterSimOptions& o) { o.btIdentify = c.mode; });
        if (!c.cuts.empty()) m_sim->SplitOutput(c.cuts, 30, 1);
        EXPECT_EQ(OpenLink(), velko_rp1210::ERR_CONNECT_NOT_ALLOWED);
        EXPECT_TRUE(m_link->Refused());
        // The second Open must run on the same link object, since that is where the refusal is
        // remembered. The simulator would refuse again anyway, so the return code alone proves
        // nothing; the unchanged connect count shows that no new attempt was made.
        const int connects = rig::ConnectCount();
        EXPECT_EQ(m_link->Open(&FrameSink::Callback, &m_sink), velko_rp1210::ERR_CONNECT_NOT_ALLOWED);
        EXPECT_EQ(rig::ConnectCount(), connects);
        m_link.reset();
        m_sim->Stop();
    }
}

// The identity "(VehicleAdapter RODuvo   v0.0170 \SIM00001 adapter-sim)"
// (55 bytes) may reach the link in pieces, and the adapter-ready bytes may
// come with it: the version and the serial number are read whole, and the
// ready bytes are not lost.
TEST_F(BtLinkTest, TheIdentityIsReadWholeHoweverItArrives)
{
    struct Case {
        std::vector<size_t> cuts;  // pieces 30 ms apart
        bool readyWithIt;
        const char* what;
    };
    // Cuts are offsets into the output, not piece lengths. In the 55-byte identity, 8 falls after
    // "(Vehicle", 19 after "ROD", 28 after "v0." and 38 after "SIM0"; 5, 20 and 36 together make
    // four pieces. Offset 55 is the end of the identity, so the ready bytes start there, and 57
    // lies two bytes into them.
    const Case cases[] = {
        {{8}, false, "cut inside VehicleAdapter"},
        {{19}, false, "cut inside the class name"},
        {{28}, false, "cut inside the version"},
        {{38}, false, "cut inside the serial number"},
        {{5, 20, 36}, false, "in four pieces"},
        {{}, true, "the ready bytes in the same piece"},
        {{28}, true, "cut, the ready bytes with the last piece"},
        {{55}, true, "the ready bytes right after it, as a piece of their own"},
        {{57}, true, "cut inside the ready bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        velko_bt::gConnections.Clear();
        StartSim(4, [&](AdapterSimOptions& o) {
            o.btIdentify = c.readyWithIt ? BtIdentify::kIdentityWithReady : BtIdentify::kIdentity;
        });
        // The offsets above hold only for this length. If the simulator's identity text changes,
        // this stops the test before the cuts land in places their descriptions no longer match.
        ASSERT_EQ(m_sim->IdentityText().size(), 55u);
        if (!c.cuts.empty()) m_sim->SplitOutput(c.cuts, 30, 1);
        ASSERT_EQ(OpenLink(), 0);
        EXPECT_STREQ(m_link->m_szFirmwareVersion, "0.017000");
        EXPECT_STREQ(m_link->m_szSerialNumber, "SIM00001");
        // Shows that the ready bytes were not lost: the adapter has to reach the active connection
        // even when they came in the same piece as the identity.
        EXPECT_TRUE(m_sim->WaitForActive(215, 3000));
        m_link->Close();
        m_link.reset();
        m_sim->Stop();
    }
}

TEST_F(BtLinkTest, AdapterReadyBeforeItsIdentityIsAskedAgain)
{
    StartSim(5, [](AdapterSimOptions& o) { o.btIdentify = BtIdentify::kReadyFirst; });
    ASSERT_EQ(OpenLink(), 0);
    // Open has already returned, so the request was sent earlier and a short wait is enough. Its
    // length field, 01 00, has the low byte first and covers the single data byte 05.
    EXPECT_TRUE(SawExact(*m_sim, {0x02, 0x00, 0x01, 0x00, 0x05}, 100));
    EXPECT_STREQ(m_link->m_szSerialNumber, "SIM00001");
}

TEST_F(BtLinkTest, AnAdapterThatNeverSaysReadyFailsTheOpenInTime)
{
    // The open has to end by itself with an error. The limit of 15 seconds is there to catch a
    // wait without end, not to measure the exact timeout.
    StartSim(4, [](AdapterSimOptions& o) { o.btIdentify = BtIdentify::kNeverReady; });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(OpenLink(), velko_rp1210::kErrOpeningPort);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_FALSE(m_link->Online());
}

// The device is created but never opened, so each result here comes from checks made without a
// connection. PutFrame reports errors as negative numbers and Cmd2 as positive ones: the same
// condition is -142 from one and 142 from the other.
TEST_F(BtLinkTest, FramesAndCommandsWhileNotOpen)
{
    m_link.reset(static_cast<CBTDev*>(velko_BtDev_CreateDevice(2, L"215", nullptr)));
    EXPECT_EQ(m_link->PutFrame(nullptr, 3000), -284);
    EXPECT_EQ(Put(*m_link, TxFrame(velko_rp1210::RP1210_CAN, 1, 1, 1, {0x07, 0xFF, 1})), -142);
    EXPECT_EQ(m_link->Cmd2(255, velko_rp1210::RP1210_CAN, "\x06", 1, nullptr, 0), 142);
    EXPECT_EQ(m_link->Cmd2(1, velko_rp1210::RP1210_CAN, nullptr, 0, nullptr, 0), 142);
    EXPECT_EQ(m_link->Cmd2(3, velko_rp1210::RP1210_CAN, nullptr, 0, nullptr, 0), 142);
    std::vector<uint8_t> big(4097, 0);
    // One byte over 4096 gives 143 although the link is offline, so the size is checked before the
    // connection state.
    EXPECT_EQ(m_link->Cmd2(255, velko_rp1210::RP1210_CAN, big.data(), 4097, nullptr, 0), 143);
    const uint8_t off = 0;
    // Command 4 only changes a setting of the link, so it succeeds without a connection. The data
    // byte 0 clears automatic offline.
    EXPECT_EQ(m_link->Cmd2(4, velko_rp1210::RP1210_CAN, &off, 1, nullptr, 0), 0);
    EXPECT_FALSE(m_link->AutoOffline());
    // No connection ID in the parameters.
    std::unique_ptr<CBTDev> bare(static_cast<CBTDev*>(velko_BtDev_CreateDevice(2, L"", nullptr)));
    EXPECT_EQ(bare->Open(&FrameSink::Callback, &m_sink), velko_rp1210::kErrInvalidDevice);
}

TEST_F(BtLinkTest, PutFrameResultsAndTheRoutingDictionary)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);
    // 11-bit identifier 07 FF with data 11 22: the identifier word 00 00 FF 07.
    EXPECT_EQ(Put(*m_link, TxFrame(velko_rp1210::RP1210_CAN, 7, 4, 9, {0x07, 0xFF, 0x11, 0x22})), 0);
    // The posted frame becomes 01 FF, the length 09 00 with the low byte first, the three IDs 07
    // 04 09, the four-byte identifier word and the two data bytes: 3 + 4 + 2 = 9.
    EXPECT_TRUE(SawExact(*m_sim, {0x01, 0xFF, 0x09, 0x00, 0x07, 0x04, 0x09, 0x00, 0x00, 0xFF, 0x07, 0x11, 0x22}, 5000));
    EXPECT_EQ(Put(*m_link, TxFrame(velko_rp1210::RP1210_J1708, 7, 1, 2, {0x80, 0x01})), -136);
    EXPECT_EQ(Put(*m_link, TxFrame(velko_rp1210::RP1210_CAN, 7, 1, 0xFE, {})), 3);
    // Length 0 is taken on this link.
    Frame empty = TxFrame(velko_rp1210::RP1210_J1939, 8, 1, 3, {});
    // Bytes 2 and 3 of a posted frame hold the length with the high byte first, the reverse of the
    // order on the wire. Clearing the low byte declares length 0, and only the bare header 01 FF
    // 00 00 reaches the adapter, as checked below.
    empty[3] = 0;
    EXPECT_EQ(Put(*m_link, empty), 0);
    Frame tooLong = TxFrame(velko_rp1210::RP1210_CAN, 7, 1, 3, {0x98, 0xEF, 0x00, 0xF9});
    // 0x1069 is 4201, one more than the 4200 that the size limit test sends successfully. The
    // frame really holds only a few bytes, so the refusal rests on the declared length.
    tooLong[2] = 0x10;
    tooLong[3] = 0x69;  // 4201
    EXPECT_EQ(Put(*m_link, tooLong), -141);
    EXPECT_TRUE(SawExact(*m_sim, {0x01, 0xFF, 0x00, 0x00}, 5000));
    // Client 7 posted several frames but has one entry, and client 8 is entered although its frame
    // declared length 0. The entries stand in order of first use.
    EXPECT_EQ(m_link->RoutingDictionary().Count(), 2u);
    EXPECT_EQ(m_link->RoutingDictionary().At(0), 7);
    EXPECT_EQ(m_link->RoutingDictionary().At(1), 8);
}

TEST_F(BtLinkTest, MessagesNearTheSizeLimitGoOutWhole)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);
    // With the three ID bytes this makes 4200 bytes after the header, so the message on the wire
    // is 4 + 4200 = 4204 bytes long. The small messages before and after it show that its
    // neighbours keep their boundaries.
    Bytes payload(4197, 0x5A);
    payload[0] = 0x98;  // 29-bit identifier
    payload[1] = 0xEF;
    EXPECT_EQ(Put(*m_link, TxFrame(velko_rp1210::RP1210_CAN, 1, 1, 1, {0x98, 0x00, 0x00, 0x01, 1})), 0);
    EXPECT_EQ(Put(*m_link, TxFrame(velko_rp1210::RP1210_CAN, 1, 1, 2, payload)), 0);
    EXPECT_EQ(Put(*m_link, TxFrame(velko_rp1210::RP1210_CAN, 1, 1, 3, {0x98, 0x00, 0x00, 0x03, 3})), 0);
    // The 11-bit form of a frame that fills the mailbox would not fit it.
    Bytes full(4197, 0x11);
    // Without the top bit the first two bytes are an 11-bit identifier, which is widened to a
    // four-byte word on the wire. The same payload size therefore needs two bytes more than the
    // 29-bit form and is refused with -141.
    full[0] = 0x07;
    EXPECT_EQ(Put(*m_link, TxFrame(velko_rp1210::RP1210_CAN, 1, 1, 4, full)), -141);
    const auto big = m_sim->WaitForMessage(
        [](const DriverMessage& m) { return m.IsMessage(1) && m.bytes.size() == 4204; }, 3000);
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->bytes[6], 2);
    EXPECT_TRUE(m_sim->WaitForMessage(
                         [](const DriverMessage& m) { return m.IsMessage(1) && m.bytes.size() > 6 && m.bytes[6] == 3; },
                         2000)
                    .has_value());
    // A write cut short or mixed with another would leave bytes the simulator cannot parse as a
    // message, and it would record them as garbage.
    const auto garbage = m_sim->WaitForMessage(
        [](const DriverMessage& m) { return m.kind == DriverMessage::Kind::kGarbage; }, 100);
    EXPECT_FALSE(garbage.has_value());
}

// Batching seen by what the adapter's socket takes, write by write. A
// message waits 5 ms for a follower, so a machine that posts more slowly
// than that legitimately sends a burst in more writes; bursts of eleven are
// posted until one has left as ten and one (a machine that never manages
// eleven posts within the wait in fifty bursts is far beyond any load a test
// run sees). Every write of every burst holds whole messages, at most ten,
// and every message arrives once, in order.
TEST_F(BtLinkTest, ElevenMessagesInARowLeaveInTwoWrites)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);
    ASSERT_TRUE(m_sim->WaitForActive(215, 3000));
    // A CAN frame with a 29-bit identifier and one data byte: 12 bytes.
    constexpr int kMessage = 12;
    bool tenAndOne = false;
    for (uint8_t burst = 0; burst < 50 && !tenAndOne; ++burst) {
        SCOPED_TRACE("burst " + std::to_string(burst));
        // Both counts are taken before posting, so the sizes and the wait below cover this burst
        // and not earlier traffic.
        const size_t writes = rig::WriteSizes().size();
        const size_t seen = m_sim->MessageCount();
        for (uint8_t i = 0; i < 11; ++i) {
            ASSERT_EQ(Put(*m_link, TxFrame(velko_rp1210::RP1210_CAN, 1, 1, i, {0x98, 0x00, 0x00, i, burst})), 0);
        }
        const auto isOfBurst = [burst](const DriverMessage& m) {
            return m.IsMessage(1) && m.bytes.size() == kMessage && m.bytes[11] == burst;
        };
        // Position 10 is the last one posted. Once it has arrived, the list collected below must
        // be complete; a lost, repeated or reordered message makes it differ from 0 to 10.
        ASSERT_TRUE(m_sim->WaitForMessage(
                             [&](const DriverMessage& m) { return isOfBurst(m) && m.bytes[6] == 10; }, 5000, seen)
                        .has_value());
        std::vector<uint8_t> handles;
        for (const DriverMessage& m : m_sim->Messages()) {
            if (isOfBurst(m)) handles.push_back(m.bytes[6]);
        }
        EXPECT_EQ(handles, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
        const std::vector<int> sizes = rig::WriteSizes(writes);
        int total = 0;
        for (const int size : sizes) {
            EXPECT_EQ(size % kMessage, 0) << size;
            EXPECT_LE(size, 10 * kMessage);
            total += size;
        }
        EXPECT_EQ(total, 11 * kMessage);
        // The wanted pattern is a write of 120 bytes followed by one of 12. Other splits are
        // accepted for this burst as long as the checks above hold, and the loop then tries again.
        tenAndOne = sizes == std::vector<int>{10 * kMessage, kMessage};
    }
    EXPECT_TRUE(tenAndOne) << "no burst left as ten and one";
}

TEST_F(BtLinkTest, TrafficBothWaysStandardAndCondensed)
{
    for (const bool condensed : {false, true}) {
        SCOPED_TRACE(condensed ? "condensed" : "standard");
        velko_bt::gConnections.Clear();
        StartSim(4, [&](AdapterSimOptions& o) { o.condensed = condensed; });
        const size_t from = m_sink.Count();  // frames of this round only
        ASSERT_EQ(OpenLink(), 0);
        // A frame the driver sends is put on the bus and echoed with its IDs.
        EXPECT_EQ(Put(*m_link, TxFrame(velko_rp1210::RP1210_CAN, 7, 4, 9, {0x98, 0xFE, 0xF1, 0x00, 0xA1})), 0);
        // The top bit of the first identifier byte marks the 29-bit form and is not part of the
        // identifier: 98 FE F1 00 goes onto the bus as 0x18FEF100.
        const auto onBus = m_sim->WaitForBusFrame(
            1, [](const velko_sim::BusRecord& r) { return r.frame.id == 0x18FEF100; }, 5000);
        EXPECT_TRUE(onBus.has_value());
        Frame echo;
        // The echo is recognised by the second and third IDs, 4 and 9. Frames from other nodes
        // carry 0xFF in byte 4 instead of a client, which keeps the two kinds apart below.
        EXPECT_TRUE(m_sink.WaitFor([](const Frame& f) { return f[0] == 1 && f.size() > 6 && f[5] == 4 && f[6] == 9; },
                                   5000, &echo, from));
        EXPECT_EQ(echo[1], velko_rp1210::RP1210_CAN);
        EXPECT_EQ(echo[4], 7);
        // Frames of other nodes, 11-bit and 29-bit.
        m_sim->InjectBusFrame(1, velko_sim::CanFrame::Make(0x7FF, false, {0xAA, 0xBB}));
        m_sim->InjectBusFrame(1, velko_sim::CanFrame::Make(0x18FEF100, true, {1, 2, 3, 4, 5, 6, 7, 8}));
        Frame short11;
        // The identifier starts at byte 11, so two identifier bytes and two data bytes give 15.
        // The 29-bit frame below has four and eight, which gives 23.
        ASSERT_TRUE(m_sink.WaitFor([](const Frame& f) { return f.size() == 15 && f[0] == 1 && f[4] == 0xFF; }, 5000,
                                   &short11, from));
        EXPECT_EQ((Frame{short11[11], short11[12], short11[13], short11[14]}), (Frame{0x07, 0xFF, 0xAA, 0xBB}));
        Frame long29;
        ASSERT_TRUE(m_sink.WaitFor([](const Frame& f) { return f.size() == 23 && f[0] == 1 && f[4] == 0xFF; }, 5000,
                                   &long29, from));
        EXPECT_EQ((Frame{long29[11], long29[12], long29[13], long29[14]}), (Frame{0x98, 0xFE, 0xF1, 0x00}));
        EXPECT_EQ(long29[22], 8);
        EXPECT_TRUE(m_sink.WaitFor([](const Frame& f) { return IsStatus(f, true); }, 5000, nullptr, from));
        // Raw commands go straight out and their replies come back.
        m_sim->SetCommandReply({0x06, 0x44}, {0x06, 0x44, 0x01});
        EXPECT_EQ(m_link->Cmd2(255, velko_rp1210::RP1210_CAN, "\x06\x44", 2, nullptr, 0), 0);
        // The reply arrives as type 20 with a four-byte header, followed by the three bytes 06 44
        // 01.
        EXPECT_TRUE(m_sink.WaitFor([](const Frame& f) { return f.size() == 7 && f[0] == 20 && f[4] == 0x06; }, 5000,
                                   nullptr, from));
        // Checks both rounds at once: at least two condensed messages in the condensed round,
        // fewer than two in the standard one.
        EXPECT_EQ(m_sim->CondensedSent() >= 2, condensed);
        m_link->Close();
        m_link.reset();
        m_sim->Stop();
    }
}

TEST_F(BtLinkTest, BadHeadersMakeTheLinkResynchroniseAndTrafficGoesOn)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);
    struct Case {
        Bytes noise;
        const char* what;
    };
    // Each entry breaks a different rule of the header check. In the type 20 entry the length
    // bytes FF 7F, low byte first, declare 32767 bytes; waiting for those would stall the link, so
    // it has to resynchronise instead.
    const Case cases[] = {
        {{0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, "garbage"},
        {{0x8B, 0x01, 0x00, 0x00}, "condensed, a slot the table does not hold, no connect pending"},
        {{0x88, 0x81, 0x00, 0x00}, "condensed, byte 1 bit 7 set"},
        {{0x14, 0xFF, 0xFF, 0x7F, 0x06}, "type 20 that can never fit the receive buffer"},
        {{0x01, 0x05, 0x01, 0x00, 0x00}, "adapter protocol 5"},
    };
    uint8_t id = 0x10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken before the noise is sent, so the wait below needs a marker caused by this case and
        // not one left from the case before.
        const size_t markers = m_sim->MarkersReceived();
        m_sim->SendRawBytes(c.noise);
        ASSERT_TRUE(m_sim->WaitForMarkers(markers + 1, 5000));
        // The adapter answered AA 55: bus frames reach the device again.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const size_t from = m_sink.Count();
        // A new identifier and data byte for each case, so a late frame from an earlier round
        // cannot satisfy the wait. The first case sends 0x111 with data 11: 11 + 2 + 1 = 14 bytes.
        ++id;
        m_sim->InjectBusFrame(1, velko_sim::CanFrame::Make(0x100 + id, false, {id}));
        EXPECT_TRUE(m_sink.WaitFor([id](const Frame& f) { return f.size() == 14 && f[0] == 1 && f[13] == id; }, 5000,
                                   nullptr, from));
    }
}

TEST_F(BtLinkTest, AStandardMessageSplitAcrossReadsIsHandedUpOnce)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);
    ASSERT_TRUE(m_sink.WaitFor(IsNotification, 3000));
    // An adapter reply split inside its header and inside its data.
    const Bytes reply = {0x14, 0xFF, 0x03, 0x00, 0x06, 0x44, 0x01};
    // The offsets 2 and 5 give the pieces 14 FF, 03 00 06 and 44 01, so the first read ends before
    // the length is known and the second before the data is complete.
    m_sim->SplitOutput({2, 5}, 30, 1);
    m_sim->SendMessages({reply});
    Frame found;
    ASSERT_TRUE(m_sink.WaitFor([](const Frame& f) { return f.size() == 7 && f[0] == 20; }, 5000, &found));
    EXPECT_EQ(found, reply);
    // Leaves time for a second copy to turn up before the frames are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(m_sink.CountOf([](const Frame& f) { return f.size() == 7 && f[0] == 20; }), 1u);
}

TEST_F(BtLinkTest, SeekingTheMarkerSendsAA55AgainEverySecond)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);
    const uint8_t off = 0;
    ASSERT_EQ(m_link->Cmd2(4, velko_rp1210::RP1210_CAN, &off, 1, nullptr, 0), 0);  // stay online
    m_sim->SendRawBytes({0x33, 0x44, 0x55, 0x66});
    ASSERT_TRUE(m_sim->WaitForMarkers(1, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // back in step
    m_sim->SetSilent(true);  // the adapter's marker does not come back now
    m_sim->SendRawBytes({0x77, 0x01, 0x02, 0x03, 0x04});
    ASSERT_TRUE(m_sim->WaitForMarkers(2, 5000));
    // Timed from the second marker. Three more at one a second take about 3 seconds, which lies
    // between the lower bound of 2.5 and the limit of 4.5; a link that sent them in a rush would
    // fail the lower bound.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(m_sim->WaitForMarkers(5, 4500)) << m_sim->MarkersReceived();
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

TEST_F(BtLinkTest, SilenceTakesTheLinkOfflineAndItReconnects)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);
    ASSERT_TRUE(m_sink.WaitFor([](const Frame& f) { return IsStatus(f, true); }, 3000));
    // Taken before the adapter falls silent, so that the offline status found next belongs to this
    // silence.
    const size_t from = m_sink.Count();
    m_sim->SetSilent(true);
    ASSERT_TRUE(m_sink.WaitFor([](const Frame& f) { return IsStatus(f, false); }, 5000, nullptr, from));
    EXPECT_FALSE(m_link->Online());
    EXPECT_EQ(Put(*m_link, TxFrame(velko_rp1210::RP1210_CAN, 1, 1, 1, {0x07, 0xFF, 1})), -142);
    m_sim->SetSilent(false);
    ASSERT_TRUE(m_sim->WaitForConnection(5000, 2));
    // The active connection is asked for again on the new connection.
    EXPECT_TRUE(m_sim->WaitForMessage(
                         [](const DriverMessage& m) {
                             // The connection number matters: the first connection carried a
                             // request for 215 too, and only one on connection 2 proves that the
                             // link asked again by itself.
                             return m.connection == 2 && m.bytes == Bytes{0x02, 0x00, 0x03, 0x00, 0x02, 0x00, 215};
                         },
                         5000)
                    .has_value());
    ASSERT_TRUE(WaitUntil([&] { return m_link->Online(); }, 5000));
    EXPECT_EQ(m_link->SlotTable().At(0), 255);
    EXPECT_EQ(Put(*m_link, TxFrame(velko_rp1210::RP1210_CAN, 1, 1, 1, {0x98, 0x00, 0x00, 0x55, 1})), 0);
    EXPECT_TRUE(m_sim->WaitForBusFrame(1, [](const velko_sim::BusRecord& r) { return r.frame.id == 0x18000055; }, 3000)
                    .has_value());
}

TEST_F(BtLinkTest, FailedReconnectionsArePaced)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);
    ASSERT_TRUE(m_sink.WaitFor(IsNotification, 3000));
    rig::ClearRoutes();  // every reconnection is refused at once
    m_sim->SetSilent(true);
    ASSERT_TRUE(m_sink.WaitFor([](const Frame& f) { return IsStatus(f, false); }, 5000));
    const int before = rig::ConnectCount();
    // Two to six attempts in two seconds means a pause of very roughly a third of a second to a
    // second between them. A loop without a pause would make far more, as each attempt fails at
    // once.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    const int attempts = rig::ConnectCount() - before;
    EXPECT_GE(attempts, 2);
    EXPECT_LE(attempts, 6);
    // Close ends the reconnection loop at once.
    const auto start = std::chrono::steady_clock::now();
    m_link->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(BtLinkTest, WithAutoOfflineClearedSilenceOnlyShowsTheLinkAlive)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);
    const uint8_t off = 0;
    ASSERT_EQ(m_link->Cmd2(4, velko_rp1210::RP1210_CAN, &off, 1, nullptr, 0), 0);
    // A heartbeat read after the connection was activated: silence counts
    // from 2000 ms now.
    ASSERT_TRUE(m_sink.WaitFor(IsNotification, 3000));
    m_sim->SetSilent(true);
    // Heartbeats sent before the silence may still be on their way. After this pause a new
    // notification can no longer be one of them, so the one awaited below comes from the link
    // itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t from = m_sink.Count();
    EXPECT_TRUE(m_sink.WaitFor(IsNotification, 5000, nullptr, from));
    EXPECT_TRUE(m_link->Online());
    EXPECT_EQ(m_sim->ConnectionCount(), 1u);
}

TEST_F(BtLinkTest, LastClientLeavingWhileOfflineDoesNotWaitLong)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);
    m_link->SetProtocolCount(velko_rp1210::RP1210_CAN, 1);
    ASSERT_TRUE(m_sink.WaitFor(IsNotification, 3000));
    // Connections are turned away before the silence begins, so the link cannot reconnect before
    // the count is set to zero.
    m_sim->SetAcceptConnections(false);
    m_sim->SetSilent(true);
    ASSERT_TRUE(m_sink.WaitFor([](const Frame& f) { return IsStatus(f, false); }, 5000));
    const auto start = std::chrono::steady_clock::now();
    // Going from one client to none has to finish while no adapter can answer. The protocol's
    // speed is dropped as well, so the lookup afterwards returns null.
    m_link->SetProtocolCount(velko_rp1210::RP1210_CAN, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(m_link->GetProtocolSpeed(velko_rp1210::RP1210_CAN), nullptr);
}

TEST_F(BtLinkTest, CloseEndsAWriteBlockedOnAnAdapterThatStoppedReading)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);
    // With the adapter no longer reading, the socket buffers fill up. The thread offers up to 4000
    // frames of about 4000 bytes, some 16 million bytes, so that a write blocks long before the
    // loop runs out.
    m_sim->SetReadPaused(true);
    std::atomic<bool> done{false};
    std::thread poster([&] {
        Bytes payload(4000, 0x33);
        payload[0] = 0x98;
        for (int i = 0; i < 4000; ++i) {
            if (Put(*m_link, TxFrame(velko_rp1210::RP1210_CAN, 1, 1, 1, payload)) < 0) break;
        }
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_FALSE(done.load());  // the writes block
    const auto start = std::chrono::steady_clock::now();
    // Close has to release both the blocked write and the poster's pending Put, which then gets a
    // negative result and leaves its loop. The join comes after it because the thread could not
    // end before.
    m_link->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    poster.join();
    EXPECT_TRUE(done.load());
}

TEST_F(BtLinkTest, AnOpenLinkDeletedWithoutCloseLetsGoOfItsConnection)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);
    ASSERT_TRUE(m_sim->WaitForActive(215, 3000));
    const int closes = rig::CloseCount();
    m_link.reset();  // no Close first
    // The destructor must close the connection itself, and exactly once.
    EXPECT_EQ(rig::CloseCount(), closes + 1);
}

// The receive thread, taking the silent link offline, is held inside the
// close of the old connection while the link is closed from another thread:
// the connection is closed and deleted by one of them at a time.
TEST_F(BtLinkTest, CloseDuringAReconnectionsCloseOfTheConnection)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);
    ASSERT_TRUE(m_sink.WaitFor(IsNotification, 3000));
    // Set before the silence starts, so that the receive thread's close of the old connection is
    // sure to be caught.
    rig::SetClosesStalled(true);
    m_sim->SetSilent(true);
    ASSERT_TRUE(WaitUntil([] { return rig::StalledClosers() != 0; }, 10000));
    ASSERT_EQ(rig::StalledClosers(), 1);
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        m_link->Close();
        closed = true;
    });
    // Time for Close to reach the connection; it cannot end while the
    // receive thread is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // An EXPECT and not an ASSERT: the lines after it must run in any case, because leaving the
    // test with closer still joinable would end the whole process.
    EXPECT_FALSE(closed.load());
    // Has to come before the join, as Close waits for the receive thread that is held here.
    rig::SetClosesStalled(false);
    closer.join();
    EXPECT_FALSE(m_link->Online());
}

TEST_F(BtLinkTest, ListsThePairedAdaptersOfTheFamily)
{
    // The name prefix decides the family: the scan for family 5 takes the TV- names and the one
    // for family 4 takes KOVMini-. Three TV- adapters are added so that the limit of two entries
    // has something to cut off.
    rig::AddBonded("TV-0001", "00:00:00:00:00:01");
    rig::AddBonded("KOVMini-7", "00:00:00:00:00:02");
    rig::AddBonded("TV-0003", "00:00:00:00:00:03");
    rig::AddBonded("TV-0004", "00:00:00:00:00:04");
    velko_rp1210::StoreVciType(5);
    // A four-byte count followed by records of 256 bytes, with room for three. The third record is
    // not asked for in the first scan and has to stay zero.
    std::vector<uint8_t> out(4 + 256 * 3, 0);
    velko_rp1210::Rp1210Discovery request{1, 2};
    auto* result = reinterpret_cast<velko_rp1210::RP1210DiscoveryResult*>(out.data());
    EXPECT_EQ(velko_bt::ScanBluetooth(&request, result), 2);
    EXPECT_STREQ(reinterpret_cast<const char*>(out.data() + 4), "TV-0001,0,00:00:00:00:00:01");
    EXPECT_STREQ(reinterpret_cast<const char*>(out.data() + 4 + 256), "TV-0003,0,00:00:00:00:00:03");
    EXPECT_EQ(out[4 + 512], 0);

    // Through the discovery ioctl: family 4 lists only Bluetooth entries.
    velko_rp1210::StoreVciType(4);
    // Cleared so that text left by the first scan cannot pass for a result of the ioctl.
    std::fill(out.begin(), out.end(), 0);
    velko_rp1210::Rp1210Discovery ioctl{1, 3};
    EXPECT_EQ(velko_rp1210::VendorIoctl(velko_rp1210::kIoctlDiscovery, &ioctl, out.data()), 0);
    EXPECT_EQ(result->nCount, 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(out.data() + 4), "KOVMini-7,0,00:00:00:00:00:02");
    // The request still holds the limit of 3 although one entry was found: the count is returned
    // in the result only.
    EXPECT_EQ(ioctl.nMaxEntries, 3);

    velko_rp1210::StoreVciType(0);
    // With type 0 stored the scan reports -1, which a caller can tell from a scan that found
    // nothing.
    EXPECT_EQ(velko_bt::ScanBluetooth(&request, result), -1);
}
