// The firmware check of the first identification over the Bluetooth link in
// a real Java VM against the adapter simulator (family 4): an image of the
// adapter's version, an older and a newer one, a bad image, an upload on
// connect with the check after the adapter's restart, and a failure at each
// step of the upload.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <future>
#include <iterator>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter_sim.h"
#include "core/ini_names.h"
#include "java_vm.h"
#include "links/bluetooth/bt_dev.h"
#include "links/bluetooth/bt_firmware_image.h"
#include "links/bluetooth/bt_firmware_status.h"
#include "links/connection_table.h"
#include "rp1210/bluetooth_address.h"
#include "rp1210/protocol_numbers.h"
#include "rp1210/result_codes.h"
#include "rp1210/vci_type.h"
#include "support/link_frame_sink.h"
#include "support/log_capture_scope.h"
#include "support/loopback_address.h"
#include "support/wait_until.h"

using velko_bt::CBTDev;
using velko_sim::AdapterSim;
using velko_sim::AdapterSimOptions;
using namespace velko_test;

namespace {

// Just a key: PrepareSim routes it to the simulator's loopback address, so no radio is involved.
const char kAdapterAddress[] = "00:11:22:AA:BB:CC";
constexpr int kFamily = 4;

class BtFirmwareTest : public JvmFixture {
protected:
    void SetUp() override
    {
        JvmFixture::SetUp();
        // A writable array, because mkdtemp replaces the X characters in place. The slash added
        // afterwards is needed since file names are appended to m_dir directly.
        char dir[] = "/tmp/velko_fw_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = std::string(dir) + "/";
        velko_rp1210::StoreVciType(kFamily);
        const std::wstring wide(m_dir.begin(), m_dir.end());
        ASSERT_TRUE(velko_rp1210::SetIniDirectory(wide.c_str()));
        velko_rp1210::VelkoSetupIniName();
        velko_bt::BtDev_SetFirmwarePath(m_dir.c_str());
    }

    void TearDown() override
    {
        if (m_link) {
            m_link->Close();
            m_link.reset();
        }
        if (m_sim) m_sim->Stop();
        for (const char* name : {"osr.bin", "osr16.bin", "OSRDiag.ini"}) std::remove((m_dir + name).c_str());
        rmdir(m_dir.c_str());
        JvmFixture::TearDown();
    }

    void WriteFile(const std::string& name, const std::string& bytes)
    {
        // Binary mode and an explicit size keep the NUL bytes inside an image intact.
        FILE* f = std::fopen((m_dir + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }

    // An image of size bytes whose version field holds field.
    std::string WriteImage(const std::string& field, size_t size = 1200, const std::string& name = "osr.bin",
                           char fill = '\x5A')
    {
        std::string image(size, fill);
        image.replace(velko_bt::kImageFieldOffset, field.size(), field);
        WriteFile(name, image);
        return image;
    }

    void WriteBinLoad(const std::string& autoValue, const std::string& verifyOnConnect)
    {
        WriteFile("OSRDiag.ini", "[BinLoad]\nAuto=" + autoValue + "\nVerifyOnConnect=" + verifyOnConnect + "\n");
    }

    // For tests that need no upload plan. The others call the two steps themselves, because a plan
    // can be set only after PrepareSim has created the simulator and must be there before the link
    // opens.
    short Connect(const std::string& adapterVersion)
    {
        PrepareSim(adapterVersion);
        return OpenLink();
    }

    // An adapter of the family (the process's family from now on); identity
    // empty: the adapter's own.
    void PrepareSim(const std::string& adapterVersion, int family = kFamily, const std::string& identity = "")
    {
        AdapterSimOptions options;
        options.address = UniqueLoopbackAddress();
        options.family = family;
        options.bluetooth = true;
        options.firmwareVersion = adapterVersion;
        options.identity = identity;
        m_sim = std::make_unique<AdapterSim>(options);
        std::string error;
        EXPECT_TRUE(m_sim->Start(&error)) << error;
        velko_rp1210::StoreVciType(family);
        EXPECT_EQ(velko_rp1210::StoreBluetoothAddress(kAdapterAddress), 1);
        rig::Route(kAdapterAddress, family >= 4 ? 5 : 1, options.address, options.port);
    }

    short OpenLink()
    {
        m_link.reset(static_cast<CBTDev*>(velko_BtDev_CreateDevice(2, L"215", nullptr)));
        if (velko_rp1210::VciType() >= 4) {
            EXPECT_EQ(velko_bt::g_fw_stat.load(), velko_bt::kFwUndecided);
        }
        return m_link->Open(&FrameSink::Callback, &m_sink);
    }

    void CloseLink()
    {
        m_link->Close();
        m_link.reset();
        m_sim->Stop();
    }

    std::string m_dir;
    std::unique_ptr<AdapterSim> m_sim;
    FrameSink m_sink;
    // Declared last and therefore destroyed first, while the sink its callback writes to is still
    // alive.
    std::unique_ptr<CBTDev> m_link;
};

// Built with a count, since a plain "\0" literal would convert to an empty string.
const std::string kNul(1, '\0');

}  // namespace

// The image says 1.500000 and the adapters 1.4 to 1.6, so 1.5 has to count as equal although the
// texts differ. An upload size of 0 shows that nothing was started.
TEST_F(BtFirmwareTest, ComparesTheVersionsAndUploadsNothingWithoutAReason)
{
    struct Case {
        const char* adapter;
        const char* autoValue;
        int32_t status;
    };
    const Case cases[] = {
        {"1.5", "", velko_bt::kFwCurrent},
        {"1.6", "", velko_bt::kFwAdapterNewer},
        // Older, but neither flag set: the upload stays due.
        {"1.4", "", velko_bt::kFwUploadDue},
        {"1.5", "FALSE", velko_bt::kFwCurrent},
    };
    WriteImage("1.500000" + kNul + "A");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.adapter);
        // The connection table is global too and outlives the link, so each case starts with it
        // emptied.
        velko_bt::gConnections.Clear();
        WriteBinLoad(c.autoValue, "");
        ASSERT_EQ(Connect(c.adapter), 0);
        EXPECT_EQ(velko_bt::g_fw_stat.load(), c.status);
        EXPECT_EQ(velko_bt::g_fw_size.load(), 0);
        EXPECT_TRUE(m_link->Online());
        m_link->Close();
        m_link.reset();
        m_sim->Stop();
    }
}

// The adapter is older and both flags are set, so a readable image would be uploaded. The first
// field has no NUL to end it and the second does not start with a digit. Neither stops the link
// from opening, and the state stays undecided.
TEST_F(BtFirmwareTest, ABadImageIsNeverUploaded)
{
    for (const std::string& field : {std::string(20, '1'), std::string("v1.5") + kNul}) {
        velko_bt::gConnections.Clear();
        WriteImage(field);
        WriteBinLoad("TRUE", "TRUE");
        ASSERT_EQ(Connect("1.4"), 0);
        EXPECT_EQ(velko_bt::g_fw_stat.load(), velko_bt::kFwUndecided);
        EXPECT_EQ(velko_bt::g_fw_size.load(), 0);
        m_link->Close();
        m_link.reset();
        m_sim->Stop();
    }
    // Too short to hold the version field.
    velko_bt::gConnections.Clear();
    // OSRDiag.ini still holds both TRUE values from the loop, so again only the image stands in
    // the way of an upload.
    WriteImage("1.5" + kNul, 99);
    ASSERT_EQ(Connect("1.4"), 0);
    EXPECT_EQ(velko_bt::g_fw_stat.load(), velko_bt::kFwUndecided);
}

// Follows the whole path inside a single Open: compare, upload, adapter restart, second
// identification. Open returns 0 only after the new version has been confirmed.
TEST_F(BtFirmwareTest, AnOlderAdapterIsUpdatedOnConnectAndVerifiedAfterItsRestart)
{
    LogCaptureScope log;
    const std::string field = "1.500000" + kNul + "A";
    WriteImage(field);
    WriteBinLoad("", "true");
    velko_sim::BtUploadPlan plan;
    plan.readyFirst = true;  // 0A 00 01 00 03 before the header's 0
    PrepareSim("1.4");
    m_sim->ExpectBtUpload(plan);
    ASSERT_EQ(OpenLink(), 0);

    const velko_sim::BtUploadRecord up = m_sim->BtUpload();
    // The mode is 4 when VerifyOnConnect causes the upload and 3 when Auto does. The lower-case
    // "true" in the file counts as set.
    EXPECT_EQ(up.mode, 4);
    EXPECT_EQ(up.size, 1200u);
    // 1200 bytes go out in blocks of 500, leaving a last one of 200.
    EXPECT_EQ(up.blockSizes, (std::vector<size_t>{500, 500, 200}));
    std::string image(1200, '\x5A');
    image.replace(velko_bt::kImageFieldOffset, field.size(), field);
    // Byte for byte: nothing else came between the blocks.
    EXPECT_EQ(std::string(up.image.begin(), up.image.end()), image);
    EXPECT_EQ(velko_bt::g_fw_stat.load(), velko_bt::kFwCurrent);
    EXPECT_EQ(velko_bt::g_fw_size.load(), 1200);
    EXPECT_EQ(velko_bt::g_fw_completed.load(), 1200);
    // The adapter started out as 1.4, so this text can only come from reading the version again
    // after the restart.
    EXPECT_STREQ(m_link->m_szFirmwareVersion, "1.500000");
    const std::vector<std::string> info = log.Texts("RP1210_TEST");
    EXPECT_NE(std::find(info.begin(), info.end(),
                        "Updating firmware during connect due to VerifyOnConnect-BinLoad flag being set..."),
              info.end());
    EXPECT_NE(std::find(info.begin(), info.end(), "Reflash verified: firmware = v1.500000"), info.end());
    EXPECT_TRUE(m_link->Online());
}

// Whatever step fails, Open reports an error and the state ends as failed. The completed count
// keeps what the adapter had accepted by then.
TEST_F(BtFirmwareTest, AFailedUploadFailsTheFirstConnect)
{
    using Fail = velko_sim::BtUploadPlan::Fail;
    struct Case {
        Fail fail;
        // Counted from 0, so a refusal at block 1 leaves 500 bytes completed and silence at block
        // 2 leaves 1000.
        size_t block;
        int32_t completed;
        const char* logged;  // the reason in the log; null for none
    };
    const Case cases[] = {
        {Fail::kHeaderRefused, 0, 0, nullptr},
        {Fail::kBlockRefused, 1, 500, "DEV_NAK"},
        {Fail::kHeaderSilent, 0, 0, "0 bytes read, must have timed out"},
        {Fail::kBlockSilent, 2, 1000, nullptr},
    };
    WriteImage("1.500000" + kNul);
    WriteBinLoad("TRUE", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fail));
        // Created inside the loop so that a case sees its own log lines only. The exact comparison
        // below depends on it, as it allows one failure line per case.
        LogCaptureScope log;
        velko_bt::gConnections.Clear();
        velko_sim::BtUploadPlan plan;
        plan.fail = c.fail;
        plan.failBlock = c.block;
        PrepareSim("1.5");  // Auto uploads even an adapter that is current
        m_sim->ExpectBtUpload(plan);
        EXPECT_EQ(OpenLink(), velko_rp1210::kErrOpeningPort);
        EXPECT_EQ(m_sim->BtUpload().mode, 3);
        EXPECT_EQ(velko_bt::g_fw_stat.load(), velko_bt::kFwFailed);
        EXPECT_EQ(velko_bt::g_fw_completed.load(), c.completed);
        const std::vector<std::string> info = log.Texts("RP1210_TEST");
        if (c.logged != nullptr) {
            EXPECT_NE(std::find(info.begin(), info.end(), c.logged), info.end()) << testing::PrintToString(info);
        }
        EXPECT_EQ(log.Texts("debug_test"), std::vector<std::string>{"Firmware upgrade failed"});
        m_link->Close();
        m_link.reset();
        m_sim->Stop();
    }
}

// The adapter takes every block but still reports 1.4 after its restart. The state therefore stays
// at uploaded and does not become failed, and only the version check makes Open return an error.
TEST_F(BtFirmwareTest, AnAdapterStillOnItsOldVersionAfterTheUploadFailsVerification)
{
    LogCaptureScope log;
    WriteImage("1.500000" + kNul);
    WriteBinLoad("", "TRUE");
    velko_sim::BtUploadPlan plan;
    plan.fail = velko_sim::BtUploadPlan::Fail::kKeepOldVersion;
    PrepareSim("1.4");
    m_sim->ExpectBtUpload(plan);
    EXPECT_EQ(OpenLink(), velko_rp1210::kErrOpeningPort);
    EXPECT_TRUE(m_sim->BtUpload().complete);
    EXPECT_EQ(velko_bt::g_fw_stat.load(), velko_bt::kFwUploaded);
    const std::vector<std::string> info = log.Texts("RP1210_TEST");
    EXPECT_NE(std::find(info.begin(), info.end(), "Reflash verification failed"), info.end());
}

TEST_F(BtFirmwareTest, AnExplicitUpdateOwnsTheStreamAndIsVerifiedOnceTheLinkReconnects)
{
    // Also with the auto-offline flag cleared by a client: the update itself
    // closed the connection, so the link reconnects.
    for (const bool autoOffline : {true, false}) {
        SCOPED_TRACE(autoOffline ? "auto-offline set" : "auto-offline cleared");
        velko_bt::gConnections.Clear();
        LogCaptureScope log;
        WriteImage("1.500000" + kNul);
        WriteBinLoad("", "");
        ASSERT_EQ(Connect("1.5"), 0);
        ASSERT_EQ(velko_bt::g_fw_stat.load(), velko_bt::kFwCurrent);
        ASSERT_TRUE(m_sim->WaitForActive(215, 2000));
        const uint8_t offline = autoOffline ? 1 : 0;
        ASSERT_EQ(m_link->Cmd2(4, velko_rp1210::RP1210_CAN, &offline, 1, nullptr, 0), 0);

        ASSERT_EQ(m_link->SlotTable().Count(), 1u);
        const uint8_t adapterProtocol = m_link->SlotTable().At(0);
        const std::string field = "1.600000" + kNul + "A";
        WriteImage(field);
        m_sim->ExpectBtUpload(velko_sim::BtUploadPlan{});
        const size_t before = m_sim->MessageCount();
        // A client keeps sending messages and raw commands (0x11, which the
        // adapter does not answer) while the update runs: none of it may land
        // between the blocks.
        std::atomic<bool> updating{true};
        std::thread sender([&] {
            Frame f(velko_rp1210::kMaxFrameSize, 0);
            const uint8_t head[] = {1, velko_rp1210::RP1210_CAN, 0, 7, 7, 4, 9, 0x07, 0xFF, 0x11, 0x22};
            std::copy(std::begin(head), std::end(head), f.begin());
            const uint8_t clearFilters[] = {0x11};
            while (updating.load()) {
                m_link->PutFrame(reinterpret_cast<velko_rp1210::FrameHdr*>(f.data()), 200);
                m_link->Cmd2(255, velko_rp1210::RP1210_CAN, clearFilters, sizeof(clearFilters), nullptr, 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        const int result = m_link->FirmwareUpdate();
        updating.store(false);
        sender.join();
        ASSERT_EQ(result, 1);

        const velko_sim::BtUploadRecord up = m_sim->BtUpload();
        ASSERT_TRUE(up.complete);
        EXPECT_EQ(up.mode, 4);
        std::string image(1200, '\x5A');
        image.replace(velko_bt::kImageFieldOffset, field.size(), field);
        EXPECT_EQ(std::string(up.image.begin(), up.image.end()), image);
        // The adapter's connection was released before the upload began.
        size_t released = 0;
        ASSERT_TRUE(m_sim->WaitForMessage(
                             [&](const velko_sim::DriverMessage& m) {
                                 return m.bytes == velko_sim::Bytes{0x02, 0x00, 0x03, 0x00, 0x04, 0x00, adapterProtocol};
                             },
                             0, before, &released)
                        .has_value());
        EXPECT_LT(released, up.messagesBefore);
        const std::vector<std::string> info = log.Texts("RP1210_TEST");
        EXPECT_NE(std::find(info.begin(), info.end(), "Firmware update complete returned success"), info.end());

        // The receive thread meets silence, reconnects and checks the new version.
        EXPECT_TRUE(WaitUntil([] { return velko_bt::g_fw_stat.load() == velko_bt::kFwCurrent; }, 20000))
            << "firmware status " << velko_bt::g_fw_stat.load();
        EXPECT_STREQ(m_link->m_szFirmwareVersion, "1.600000");
        CloseLink();
    }
}

// Returning 0 means that nothing was begun. A refused update must leave the open link online and
// the earlier verdict in place.
TEST_F(BtFirmwareTest, AnExplicitUpdateWithoutAConnectionOrAnImageDoesNothing)
{
    WriteImage("1.500000" + kNul);
    ASSERT_EQ(Connect("1.5"), 0);
    std::remove((m_dir + "osr.bin").c_str());
    EXPECT_EQ(m_link->FirmwareUpdate(), 0);
    WriteImage(std::string(20, '1'));  // no NUL in the version field
    EXPECT_EQ(m_link->FirmwareUpdate(), 0);
    // Has to come before the second device is created below, since creating one sets the global
    // state back to undecided.
    EXPECT_EQ(velko_bt::g_fw_stat.load(), velko_bt::kFwCurrent);
    EXPECT_TRUE(m_link->Online());
    std::unique_ptr<CBTDev> closed(static_cast<CBTDev*>(velko_BtDev_CreateDevice(2, L"215", nullptr)));
    // This device was never opened, so it has no connection to send an image over.
    EXPECT_EQ(closed->FirmwareUpdate(), 0);
}

// The image an explicit update sends is that of the adapter the link itself
// identified, whatever adapter of another family the process identified
// before; an adapter of a family without firmware update gets none.
TEST_F(BtFirmwareTest, AnExplicitUpdateSendsOnlyTheImageOfItsOwnAdaptersFamily)
{
    struct Case {
        int before;  // the family of the adapter identified before, with its image
        int family;
        std::string identity;
        bool uploads;
        const char* what;
    };
    const Case cases[] = {
        {4, 1, "", false, "a family 1 adapter after a family 4 one"},
        {6, 4, "(VehicleAdapter RODuvo \\SIM00001 adapter-sim)", true,
         "a family 4 adapter without its version after a family 6 one"},
    };
    const std::string osr = WriteImage("1.500000" + kNul, 1200, "osr.bin", '\x4F');
    WriteImage("1.500000" + kNul, 1200, "osr16.bin", '\x36');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        velko_bt::gConnections.Clear();
        PrepareSim("1.5", c.before);
        ASSERT_EQ(OpenLink(), 0);
        ASSERT_EQ(velko_bt::g_fw_stat.load(), velko_bt::kFwCurrent);
        CloseLink();

        velko_bt::gConnections.Clear();
        PrepareSim("1.5", c.family, c.identity);
        ASSERT_EQ(OpenLink(), 0);
        ASSERT_TRUE(m_sim->WaitForActive(215, 2000));
        m_sim->ExpectBtUpload(velko_sim::BtUploadPlan{});
        EXPECT_EQ(m_link->FirmwareUpdate(), c.uploads ? 1 : 0);
        const velko_sim::BtUploadRecord up = m_sim->BtUpload();
        if (c.uploads) {
            EXPECT_TRUE(up.complete);
            EXPECT_EQ(std::string(up.image.begin(), up.image.end()), osr);
        } else {
            EXPECT_FALSE(up.headerSeen);
            EXPECT_TRUE(up.image.empty());
            EXPECT_TRUE(m_link->Online());
        }
        CloseLink();
    }
}

// After an explicit update the adapter restarts. Until the link has it back
// (identified, ready, its connections asked for again) the device's frames
// are refused at once, and none reaches the adapter ahead of the connect
// message on its new connection.
TEST_F(BtFirmwareTest, AfterAnExplicitUpdateFramesAreRefusedUntilTheAdapterIsBack)
{
    WriteImage("1.500000" + kNul);
    WriteBinLoad("", "");
    ASSERT_EQ(Connect("1.5"), 0);
    ASSERT_TRUE(m_sim->WaitForActive(215, 2000));
    WriteImage("1.600000" + kNul);
    m_sim->ExpectBtUpload(velko_sim::BtUploadPlan{});
    std::future<int> update = std::async(std::launch::async, [&] { return m_link->FirmwareUpdate(); });
    // The adapter takes the image and restarts (the link waits 5 s for it)
    // and does not come back for now.
    ASSERT_TRUE(m_sim->WaitForBtUploadComplete(30000));
    m_sim->SetAcceptConnections(false);
    ASSERT_EQ(update.get(), 1);

    // Twelve frames while the adapter is away: each refused, none kept and
    // none waiting. (A frame that waited for room would wait until the
    // adapter is back, which the test holds off: 10 s tells the two apart.)
    std::promise<std::vector<short>> done;
    std::future<std::vector<short>> results = done.get_future();
    std::thread poster([&] {
        std::vector<short> r;
        for (uint8_t i = 0; i < 12; ++i) {
            r.push_back(Put(*m_link, TxFrame(velko_rp1210::RP1210_CAN, 7, 4, i, {0x98, 0x00, 0x00, i, i})));
        }
        done.set_value(r);
    });
    if (results.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "PutFrame waits while the adapter is away";
        m_link->Close();  // lets it return
        poster.join();
        return;
    }
    poster.join();
    EXPECT_EQ(results.get(), std::vector<short>(12, -velko_rp1210::ERR_HARDWARE_NOT_RESPONDING));
    EXPECT_EQ(m_link->Cmd2(255, velko_rp1210::RP1210_CAN, "\x06", 1, nullptr, 0),
              velko_rp1210::ERR_HARDWARE_NOT_RESPONDING);

    // The adapter is back: the link reconnects and checks the new version.
    const size_t connections = m_sim->ConnectionCount();
    m_sim->SetAcceptConnections(true);
    ASSERT_TRUE(m_sim->WaitForConnection(20000, connections + 1));
    ASSERT_TRUE(WaitUntil([&] { return m_link->Online(); }, 20000));
    EXPECT_EQ(velko_bt::g_fw_stat.load(), velko_bt::kFwCurrent);
    EXPECT_EQ(Put(*m_link, TxFrame(velko_rp1210::RP1210_CAN, 7, 4, 0x40, {0x98, 0x00, 0x00, 0x40, 0x40})), 0);
    ASSERT_TRUE(m_sim->WaitForBusFrame(1, [](const velko_sim::BusRecord& r) { return r.frame.id == 0x18000040; }, 3000)
                    .has_value());
    const auto first = m_sim->WaitForMessage(
        [&](const velko_sim::DriverMessage& m) {
            return m.connection == connections + 1 && m.kind == velko_sim::DriverMessage::Kind::kMessage;
        },
        0);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->bytes, (velko_sim::Bytes{0x02, 0x00, 0x03, 0x00, 0x02, 0x00, 215}));
}
