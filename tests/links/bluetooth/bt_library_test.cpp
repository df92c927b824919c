// A Bluetooth adapter of family 4 through the built library libosrr32.so,
// loaded as a Java host loads it: the VM handed over by its JNI_OnLoad, the
// adapter address and data directory set through the exports, then a CAN
// client connects, reads the bus, sends, lists paired adapters and leaves;
// and the adapter's firmware updated through the client ioctl, with its
// progress read through the status ioctl, as a host asks for it, and the
// client leaving while its update runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "adapter_sim.h"
#include "bindings/api_session.h"
#include "java_vm.h"
#include "rp1210/ioctl_records.h"
#include "rp1210/result_codes.h"
#include "support/family_library.h"
#include "support/loopback_address.h"

using namespace velko_test;
using velko_sim::BusRecord;
using velko_sim::Bytes;
using velko_sim::CanFrame;

namespace {

const char kAdapterAddress[] = "00:11:22:AA:BB:CC";
using OnLoadFn = jint (*)(JavaVM*, void*);
using SetAddressFn = int (*)(const char*);

class BtLibrary : public JvmFixture, protected Rp1210Exports {
protected:
    void SetUp() override
    {
        JvmFixture::SetUp();
        velko_sim::AdapterSimOptions options;
        options.bluetooth = true;
        options.condensed = true;
        m_host = std::make_unique<SimulatedHost>(4, options);
        ASSERT_TRUE(m_host->started);
        sim = m_host->sim.get();
        m_dir = m_host->DataDir();
        // The host's INI files narrowed to J1939 and CAN on device 1.
        Write("osrr32_internal.ini",
              "[VendorInformation]\nProtocols=1,2\n\n"
              "[ProtocolInformation1]\nProtocolString=J1939\nDevices=1\n\n"
              "[ProtocolInformation2]\nProtocolString=CAN\nDevices=1\n\n"
              "[DeviceInformation1]\nDeviceDescription=Bluetooth adapter, CAN channel 1\nDeviceParams=BT,215\n");
        Write("osrmap.ini", "[CAN.2.1]\nDeviceID=1\n\n[J1939.2.1]\nDeviceID=1\n");
        rig::Route(kAdapterAddress, 5, m_host->address, m_host->port);

        lib = std::make_unique<FamilyLibrary>("osrr32");
        ASSERT_EQ(lib->Get<OnLoadFn>("JNI_OnLoad")(TestJavaVM(), nullptr), 0x10004);
        ASSERT_EQ(lib->Get<SetAddressFn>("VelkoSetBluetoothAddress")(kAdapterAddress), 1);
        lib->Get<SetPathFn>("VelkoSetDataPath")(m_dir.c_str());
        LookUp(*lib);
    }
    void TearDown() override
    {
        sim = nullptr;
        m_host.reset();
        JvmFixture::TearDown();
    }
    void Write(const std::string& name, const std::string& text) { m_host->WriteFile(name, text); }
    // A CAN client that takes every message.
    short ConnectCan()
    {
        const short client = Connect("CAN");
        if (client >= 0) {
            EXPECT_TRUE(sim->WaitForActive(215, 1000));
            EXPECT_EQ(PassAll(client), 0);
        }
        return client;
    }
    short ConnectJ1939() { return Connect("J1939"); }
    // The adapter's image in the firmware directory: 1200 bytes whose
    // version field holds field.
    std::string WriteImage(const std::string& field)
    {
        std::string image(1200, '\x5A');
        image.replace(80, field.size(), field);
        Write("osr.bin", image);
        return image;
    }
    velko_rp1210::Rp1210FirmwareStatus FirmwareStatus()
    {
        velko_rp1210::Rp1210FirmwareStatus status{};
        EXPECT_EQ(ioctl(0, velko_rp1210::kIoctlFirmwareStatus, nullptr, &status), 0);
        return status;
    }
    // True once the link carries a bus frame to the client again (after
    // the adapter's restart it reconnects on its own).
    bool CarriesTheBus(short client, int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::vector<uint8_t> record;
        while (std::chrono::steady_clock::now() < deadline) {
            sim->InjectBusFrame(1, CanFrame::Make(0x18FEEE00, true, {9, 8, 7}));
            if (ReadWithin(client, record, 500) > 0) return true;
        }
        return false;
    }

    std::unique_ptr<SimulatedHost> m_host;
    std::string m_dir;
    velko_sim::AdapterSim* sim = nullptr;
    std::unique_ptr<FamilyLibrary> lib;
};

}  // namespace

TEST_F(BtLibrary, CanClientOverABluetoothAdapter)
{
    const short client = ConnectCan();
    ASSERT_GE(client, 0) << client;
    std::ifstream debugFile(m_dir + "/bt_debug.dat");
    EXPECT_TRUE(debugFile.good());
    char api[20] = {}, dll[20] = {}, firmware[20] = {};
    EXPECT_EQ(detailedVersion(client, api, dll, firmware), 0);
    EXPECT_STREQ(firmware, "0.017000");

    // A bus frame, sent condensed by the adapter, reaches the client.
    sim->InjectBusFrame(1, CanFrame::Make(0x18FEEE00, true, {9, 8, 7}));
    std::vector<uint8_t> record;
    ASSERT_EQ(ReadWithin(client, record, 3000), 4 + 5 + 3);
    EXPECT_EQ(std::vector<uint8_t>(record.begin() + 4, record.end()),
              (std::vector<uint8_t>{1, 0x18, 0xFE, 0xEE, 0x00, 9, 8, 7}));
    EXPECT_GT(sim->CondensedSent(), 0u);

    // A frame the client sends goes on the bus.
    std::vector<uint8_t> own = {1, 0x18, 0xFE, 0xCA, 0x11, 0x42};
    EXPECT_EQ(send(client, reinterpret_cast<char*>(own.data()), static_cast<short>(own.size()), 0, 0), 0);
    EXPECT_TRUE(sim->WaitForBusFrame(1, [](const BusRecord& r) { return r.frame.id == 0x18FECA11; }, 3000));

    // Paired adapters of the family through the discovery ioctl.
    rig::AddBonded("KOVMini-42", "00:11:22:AA:BB:CC");
    rig::AddBonded("TV-7", "00:11:22:AA:BB:CD");
    velko_rp1210::Rp1210Discovery request{1, 4};
    std::vector<uint8_t> out(4 + 256 * 4, 0);
    EXPECT_EQ(ioctl(client, velko_rp1210::kIoctlDiscovery, &request, out.data()), 0);
    EXPECT_EQ(out[0], 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(out.data() + 4), "KOVMini-42,0,00:11:22:AA:BB:CC");

    // The last client's disconnect frees the adapter connection.
    EXPECT_EQ(disconnect(client), 0);
    EXPECT_TRUE(sim->WaitForExactMessage({0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0xFF}, 3000).has_value());
}

const std::string kNul(1, '\0');

TEST_F(BtLibrary, FirmwareUpdateThroughTheClientIoctl)
{
    WriteImage("0.017000" + kNul);  // the adapter's own version
    const short client = ConnectCan();
    ASSERT_GE(client, 0) << client;
    EXPECT_EQ(FirmwareStatus().nStatus, 3u);

    const std::string image = WriteImage("0.018000" + kNul + "A");
    velko_sim::BtUploadPlan plan;
    plan.holdBlock = 1;
    sim->ExpectBtUpload(plan);
    // The client keeps sending while its update runs: none of it may reach
    // the adapter between the image's blocks.
    std::atomic<bool> updating{true};
    std::thread sender([&] {
        std::vector<uint8_t> own = {1, 0x18, 0xFE, 0xCA, 0x11, 0x42};
        while (updating.load()) {
            send(client, reinterpret_cast<char*>(own.data()), static_cast<short>(own.size()), 0, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    short result = -1;
    std::thread updater([&] { result = ioctl(client, velko_rp1210::kIoctlFirmwareUpdate, nullptr, nullptr); });

    // Mid-upload: the first block acknowledged, the second one's answer held.
    const bool held = sim->WaitForBtUploadHeld(10000);
    EXPECT_TRUE(held);
    if (held) {
        const velko_rp1210::Rp1210FirmwareStatus during = FirmwareStatus();
        EXPECT_EQ(during.nStatus, 1u);
        EXPECT_EQ(during.nImageSize, 1200u);
        EXPECT_EQ(during.nSent, 500u);
        EXPECT_EQ(ConnectJ1939(), velko_rp1210::kErrMultipleConnections);
    }
    sim->ReleaseBtUpload();
    updater.join();
    updating.store(false);
    sender.join();
    EXPECT_EQ(result, 0);

    const velko_sim::BtUploadRecord up = sim->BtUpload();
    EXPECT_TRUE(up.complete);
    EXPECT_EQ(up.mode, 4);
    EXPECT_EQ(up.blockSizes, (std::vector<size_t>{500, 500, 200}));
    EXPECT_EQ(std::string(up.image.begin(), up.image.end()), image);
    // The adapter restarts; the link reconnects and finds the new version.
    velko_rp1210::Rp1210FirmwareStatus after = FirmwareStatus();
    for (int i = 0; i < 200 && after.nStatus != 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        after = FirmwareStatus();
    }
    EXPECT_EQ(after.nStatus, 3u);
    EXPECT_EQ(after.nImageSize, 1200u);
    EXPECT_EQ(after.nSent, 1200u);
    char api[20] = {}, dll[20] = {}, firmware[20] = {};
    EXPECT_EQ(detailedVersion(client, api, dll, firmware), 0);
    EXPECT_STREQ(firmware, "0.018000");

    // Once the update is over, clients connect again.
    ASSERT_TRUE(CarriesTheBus(client, 10000));
    const short second = ConnectJ1939();
    EXPECT_GE(second, 0) << second;
    if (second >= 0) {
        EXPECT_EQ(disconnect(second), 0);
    }
    EXPECT_EQ(disconnect(client), 0);
}

TEST_F(BtLibrary, FailedFirmwareUpdatesGive259)
{
    WriteImage("0.017000" + kNul);
    const short client = ConnectCan();
    ASSERT_GE(client, 0) << client;

    // No image, or one with no end to its version text: nothing to upload.
    sim->ExpectBtUpload(velko_sim::BtUploadPlan{});
    std::remove((m_dir + "/osr.bin").c_str());
    EXPECT_EQ(ioctl(client, velko_rp1210::kIoctlFirmwareUpdate, nullptr, nullptr), velko_rp1210::kErrFirmwareUpdate);
    WriteImage(std::string(20, '1'));
    EXPECT_EQ(ioctl(client, velko_rp1210::kIoctlFirmwareUpdate, nullptr, nullptr), velko_rp1210::kErrFirmwareUpdate);
    EXPECT_FALSE(sim->BtUpload().headerSeen);
    EXPECT_EQ(FirmwareStatus().nStatus, 3u);

    // The adapter refuses the second block.
    WriteImage("0.018000" + kNul);
    velko_sim::BtUploadPlan plan;
    plan.fail = velko_sim::BtUploadPlan::Fail::kBlockRefused;
    plan.failBlock = 1;
    sim->ExpectBtUpload(plan);
    EXPECT_EQ(ioctl(client, velko_rp1210::kIoctlFirmwareUpdate, nullptr, nullptr), velko_rp1210::kErrFirmwareUpdate);
    const velko_rp1210::Rp1210FirmwareStatus status = FirmwareStatus();
    EXPECT_EQ(status.nStatus, 7u);
    EXPECT_EQ(status.nImageSize, 1200u);
    EXPECT_EQ(status.nSent, 500u);
    EXPECT_FALSE(sim->BtUpload().complete);

    // The link comes back to the adapter, which kept its version, and
    // clients connect again.
    ASSERT_TRUE(CarriesTheBus(client, 10000));
    char api[20] = {}, dll[20] = {}, firmware[20] = {};
    EXPECT_EQ(detailedVersion(client, api, dll, firmware), 0);
    EXPECT_STREQ(firmware, "0.017000");
    const short second = ConnectJ1939();
    EXPECT_GE(second, 0) << second;
    EXPECT_EQ(FirmwareStatus().nStatus, 7u);
}

// The receive thread is held up inside a read and so cannot stop reading:
// after 5 s the update gives up and nothing is uploaded.
TEST_F(BtLibrary, AFirmwareUpdateNeedsTheReceiveThreadPaused)
{
    WriteImage("0.017000" + kNul);
    const short client = ConnectCan();
    ASSERT_GE(client, 0) << client;
    WriteImage("0.018000" + kNul);
    sim->ExpectBtUpload(velko_sim::BtUploadPlan{});
    rig::SetReadsStalled(true);
    for (int i = 0; i < 300 && rig::StalledReaders() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(rig::StalledReaders(), 1);
    const size_t before = sim->MessageCount();
    std::future<short> result = std::async(std::launch::async, [&] {
        return ioctl(client, velko_rp1210::kIoctlFirmwareUpdate, nullptr, nullptr);
    });
    // Should the update not give up, its own reads would wait too.
    result.wait_for(std::chrono::seconds(8));
    rig::SetReadsStalled(false);
    EXPECT_EQ(result.get(), velko_rp1210::kErrFirmwareUpdate);
    const velko_sim::BtUploadRecord up = sim->BtUpload();
    EXPECT_FALSE(up.headerSeen);
    EXPECT_TRUE(up.image.empty());
    const velko_rp1210::Rp1210FirmwareStatus status = FirmwareStatus();
    EXPECT_EQ(status.nStatus, 3u);
    EXPECT_EQ(status.nImageSize, 0u);
    // The adapter's connection was released for the update and taken up
    // again after it.
    size_t released = 0;
    const Bytes disconnectHead = {0x02, 0x00, 0x03, 0x00, 0x04, 0x00};
    ASSERT_TRUE(sim->WaitForMessage(
                       [&](const velko_sim::DriverMessage& m) {
                           return m.bytes.size() == 7 && std::equal(disconnectHead.begin(), disconnectHead.end(),
                                                                    m.bytes.begin());
                       },
                       1000, before, &released)
                    .has_value());
    EXPECT_TRUE(sim->WaitForExactMessage({0x02, 0x00, 0x03, 0x00, 0x02, 0x00, 215}, 1000, released + 1).has_value());
    // The update is over: connects are not refused.
    EXPECT_NE(ConnectJ1939(), velko_rp1210::kErrMultipleConnections);
}

// The client leaves while its own update runs: the update ends whole, and
// the client (with its device and link) goes only after it.
TEST_F(BtLibrary, AClientLeavingDuringItsUpdateGoesOnceTheUpdateEnds)
{
    WriteImage("0.017000" + kNul);
    const short client = ConnectCan();
    ASSERT_GE(client, 0) << client;
    const std::string image = WriteImage("0.018000" + kNul + "A");
    velko_sim::BtUploadPlan plan;
    plan.holdBlock = 1;
    sim->ExpectBtUpload(plan);
    std::atomic<bool> updated{false};
    short result = -1;
    std::thread updater([&] {
        result = ioctl(client, velko_rp1210::kIoctlFirmwareUpdate, nullptr, nullptr);
        updated.store(true);
    });
    ASSERT_TRUE(sim->WaitForBtUploadHeld(10000));
    short left = -1;
    bool updatedFirst = false;
    std::thread leaver([&] {
        left = disconnect(client);
        updatedFirst = updated.load();
    });
    // The disconnect is under way when the upload goes on.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sim->ReleaseBtUpload();
    updater.join();
    leaver.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(left, 0);
    EXPECT_TRUE(updatedFirst);
    const velko_sim::BtUploadRecord up = sim->BtUpload();
    EXPECT_TRUE(up.complete);
    EXPECT_EQ(std::string(up.image.begin(), up.image.end()), image);
}
