// The WiFi link against the adapter simulator on this process's loopback
// address: connecting and identifying, activation, sending and echoes,
// receiving, status and heartbeats, raw commands, autobaud, outages and
// reconnection, and teardown.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "adapter_sim.h"
#include "rp1210/discovery_address.h"
#include "rp1210/vci_type.h"
#include "links/connection_table.h"
#include "links/wifi/wifi_dev.h"
#include "links/wifi/wifi_ip_settings.h"
#include "support/elapsed_timer.h"
#include "support/link_frame_sink.h"
#include "support/log_capture_scope.h"
#include "support/stderr_capture.h"
#include "support/loopback_address.h"
#include "support/process_threads.h"
#include "support/wait_until.h"

using velko_sim::AdapterSim;
using velko_sim::AdapterSimOptions;
using velko_sim::Bytes;
using velko_sim::DriverMessage;
using velko_wifi::CWIFIDev;
using velko_test::Frame;
using velko_test::FrameSink;
using velko_test::IsStatus;
using velko_test::Put;
using velko_test::WaitUntil;

namespace {

// A device frame of type 1 on device ID 1.
Frame TxFrame(uint8_t protocol, uint8_t client, uint8_t handle, const Bytes& payload)
{
    return velko_test::TxFrame(protocol, 1, client, handle, payload);
}

// A vehicle message the driver sent for client and handle.
bool IsSentFrame(const DriverMessage& m, uint8_t client, uint8_t handle)
{
    return m.IsMessage(1) && m.bytes.size() > 6 && m.bytes[5] == client && m.bytes[6] == handle;
}

// A simulator on this process's address and a link of the family to it.
class WifiLinkTest : public ::testing::Test {
protected:
    void StartSim(int family = 1, std::function<void(AdapterSimOptions&)> adjust = nullptr)
    {
        AdapterSimOptions options;
        options.address = velko_test::UniqueLoopbackAddress();
        options.family = family;
        if (adjust) adjust(options);
        m_sim = std::make_unique<AdapterSim>(options);
        std::string error;
        ASSERT_TRUE(m_sim->Start(&error)) << error;
        velko_rp1210::StoreVciType(family);
        const std::string& address = options.address;
        ASSERT_EQ(velko_rp1210::StoreDiscoveryOption(address.c_str(), address.size()), 1);
    }
    short OpenLink(const wchar_t* params = L"215")
    {
        m_link = std::make_unique<CWIFIDev>(2, params, nullptr);
        return m_link->Open(&FrameSink::Callback, &m_sink);
    }
    void TearDown() override
    {
        if (m_link) {
            m_link->Close();
            m_link->Close();
            m_link.reset();
        }
        if (m_sim) m_sim->Stop();
    }
    // Messages of a type the driver sent, from index `from` on.
    std::optional<DriverMessage> WaitForType(uint8_t type, int timeoutMs, size_t from = 0)
    {
        return m_sim->WaitForMessage([type](const DriverMessage& m) { return m.IsMessage(type); }, timeoutMs, from);
    }

    std::unique_ptr<AdapterSim> m_sim;
    FrameSink m_sink;
    std::unique_ptr<CWIFIDev> m_link;
};

class WifiLinkFamilyTest : public WifiLinkTest, public ::testing::WithParamInterface<int> {};

TEST_P(WifiLinkFamilyTest, ConnectsIdentifiesAndActivates)
{
    StartSim(GetParam());
    ASSERT_EQ(OpenLink(L"215,extra"), 0);
    EXPECT_TRUE(m_link->Online());
    EXPECT_EQ(m_link->ConnectionId(), 215);
    EXPECT_TRUE(m_sim->WaitForIdentified(1000));
    EXPECT_TRUE(m_sim->WaitForActive(215, 1000));
    EXPECT_STREQ(m_link->m_szFirmwareVersion, "0.017000");
    EXPECT_STREQ(m_link->m_szSerialNumber, "SIM00001");
    EXPECT_STREQ(m_link->GetProtocolSpeed(velko_rp1210::RP1210_J1939), "250000");
    EXPECT_EQ(m_link->FirmwareUpdate(), 0);
    // The command channel saw the reset, then the identify command.
    const auto reset = m_sim->WaitForMessage(
        [](const DriverMessage& m) { return m.kind == DriverMessage::Kind::kCommand && m.bytes == Bytes{1}; }, 100);
    EXPECT_TRUE(reset.has_value());
}

INSTANTIATE_TEST_SUITE_P(Families, WifiLinkFamilyTest, ::testing::Values(1, 2, 3));

TEST_F(WifiLinkTest, ReadsTheAdapterAddressFromTheIpIni)
{
    StartSim(2);
    // No discovery address: the family's IP INI in the pairing-tool
    // directory names the adapter.
    ASSERT_EQ(velko_rp1210::StoreDiscoveryOption("1.2.3", 5), 0);
    char pattern[] = "/tmp/velko_wifi_link_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = std::string(pattern) + "/";
    const std::string ini = dir + "kv7_ip_adr.ini";
    FILE* file = fopen(ini.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fprintf(file, "[SELECTED]\r\nIP=%s\r\nTYPE=1\r\n", m_sim->Options().address.c_str());
    fclose(file);
    velko_wifi::WiFiDev_SetPairKitPath(std::wstring(dir.begin(), dir.end()).c_str());
    EXPECT_EQ(OpenLink(), 0);
    EXPECT_STREQ(m_link->AddressText(), m_sim->Options().address.c_str());
    std::remove(ini.c_str());
    std::remove(pattern);
}

struct OpenFailure {
    const char* what;
    std::function<void(AdapterSim&)> script;
    const wchar_t* params;
    short result;
};

void PrintTo(const OpenFailure& c, std::ostream* os)
{
    // A name without blanks, for the test lists.
    for (const char* p = c.what; *p != '\0'; ++p) {
        const char ch = *p;
        *os << ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ? ch : '_');
    }
}

class WifiLinkOpenFailureTest : public WifiLinkTest, public ::testing::WithParamInterface<OpenFailure> {};

// Open never returns a value below 128, which a caller would take for a
// client ID.
TEST_P(WifiLinkOpenFailureTest, ReturnsAnErrorCode)
{
    const OpenFailure& c = GetParam();
    StartSim();
    c.script(*m_sim);
    EXPECT_EQ(OpenLink(c.params), c.result) << c.what;
    EXPECT_GE(c.result, 128);
}

using Answer = velko_sim::CommandChannelAnswer;

INSTANTIATE_TEST_SUITE_P(
    Cases, WifiLinkOpenFailureTest,
    ::testing::Values(
        OpenFailure{"reset refused with 0x95",
                    [](AdapterSim& s) { s.SetCommandChannelAnswer(1, Answer{Answer::Mode::kRefuse, {}}); }, L"215",
                    149},
        OpenFailure{"reset answered 0x01",
                    [](AdapterSim& s) {
                        s.SetCommandChannelAnswer(1, Answer{Answer::Mode::kCustom, {0x05, 0x05, 0x00, 0x01, 0x01}});
                    },
                    L"215", 278},
        OpenFailure{"reset answer malformed",
                    [](AdapterSim& s) {
                        s.SetCommandChannelAnswer(1, Answer{Answer::Mode::kCustom, {0x05, 0x07, 0x00, 0x01, 0x00}});
                    },
                    L"215", 278},
        OpenFailure{"reset not answered",
                    [](AdapterSim& s) { s.SetCommandChannelAnswer(1, Answer{Answer::Mode::kNone, {}}); }, L"215",
                    142},
        OpenFailure{"connection closed at once", [](AdapterSim& s) { s.SetAcceptConnections(false); }, L"215", 142},
        OpenFailure{"nobody listening", [](AdapterSim& s) { s.Stop(); }, L"215", 142},
        OpenFailure{"identity refused",
                    [](AdapterSim& s) { s.SetCommandChannelAnswer(2, Answer{Answer::Mode::kRefuse, {}}); }, L"215",
                    149},
        OpenFailure{"identity not answered",
                    [](AdapterSim& s) { s.SetCommandChannelAnswer(2, Answer{Answer::Mode::kNone, {}}); }, L"215",
                    279},
        OpenFailure{"no row has connection ID 7", [](AdapterSim&) {}, L"7", 149},
        OpenFailure{"connect answered with status 7",
                    [](AdapterSim& s) { s.SetConnectAnswer(215, velko_sim::ConnectAnswer{true, 7, -1, 0}); }, L"215",
                    149},
        OpenFailure{"connect answered with ID 5",
                    [](AdapterSim& s) { s.SetConnectAnswer(215, velko_sim::ConnectAnswer{true, 0, 5, 0}); }, L"215",
                    900}));

TEST_F(WifiLinkTest, IdentityWithoutTheAdapterClassIsRefused)
{
    StartSim(1, [](AdapterSimOptions& o) { o.identity = "xPexaron2 v2.5\\12345678"; });
    EXPECT_EQ(OpenLink(), 279);
}

// An identity sent in pieces of 64 bytes is read whole; one that would not
// leave room for its terminator is refused, never overrun.
TEST_F(WifiLinkTest, ReadsAnIdentityOfSeveralPieces)
{
    const std::string head = "xVehicleAdapter Pexaron2 v2.5 ";
    std::string identity = head + std::string(74 - head.size() - 9, '.') + "\\12345678";
    ASSERT_EQ(identity.size(), 74u);
    StartSim(1, [&](AdapterSimOptions& o) { o.identity = identity; });
    ASSERT_EQ(OpenLink(), 0);
    EXPECT_STREQ(m_link->m_szFirmwareVersion, "2.500000");
    EXPECT_STREQ(m_link->m_szSerialNumber, "12345678");
}

TEST_F(WifiLinkTest, IdentityFillingTheWholeBufferIsRefused)
{
    const std::string head = "xVehicleAdapter Pexaron2 v2.5 ";
    for (size_t size : {255u, 256u}) {
        const std::string identity = head + std::string(size - head.size(), 'z');
        StartSim(1, [&](AdapterSimOptions& o) { o.identity = identity; });
        EXPECT_EQ(OpenLink(), size == 255 ? 0 : 279) << size;
        m_link.reset();
        m_sim->Stop();
    }
}

TEST_F(WifiLinkTest, SendsCanFramesAndCompletesThemByTheAdaptersEcho)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);
    // 11-bit identifier 07 FF with data 11 22: the adapter gets the
    // identifier word 00 00 FF 07 and a length 2 greater.
    EXPECT_EQ(Put(*m_link, TxFrame(velko_rp1210::RP1210_CAN, 4, 9, {0x07, 0xFF, 0x11, 0x22})), 0);
    EXPECT_TRUE(m_sim->WaitForExactMessage({0x01, 0xFF, 0x09, 0x00, 0x01, 0x04, 0x09, 0x00, 0x00, 0xFF, 0x07, 0x11, 0x22},
                                           2000)
                    .has_value());
    // The adapter reports the frame back with the sender's IDs.
    Frame echo;
    EXPECT_TRUE(m_sink.WaitFor([](const Frame& f) { return f[0] == 1 && f.size() > 6 && f[5] == 4 && f[6] == 9; },
                               2000, &echo));
    EXPECT_EQ(echo[1], velko_rp1210::RP1210_CAN);
}

TEST_F(WifiLinkTest, PutFrameResultsFollowTheProtocol)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);
    // J1939 on channel 1 goes out on the CAN connection, complete at once.
    Bytes j1939 = {0x00, 0xEF, 0x00, 0x06, 0xF9, 0x00, 1, 2, 3};
    EXPECT_EQ(Put(*m_link, TxFrame(velko_rp1210::RP1210_J1939, 1, 1, j1939)), 0);
    EXPECT_TRUE(m_sim->WaitForMessage([](const DriverMessage& m) { return IsSentFrame(m, 1, 1); }, 2000).has_value());
    // No active connection for J1708.
    EXPECT_EQ(Put(*m_link, TxFrame(velko_rp1210::RP1210_J1708, 1, 2, {0x80, 0x01})), -136);
    // Length 0 and null.
    Frame empty = TxFrame(velko_rp1210::RP1210_CAN, 1, 3, {});
    empty[3] = 0;
    EXPECT_EQ(Put(*m_link, empty), -141);
    EXPECT_EQ(m_link->PutFrame(nullptr, 3000), -284);
    // A handle-0xFE marker of length 3 is not sent: the frame put after it
    // arrives, and nothing before it.
    const size_t before = m_sim->MessageCount();
    EXPECT_EQ(Put(*m_link, TxFrame(velko_rp1210::RP1210_CAN, 1, 0xFE, {})), 3);
    EXPECT_EQ(Put(*m_link, TxFrame(velko_rp1210::RP1210_CAN, 1, 4, {0x07, 0xFF, 0x44})), 0);
    size_t after = 0;
    ASSERT_TRUE(m_sim->WaitForMessage([](const DriverMessage& m) { return IsSentFrame(m, 1, 4); }, 2000, before,
                                      &after)
                    .has_value());
    const std::vector<DriverMessage> sent = m_sim->Messages();
    for (size_t i = before; i < after; ++i) EXPECT_FALSE(sent[i].IsMessage(1)) << "sent before the next frame";
}

TEST_F(WifiLinkTest, ReceivesBusFramesAsDeviceFrames)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);
    m_sim->InjectBusFrame(1, velko_sim::CanFrame::Make(0x7FF, false, {0xAA, 0xBB}));
    m_sim->InjectBusFrame(1, velko_sim::CanFrame::Make(0x18FEF100, true, {1, 2, 3, 4, 5, 6, 7, 8}));
    Frame short11;
    ASSERT_TRUE(m_sink.WaitFor(
        [](const Frame& f) { return f.size() == 15 && f[0] == 1 && f[1] == velko_rp1210::RP1210_CAN; }, 2000,
        &short11));
    EXPECT_EQ(short11[2], 0);
    EXPECT_EQ(short11[3], 11);
    EXPECT_EQ((Frame{short11[4], short11[5], short11[6]}), (Frame{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ((Frame{short11[11], short11[12], short11[13], short11[14]}), (Frame{0x07, 0xFF, 0xAA, 0xBB}));
    Frame long29;
    ASSERT_TRUE(m_sink.WaitFor([](const Frame& f) { return f.size() == 23 && f[0] == 1 && f[11] == 0x98; }, 2000,
                               &long29));
    EXPECT_EQ((Frame{long29[11], long29[12], long29[13], long29[14]}), (Frame{0x98, 0xFE, 0xF1, 0x00}));
    EXPECT_EQ(long29[22], 8);
    // The first vehicle message after going online sets the online bit.
    EXPECT_TRUE(m_sink.WaitFor([](const Frame& f) { return IsStatus(f, true); }, 2000));
}

TEST_F(WifiLinkTest, AnswersHardwareStatusWithAHeartbeatAndHandsTheStatusUp)
{
    StartSim(1, [](AdapterSimOptions& o) {
        o.statusIntervalMs = 0;
        o.heartbeatIntervalMs = 0;
    });
    ASSERT_EQ(OpenLink(), 0);
    const size_t before = m_sim->MessageCount();
    Bytes status(30, 0);
    status[8] = 0x01;  // status byte 0: online
    status[9] = 0x02;
    m_sim->SetHardwareStatus(status);
    m_sim->SendHardwareStatusNow();
    Frame record;
    ASSERT_TRUE(m_sink.WaitFor([](const Frame& f) { return IsStatus(f, true); }, 2000, &record));
    EXPECT_EQ(record[5], 0x02);
    const auto heartbeat = m_sim->WaitForExactMessage({0x0A, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x00}, 2000, before);
    EXPECT_TRUE(heartbeat.has_value());
    // An adapter heartbeat while a protocol with a known rate is connected
    // is not answered, but shows the link alive.
    const size_t count = m_sink.Count();
    const size_t sent = m_sim->MessageCount();
    m_sim->SendHeartbeatNow();
    EXPECT_TRUE(m_sink.WaitFor([](const Frame& f) { return f == Frame{4, 0xFF, 0, 0}; }, 2000, nullptr, count));
    EXPECT_FALSE(m_sim->WaitForExactMessage({0x0A, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x00}, 300, sent).has_value());
}

TEST_F(WifiLinkTest, RawCommandsGoOutInTheirOwnPacketAndRepliesComeBack)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);
    m_sim->SetCommandReply({0x42}, {0x42, 0x00, 0x99});
    const uint8_t command[] = {0x42, 0x01, 0x02};
    EXPECT_EQ(m_link->Cmd2(255, velko_rp1210::RP1210_CAN, command, sizeof(command), nullptr, 0), 0);
    EXPECT_TRUE(m_sim->WaitForExactMessage({0x14, 0xFF, 0x03, 0x00, 0x42, 0x01, 0x02}, 2000).has_value());
    Frame reply;
    ASSERT_TRUE(m_sink.WaitFor([](const Frame& f) { return f[0] == 20; }, 2000, &reply));
    EXPECT_EQ(reply, (Frame{20, 0xFF, 0x03, 0x00, 0x42, 0x00, 0x99}));

    std::vector<uint8_t> tooLong(4097, 0x42);
    EXPECT_EQ(m_link->Cmd2(255, velko_rp1210::RP1210_CAN, tooLong.data(), 4097, nullptr, 0), 143);
    EXPECT_EQ(m_link->Cmd2(255, velko_rp1210::RP1210_CAN, command, -1, nullptr, 0), 143);
    EXPECT_EQ(m_link->Cmd2(1, velko_rp1210::RP1210_CAN, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(m_link->Cmd2(7, velko_rp1210::RP1210_CAN, nullptr, 0, nullptr, 0), 142);
    const uint8_t on = 1;
    EXPECT_EQ(m_link->Cmd2(3, velko_rp1210::RP1210_CAN, &on, 1, nullptr, 0), 0);
    EXPECT_TRUE(m_sim->WaitForExactMessage({0x02, 0x00, 0x03, 0x00, 0x03, 0x00, 0x01}, 2000).has_value());
}

TEST_F(WifiLinkTest, ImmediateCompletionFollowsTheRawCommand99)
{
    StartSim();
    ASSERT_EQ(OpenLink(L"254"), 0);  // J1708
    const Bytes j1708 = {0x80, 0x01};
    EXPECT_EQ(Put(*m_link, TxFrame(velko_rp1210::RP1210_J1708, 1, 1, j1708)), 9);
    const uint8_t on[] = {0x99, 0x00, 0x01};
    ASSERT_EQ(m_link->Cmd2(255, velko_rp1210::RP1210_J1708, on, sizeof(on), nullptr, 0), 0);
    EXPECT_EQ(Put(*m_link, TxFrame(velko_rp1210::RP1210_J1708, 1, 2, j1708)), 0);
    const uint8_t off[] = {0x99, 0x00, 0x00};
    ASSERT_EQ(m_link->Cmd2(255, velko_rp1210::RP1210_J1708, off, sizeof(off), nullptr, 0), 0);
    EXPECT_EQ(Put(*m_link, TxFrame(velko_rp1210::RP1210_J1708, 1, 3, j1708)), 9);
}

TEST_F(WifiLinkTest, PacksUpToTwentyMessagesAPacket)
{
    StartSim(1, [](AdapterSimOptions& o) { o.echoTransmits = false; });
    ASSERT_EQ(OpenLink(), 0);
    for (int i = 0; i < 21; ++i) {
        ASSERT_EQ(Put(*m_link, TxFrame(velko_rp1210::RP1210_CAN, 1, static_cast<uint8_t>(i),
                                      {0x98, 0xFE, 0x00, 0x01, static_cast<uint8_t>(i)})),
                  0);
    }
    ASSERT_TRUE(m_sim->WaitForMessage(
        [](const DriverMessage& m) { return m.IsMessage(1) && m.bytes.size() > 6 && m.bytes[6] == 20; }, 3000));
    // Walk the packets the driver sent: 02 02, N, count, then size-prefixed
    // messages.
    const Bytes bytes = m_sim->ReceivedBytes();
    int vehicleMessages = 0;
    int largestCount = 0;
    size_t i = 0;
    while (i + 5 <= bytes.size()) {
        if (bytes[i] == 0x05) {  // a command: 05 05 00 01 c
            i += 5;
            continue;
        }
        ASSERT_EQ(bytes[i], 0x02);
        const size_t n = (bytes[i + 2] << 8) | bytes[i + 3];
        ASSERT_EQ(bytes[i + 1], 0x02);
        const int count = bytes[i + 4];
        size_t at = i + 5;
        for (int k = 0; k < count; ++k) {
            const size_t size = (bytes[at] << 8) | bytes[at + 1];
            if (bytes[at + 2] == 1) ++vehicleMessages;
            at += 2 + size;
        }
        EXPECT_EQ(at, i + 4 + n);
        if (bytes[i + 7] == 1) largestCount = std::max(largestCount, count);
        i += 4 + n;
    }
    EXPECT_EQ(vehicleMessages, 21);
    EXPECT_LE(largestCount, 20);
    EXPECT_GE(largestCount, 1);
}

TEST_F(WifiLinkTest, AutobaudConnectionMovesToTheFoundRate)
{
    StartSim(1, [](AdapterSimOptions& o) { o.autobaudSearchMs = 200; });
    ASSERT_EQ(OpenLink(L"201"), 0);  // CAN channel 1, autobaud
    // The adapter reports the search first (row 201 active), then the rate.
    EXPECT_TRUE(m_sim->WaitForActive(215, 3000));
    const char* speed = nullptr;
    WaitUntil(
        [&] {
            speed = m_link->GetProtocolSpeed(velko_rp1210::RP1210_CAN);
            return speed != nullptr && std::strcmp(speed, "250000") == 0;
        },
        3000);
    ASSERT_NE(speed, nullptr);
    EXPECT_STREQ(speed, "250000");
}

// The link counts the CAN frames it receives into its bus-load blocks; the
// fixed-rate connection 233 (CAN, 250000 bit/s) sets channel 1's byte time.
TEST_F(WifiLinkTest, KeepsTheBusLoadOfItsChannel)
{
    StartSim();
    ASSERT_EQ(OpenLink(L"233"), 0);
    velko_sim::TrafficConfig traffic;
    traffic.channel = 1;
    traffic.framesPerSecond = 500.0;
    m_sim->AddTraffic(traffic);
    // About 500 frames of 8 bytes a second: some 9 percent of the bus.
    int32_t others = 0;
    WaitUntil(
        [&] {
            others = __atomic_load_n(&m_link->m_BusLoad[0].others, __ATOMIC_RELAXED);
            return others != 0;
        },
        8000);
    EXPECT_GT(others, 10);
    EXPECT_LT(others, 200);
    EXPECT_EQ(__atomic_load_n(&m_link->m_BusLoad[1].total, __ATOMIC_RELAXED), 0);
}

TEST_F(WifiLinkTest, CountsClientsAndDisconnectsTheLastOne)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);
    m_link->SetProtocolCount(velko_rp1210::RP1210_J1939, 1);
    m_link->SetProtocolCount(velko_rp1210::RP1210_CAN, 1);
    m_link->SetProtocolCount(velko_rp1210::RP1210_J1939, 0);
    EXPECT_FALSE(m_sim->WaitForExactMessage({0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0xFF}, 200).has_value());
    m_link->SetProtocolCount(velko_rp1210::RP1210_CAN, 0);
    EXPECT_TRUE(m_sim->WaitForExactMessage({0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0xFF}, 2000).has_value());
    EXPECT_EQ(m_link->GetProtocolSpeed(velko_rp1210::RP1210_CAN), nullptr);
}

TEST_F(WifiLinkTest, ReconnectsAfterTwoOutagesInARowAndTrafficResumes)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);
    for (int outage = 0; outage < 2; ++outage) {
        const size_t frames = m_sink.Count();
        m_sim->DropConnection(outage == 1);  // a close, then a reset
        // The device sees the link go offline, and come back.
        EXPECT_TRUE(m_sink.WaitFor([](const Frame& f) { return IsStatus(f, false); }, 7000, nullptr, frames))
            << outage;
        ASSERT_TRUE(m_sim->WaitForConnection(8000, static_cast<size_t>(outage) + 2)) << outage;
        ASSERT_TRUE(m_sim->WaitForIdentified(5000));
        // The active connection is asked for again.
        EXPECT_TRUE(m_sim->WaitForActive(215, 5000));
        ASSERT_TRUE(WaitUntil([this] { return m_link->Online(); }, 5000));
        const size_t sent = m_sim->MessageCount();
        const uint8_t handle = static_cast<uint8_t>(40 + outage);
        EXPECT_EQ(Put(*m_link, TxFrame(velko_rp1210::RP1210_CAN, 2, handle, {0x98, 0xFE, 0x00, 0x01, 7})),
                  0);
        EXPECT_TRUE(m_sim->WaitForMessage(
                             [handle](const DriverMessage& m) {
                                 return m.IsMessage(1) && m.bytes.size() > 6 && m.bytes[6] == handle;
                             },
                             3000, sent)
                        .has_value());
        const size_t before = m_sink.Count();
        m_sim->InjectBusFrame(1, velko_sim::CanFrame::Make(0x123, false, {static_cast<uint8_t>(outage)}));
        EXPECT_TRUE(m_sink.WaitFor([](const Frame& f) { return f.size() == 14 && f[11] == 0x01 && f[12] == 0x23; },
                                   3000, nullptr, before));
    }
}

// While the link reconnects, the new connection belongs to the reconnection
// until the adapter has answered its reset and identify: an activation in
// between is refused at once and writes nothing onto it.
TEST_F(WifiLinkTest, ActivationWhileReconnectingIsRefusedAndWritesNothing)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);
    m_sim->SetOutputDelay(1500);  // the reconnection waits for the answers
    m_sim->DropConnection();
    ASSERT_TRUE(m_sink.WaitFor([](const Frame& f) { return IsStatus(f, false); }, 7000));
    ASSERT_TRUE(m_sim->WaitForConnection(8000, 2));
    ASSERT_FALSE(m_link->Online());

    // An activation that went ahead would wait the whole 5000 ms for its
    // response, which the adapter does not give; the 4000 ms bound keeps
    // 4 s of slack for the refusal and 1 s below that wait.
    m_sim->SetConnectAnswer(217, velko_sim::ConnectAnswer{false, -1, -1, 0});
    const ElapsedTimer refusal;
    EXPECT_EQ(m_link->Support(2, L"217", nullptr), 0);  // CAN_CH2 at 125000
    EXPECT_LT(refusal.Milliseconds(), 4000);

    m_sim->SetOutputDelay(0);
    ASSERT_TRUE(WaitUntil([this] { return m_link->Online(); }, 10000));
    EXPECT_TRUE(m_sim->WaitForActive(215, 5000));
    EXPECT_FALSE(m_sim->WaitForExactMessage({0x02, 0x00, 0x03, 0x00, 0x02, 0x00, 217}, 200).has_value());
    // Online again, the same activation goes ahead.
    m_sim->ClearConnectAnswers();
    EXPECT_EQ(m_link->Support(2, L"217", nullptr), 1);
    EXPECT_TRUE(m_sim->WaitForActive(217, 3000));
}

TEST_F(WifiLinkTest, FramesWhileOfflineAreRefused)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);
    m_sim->SetAcceptConnections(false);
    m_sim->DropConnection(true);
    ASSERT_TRUE(m_sink.WaitFor([](const Frame& f) { return IsStatus(f, false); }, 7000));
    EXPECT_FALSE(m_link->Online());
    EXPECT_EQ(Put(*m_link, TxFrame(velko_rp1210::RP1210_CAN, 1, 1, {0x98, 0xFE, 0x00, 0x01})), -142);
    const uint8_t command[] = {0x42};
    EXPECT_EQ(m_link->Cmd2(255, velko_rp1210::RP1210_CAN, command, 1, nullptr, 0), 142);
    const uint8_t on = 1;
    EXPECT_EQ(m_link->Cmd2(3, velko_rp1210::RP1210_CAN, &on, 1, nullptr, 0), 0);
    // The last client leaving while offline ends, and the connection is no
    // longer active. (With a message left in the mailbox, which the
    // transmit thread takes only online: WifiLinkStalledFull.)
    m_link->SetProtocolCount(velko_rp1210::RP1210_CAN, 1);
    auto leaving = std::async(std::launch::async, [this] { m_link->SetProtocolCount(velko_rp1210::RP1210_CAN, 0); });
    EXPECT_EQ(leaving.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(m_link->GetProtocolSpeed(velko_rp1210::RP1210_CAN), nullptr);
    // A count with no active connection changes nothing.
    m_link->SetProtocolCount(velko_rp1210::RP1210_CAN, 1);
    EXPECT_EQ(m_link->GetProtocolSpeed(velko_rp1210::RP1210_CAN), nullptr);
    if (leaving.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        m_sim->SetAcceptConnections(true);  // a leave still waiting ends once the link is back
    }
}

TEST_F(WifiLinkTest, ResynchronisesAfterAFramingError)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);
    m_sim->SendRawBytes({0x02, 0x03, 0x00, 0x05, 0xEE});
    m_sim->InjectBusFrame(1, velko_sim::CanFrame::Make(0x321, false, {0x5A}));
    EXPECT_TRUE(
        m_sink.WaitFor([](const Frame& f) { return f.size() == 14 && f[11] == 0x03 && f[12] == 0x21; }, 3000));
    EXPECT_TRUE(m_link->Online());
}

TEST_F(WifiLinkTest, SplitPacketsAreReassembled)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);
    m_sim->SplitOutput({1, 3, 6}, 20, 1);
    m_sim->InjectBusFrame(1, velko_sim::CanFrame::Make(0x456, false, {0x01, 0x02}));
    EXPECT_TRUE(
        m_sink.WaitFor([](const Frame& f) { return f.size() == 15 && f[11] == 0x04 && f[12] == 0x56; }, 3000));
}

// A packet from the adapter of one CAN message on connection 215 (adapter
// protocol 255): traffic seen on the bus, an 11-bit identifier and its data.
Bytes CanPacket(uint16_t id, const Bytes& data, uint8_t count = 1)
{
    Bytes message = {0x01, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00,
                     static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)};
    message.insert(message.end(), data.begin(), data.end());
    message[2] = static_cast<uint8_t>(message.size() - 4);
    Bytes packet(5 + message.size());
    packet[0] = 0x02;
    packet[1] = 0x02;
    packet[3] = static_cast<uint8_t>(message.size() + 1);
    packet[4] = count;
    std::copy(message.begin(), message.end(), packet.begin() + 5);
    return packet;
}

// The frame the link hands up for a CAN message of CanPacket.
bool IsCanFrame(const Frame& f, uint16_t id, const Bytes& data)
{
    return f.size() == 13 + data.size() && f[0] == 1 && ((f[2] << 8 | f[3]) & 0x7FFF) == f.size() - 4 &&
           f[11] == (id >> 8) && f[12] == (id & 0xFF) && Bytes(f.begin() + 13, f.end()) == data;
}

// A vehicle frame handed up whose length field does not match its size, or
// whose identifier is none the test sent.
bool IsCorrupted(const Frame& f, const std::vector<uint16_t>& ids)
{
    if (f.empty() || f[0] != 1) return false;
    if (f.size() < 13 || ((f[2] << 8 | f[3]) & 0x7FFF) != f.size() - 4) return true;
    const uint16_t id = static_cast<uint16_t>(f[11] << 8 | f[12]);
    return std::find(ids.begin(), ids.end(), id) == ids.end();
}

struct StreamFault {
    const char* what;
    Bytes bytes;
};

void PrintTo(const StreamFault& c, std::ostream* os)
{
    for (const char* p = c.what; *p != '\0'; ++p) *os << (std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
}

class WifiLinkStreamFaultTest : public WifiLinkTest, public ::testing::WithParamInterface<StreamFault> {};

// Whatever the adapter sends, the link stays online, hands up no frame it
// did not receive whole, and the next packet arrives intact.
TEST_P(WifiLinkStreamFaultTest, HandsUpNothingCorruptedAndGoesOn)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);
    m_sim->SendRawBytes(GetParam().bytes);
    m_sim->InjectBusFrame(1, velko_sim::CanFrame::Make(0x456, false, {0x01, 0x02}));
    Frame found;
    EXPECT_TRUE(m_sink.WaitFor([](const Frame& f) { return IsCanFrame(f, 0x456, {0x01, 0x02}); }, 3000, &found));
    EXPECT_FALSE(m_sink.WaitFor([](const Frame& f) { return IsCorrupted(f, {0x456, 0x7AB}); }, 0));
    EXPECT_FALSE(m_sink.WaitFor([](const Frame& f) { return IsStatus(f, false); }, 0));
    EXPECT_TRUE(m_link->Online());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WifiLinkStreamFaultTest,
    ::testing::Values(
        StreamFault{"garbage", {0x55, 0xAA, 0x01, 0x7F, 0x00, 0x02, 0x05}},
        StreamFault{"length beyond the receive buffer", {0x02, 0x02, 0xFF, 0xFF, 0x01, 0x01}},
        StreamFault{"length one above the receive buffer", {0x02, 0x02, 0x80, 0x01, 0x01}},
        StreamFault{"empty packet", {0x02, 0x02, 0x00, 0x00}},
        StreamFault{"message longer than its packet", {0x02, 0x02, 0x00, 0x05, 0x01, 0x01, 0xFF, 0xC8, 0x00}},
        StreamFault{"message of fewer than 4 data bytes", {0x02, 0x02, 0x00, 0x07, 0x01, 0x01, 0xFF, 0x02, 0x00, 1, 2}},
        StreamFault{"oversized data length with the flag bit", {0x02, 0x02, 0x00, 0x05, 0x01, 0x01, 0xFF, 0xFF, 0xFF}},
        StreamFault{"unknown message type", {0x02, 0x02, 0x00, 0x09, 0x01, 0x33, 0xFF, 0x04, 0x00, 1, 2, 3, 4}},
        StreamFault{"count beyond the messages", CanPacket(0x7AB, {0x09}, 5)}),
    [](const ::testing::TestParamInfo<StreamFault>& info) {
        std::string name;
        for (const char* p = info.param.what; *p != '\0'; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST_F(WifiLinkTest, PacketsSplitAtEveryByteAreReassembled)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);
    const Bytes packet = CanPacket(0x5A5, {0x11, 0x22, 0x33});
    std::vector<size_t> everyByte;
    for (size_t at = 1; at < packet.size(); ++at) everyByte.push_back(at);
    m_sim->SplitOutput(everyByte, 2, 1);
    m_sim->SendMessages({Bytes(packet.begin() + 5, packet.end())});
    EXPECT_TRUE(m_sink.WaitFor([](const Frame& f) { return IsCanFrame(f, 0x5A5, {0x11, 0x22, 0x33}); }, 3000));
    EXPECT_FALSE(m_sink.WaitFor([](const Frame& f) { return IsCorrupted(f, {0x5A5}); }, 0));
    EXPECT_TRUE(m_link->Online());
}

// The connection ends in the middle of a packet: the link goes offline and
// reconnects, and the cut message is never handed up.
TEST_F(WifiLinkTest, ConnectionDroppedMidPacketHandsUpNothingOfIt)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);
    const Bytes packet = CanPacket(0x7AB, {0x01, 0x02, 0x03, 0x04});
    m_sim->SendRawBytes(Bytes(packet.begin(), packet.begin() + 12));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    m_sim->DropConnection(false);
    ASSERT_TRUE(m_sink.WaitFor([](const Frame& f) { return IsStatus(f, false); }, 7000));
    ASSERT_TRUE(m_sim->WaitForConnection(8000, 2));
    ASSERT_TRUE(m_sink.WaitFor([](const Frame& f) { return IsStatus(f, true); }, 8000));
    m_sim->InjectBusFrame(1, velko_sim::CanFrame::Make(0x456, false, {0x01, 0x02}));
    EXPECT_TRUE(m_sink.WaitFor([](const Frame& f) { return IsCanFrame(f, 0x456, {0x01, 0x02}); }, 3000));
    EXPECT_FALSE(m_sink.WaitFor([](const Frame& f) { return f.size() > 11 && f[0] == 1 && f[11] == 0x07; }, 0));
    EXPECT_FALSE(m_sink.WaitFor([](const Frame& f) { return IsCorrupted(f, {0x456}); }, 0));
}

// An adapter whose every packet comes 1.5 s late is slow, not gone: the link
// stays online and its frames arrive whole.
TEST_F(WifiLinkTest, LateAnswersKeepTheLinkOnline)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);
    const size_t before = m_sink.Count();
    m_sim->SetOutputDelay(1500);
    const auto start = std::chrono::steady_clock::now();
    m_sim->InjectBusFrame(1, velko_sim::CanFrame::Make(0x456, false, {0x0A}));
    EXPECT_TRUE(m_sink.WaitFor([](const Frame& f) { return IsCanFrame(f, 0x456, {0x0A}); }, 4000, nullptr, before));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_FALSE(m_sink.WaitFor([](const Frame& f) { return IsStatus(f, false); }, 0, nullptr, before));
    EXPECT_TRUE(m_link->Online());
}

TEST_F(WifiLinkTest, WithoutHeartbeatCheckSilenceOnlyShowsTheLinkAlive)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);  // a fixed rate: reads time out after 1000 ms
    const uint8_t off = 0;
    ASSERT_EQ(m_link->Cmd2(4, velko_rp1210::RP1210_CAN, &off, 1, nullptr, 0), 0);
    // After the adapter's next heartbeat the link reads with its short
    // time-out; then the adapter falls silent.
    size_t before = m_sink.Count();
    ASSERT_TRUE(m_sink.WaitFor([](const Frame& f) { return f == Frame{4, 0xFF, 0, 0}; }, 3000, nullptr, before));
    m_sim->SetSilent(true);
    before = m_sink.Count();
    EXPECT_TRUE(m_sink.WaitFor([](const Frame& f) { return f == Frame{4, 0xFF, 0, 0}; }, 3000, nullptr, before));
    EXPECT_TRUE(m_link->Online());
}

TEST_F(WifiLinkTest, SilenceOfFourSecondsTakesTheLinkOfflineUntilTheAdapterAnswers)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);  // a fixed rate: reads time out after 1000 ms
    size_t before = m_sink.Count();
    ASSERT_TRUE(m_sink.WaitFor([](const Frame& f) { return f == Frame{4, 0xFF, 0, 0}; }, 3000, nullptr, before));
    before = m_sink.Count();
    m_sim->SetSilent(true);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(m_sink.WaitFor([](const Frame& f) { return IsStatus(f, false); }, 8000, nullptr, before));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
    m_sim->SetSilent(false);
    EXPECT_TRUE(m_sim->WaitForConnection(8000, 2));
    EXPECT_TRUE(m_sink.WaitFor([](const Frame& f) { return IsStatus(f, true); }, 8000, nullptr, before));
}

TEST_F(WifiLinkTest, CloseTwiceAndDestroyAreHarmless)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);
    const size_t before = m_sim->MessageCount();
    m_link->Close();
    m_link->Close();
    m_link->SetProtocolCount(velko_rp1210::RP1210_CAN, 1);
    m_link->SetProtocolCount(velko_rp1210::RP1210_CAN, 0);
    m_link.reset();
    // The adapter is told to reset once: counted when the adapter has read
    // the connection to its end.
    ASSERT_TRUE(WaitUntil([this] { return !m_sim->Connected(); }, 5000));
    const std::vector<DriverMessage> sent = m_sim->Messages();
    EXPECT_EQ(std::count_if(sent.begin() + static_cast<long>(before), sent.end(),
                            [](const DriverMessage& m) {
                                return m.kind == DriverMessage::Kind::kCommand && m.bytes == Bytes{1};
                            }),
              1);
}

// A closed link is no longer online: what the device still hands it while it
// tears down is refused, not reported as sent.
TEST_F(WifiLinkTest, AfterCloseFramesAndRawCommandsAreRefused)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);
    m_link->Close();
    const size_t before = m_sim->MessageCount();
    EXPECT_EQ(Put(*m_link, TxFrame(velko_rp1210::RP1210_CAN, 1, 7, {0x98, 0xFE, 0x00, 0x01, 7})), -142);
    const uint8_t command[] = {0x42};
    EXPECT_EQ(m_link->Cmd2(255, velko_rp1210::RP1210_CAN, command, 1, nullptr, 0), 142);
    EXPECT_FALSE(m_sim->WaitForMessage([](const DriverMessage& m) { return m.IsMessage(1) || m.IsMessage(20); },
                                       300, before)
                     .has_value());
}

// A normal close is no error: the adapter's answer to the closing reset and
// the connection going away are not logged as failures.
TEST_F(WifiLinkTest, ACleanCloseLogsNoError)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);
    ASSERT_TRUE(m_sim->WaitForActive(215, 3000));
    std::vector<std::string> errors;
    {
        velko_test::StderrCapture stderrText;
        velko_test::LogCaptureScope logged;
        m_link->Close();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the reset's answer arrives
        m_link.reset();
        for (const velko_test::LoggedLine& line : logged.Lines()) {
            if (line.text.find("Unexpected data") != std::string::npos ||
                line.text.find("SOCKET_ERROR") != std::string::npos ||
                line.text.find("read_client_msg error") != std::string::npos) {
                errors.push_back(line.text);
            }
        }
        for (const std::string& line : stderrText.Lines()) {
            if (line.find("SocketRecv") != std::string::npos || line.find("SockSend") != std::string::npos) {
                errors.push_back(line);
            }
        }
    }
    EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST_F(WifiLinkTest, DestroyingAnUnopenedOrFailedLinkIsHarmless)
{
    StartSim();
    {
        CWIFIDev never(2, nullptr, nullptr);
        EXPECT_EQ(never.ConnectionId(), -1);
    }
    m_sim->SetCommandChannelAnswer(2, Answer{Answer::Mode::kRefuse, {}});
    EXPECT_EQ(OpenLink(), 149);
    m_link.reset();
}

TEST_F(WifiLinkTest, SendingToAGoneAdapterRaisesNoSignal)
{
    StartSim();
    ASSERT_EQ(OpenLink(), 0);
    m_sim->Stop();
    // The sends fail (or the link noticed first); the process lives on.
    for (int i = 0; i < 50; ++i) {
        const uint8_t command[] = {0x42, static_cast<uint8_t>(i)};
        const short r = m_link->Cmd2(255, velko_rp1210::RP1210_CAN, command, 2, nullptr, 0);
        EXPECT_TRUE(r == 0 || r == 142 || r == 282) << r;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// An adapter that answers the reset, the identity and one connect, then
// reads nothing more: the driver's sends fill the connection and stop.
class StalledAdapter {
public:
    explicit StalledAdapter(const std::string& address) : m_listener(socket(AF_INET, SOCK_STREAM, 0))
    {
        int on = 1;
        setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        int small = 4096;  // a small window: the driver's sends stop soon
        setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(1717);
        inet_pton(AF_INET, address.c_str(), &at.sin_addr);
        m_ok = bind(m_listener, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0 && listen(m_listener, 4) == 0;
        m_thread = std::thread([this] { Serve(); });
    }
    ~StalledAdapter()
    {
        m_stop = true;
        shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        for (int fd : m_accepted) close(fd);
        close(m_listener);
    }
    bool Ok() const { return m_ok; }
    int Connections() const { return m_connections.load(); }

private:
    bool ReadExactly(int fd, uint8_t* out, size_t n)
    {
        size_t have = 0;
        while (have < n) {
            const ssize_t r = recv(fd, out + have, n - have, 0);
            if (r <= 0) return false;
            have += static_cast<size_t>(r);
        }
        return true;
    }
    void Serve()
    {
        while (!m_stop) {
            const int fd = accept(m_listener, nullptr, nullptr);
            if (fd < 0) return;
            m_accepted.push_back(fd);
            ++m_connections;
            if (m_connections > 1) continue;  // later connections are only counted
            uint8_t command[5];
            const std::string identity = "xVehicleAdapter Pexaron2 v1.0\\STALL001";
            if (!ReadExactly(fd, command, 5)) continue;
            const uint8_t resetOk[] = {0x05, 0x05, 0x00, 0x01, 0x00};
            send(fd, resetOk, sizeof(resetOk), MSG_NOSIGNAL);
            if (!ReadExactly(fd, command, 5)) continue;
            std::vector<uint8_t> answer = {0x05, 0x05, 0x00, static_cast<uint8_t>(identity.size())};
            answer.insert(answer.end(), identity.begin(), identity.end());
            send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            uint8_t connect[14];
            if (!ReadExactly(fd, connect, sizeof(connect))) continue;
            const uint8_t response[] = {0x02, 0x02, 0x00, 0x09, 0x01, 0x02, 0x00, 0x04,
                                        0x00, 0x02, 0x00, connect[13], 0x00};
            send(fd, response, sizeof(response), MSG_NOSIGNAL);
        }
    }

    int m_listener;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::vector<int> m_accepted;  // the serving thread's own
    std::thread m_thread;
};

// A raw command that cannot be written within the send time-out reports
// 282 ("ERR_WRITING_DATA"), not success.
TEST(WifiLinkStalled, RawCommandThatCannotBeWrittenReportsAWriteError)
{
    const std::string address = velko_test::UniqueLoopbackAddress(1);
    StalledAdapter adapter(address);
    ASSERT_TRUE(adapter.Ok());
    velko_rp1210::StoreVciType(1);
    ASSERT_EQ(velko_rp1210::StoreDiscoveryOption(address.c_str(), address.size()), 1);
    FrameSink sink;
    CWIFIDev link(2, L"215", nullptr);
    ASSERT_EQ(link.Open(&FrameSink::Callback, &sink), 0);
    // Silence alone must not take the link offline here.
    const uint8_t off = 0;
    ASSERT_EQ(link.Cmd2(4, velko_rp1210::RP1210_CAN, &off, 1, nullptr, 0), 0);
    std::vector<uint8_t> command(4096, 0x42);
    short result = 0;
    for (int i = 0; i < 1000 && result == 0; ++i) {
        result = link.Cmd2(255, velko_rp1210::RP1210_CAN, command.data(), 4096, nullptr, 0);
    }
    EXPECT_EQ(result, 282);
    // Destroyed without Close: the reset Close sends would wait for room.
}

// A link to the stalled adapter whose connection is full: a raw command
// waits for room, holding the write, the transmit thread's next packet waits
// behind it, and a message is left in the mailbox. Writes wait up to a
// minute: only the link going offline (the silent adapter, after four
// seconds) ends them.
class WifiLinkStalledFull : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_adapter.Ok());
        velko_rp1210::StoreVciType(1);
        ASSERT_EQ(velko_rp1210::StoreDiscoveryOption(m_address.c_str(), m_address.size()), 1);
        ASSERT_EQ(m_link.Open(&FrameSink::Callback, &m_sink), 0);
        ASSERT_EQ(Put(1), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Raw commands fill the connection until one of them waits for room.
        std::promise<int> fillerId;
        std::future<int> fillerIdKnown = fillerId.get_future();
        m_filler = std::thread([this, &fillerId] {
            fillerId.set_value(velko_test::CurrentThreadId());
            std::vector<uint8_t> command(4096, 0x42);
            while (m_link.Cmd2(255, velko_rp1210::RP1210_CAN, command.data(), 4096, nullptr, 0) == 0) {
                ++m_written;
            }
        });
        // The filler asleep and never woken for 300 ms is in that wait: a
        // filler that writes, however slowly it is scheduled, wakes or runs.
        // (The write's wait for room is one poll of up to a minute.)
        ASSERT_TRUE(velko_test::WaitUntilBlocked(fillerIdKnown.get(), 300, 10000)) << "the filler never waits";
        ASSERT_GT(m_written.load(), 0) << "no raw command was written";
        ASSERT_EQ(Put(2), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(Put(3), 0);
        ASSERT_TRUE(m_link.Online()) << "the set-up took too long";
        m_link.SetProtocolCount(velko_rp1210::RP1210_CAN, 1);
    }
    void TearDown() override
    {
        m_link.Close();
        if (m_leaving.valid()) m_leaving.wait();
        if (m_filler.joinable()) m_filler.join();
    }
    short Put(uint8_t handle)
    {
        Frame frame = TxFrame(velko_rp1210::RP1210_CAN, 1, handle, {0x98, 0xFE, 0x00, 0x01, handle});
        return m_link.PutFrame(reinterpret_cast<velko_rp1210::FrameHdr*>(frame.data()), 60000);
    }
    // The last client leaves on another thread; whether it ended within
    // seconds. (Close, in TearDown, ends a leave that still waits.)
    bool LeaveEndsWithin(int seconds)
    {
        m_leaving = std::async(std::launch::async, [this] { m_link.SetProtocolCount(velko_rp1210::RP1210_CAN, 0); });
        return m_leaving.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
    }

    const std::string m_address = velko_test::UniqueLoopbackAddress(2);
    StalledAdapter m_adapter{m_address};
    FrameSink m_sink;
    CWIFIDev m_link{2, L"215", nullptr};
    std::atomic<int> m_written{0};
    std::thread m_filler;
    std::future<void> m_leaving;
};

// The last client leaving waits for the transmit mailbox only while the link
// is online: when the link goes offline during that wait (the message in the
// mailbox then stays there until a reconnection that may never come), the
// disconnect takes the mailbox over instead of waiting on.
TEST_F(WifiLinkStalledFull, LastClientLeavingStopsWaitingForTheMailboxWhenTheLinkGoesOffline)
{
    EXPECT_TRUE(LeaveEndsWithin(15));
    EXPECT_FALSE(m_link.Online());
    EXPECT_EQ(m_link.GetProtocolSpeed(velko_rp1210::RP1210_CAN), nullptr);
}

// Offline already, with a message left in the mailbox that the transmit
// thread will not take: the last client leaving takes the mailbox over at
// once. (A leave that waited would wait until the adapter answers again,
// which this one never does; the 10 s wait keeps 10 s of slack for a leave
// that does not wait.)
TEST_F(WifiLinkStalledFull, LastClientLeavingWhileOfflineDoesNotWaitForTheMailbox)
{
    ASSERT_TRUE(WaitUntil([this] { return !m_link.Online(); }, 15000));
    EXPECT_TRUE(LeaveEndsWithin(10));
    EXPECT_EQ(m_link.GetProtocolSpeed(velko_rp1210::RP1210_CAN), nullptr);
}

TEST(WifiLinkFactory, MakesALinkWithTheConnectionIdOfTheParameters)
{
    std::unique_ptr<velko_rp1210::CPhysicalDevice> link(velko_wifi::WifiDev_CreateDevice(3, L"216,x", nullptr));
    ASSERT_NE(link, nullptr);
    auto* wifi = dynamic_cast<CWIFIDev*>(link.get());
    ASSERT_NE(wifi, nullptr);
    EXPECT_EQ(wifi->ConnectionId(), 216);
    EXPECT_EQ(wifi->PutFrame(nullptr, 0), -284);
    // Not open: offline.
    Frame frame = TxFrame(velko_rp1210::RP1210_CAN, 1, 1, {0x98, 0xFE, 0x00, 0x01});
    EXPECT_EQ(wifi->PutFrame(reinterpret_cast<velko_rp1210::FrameHdr*>(frame.data()), 3000), -142);
}

}  // namespace
