// A Bluetooth adapter of family 4 through the built library libosrr32.so,
// loaded as a Java host loads it: the VM handed over by its JNI_OnLoad, the
// adapter address and data directory set through the exports, then a CAN
// client connects, reads the bus, sends, lists paired adapters and leaves.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "adapter_sim.h"
#include "java_vm.h"
#include "rp1210/ioctl_records.h"
#include "support/family_library.h"
#include "support/loopback_address.h"

using namespace velko_test;
using velko_sim::BusRecord;
using velko_sim::CanFrame;

namespace {

const char kAdapterAddress[] = "00:11:22:AA:BB:CC";
using OnLoadFn = jint (*)(JavaVM*, void*);
using SetAddressFn = int (*)(const char*);

class BtLibrary : public JvmFixture {
protected:
    void SetUp() override
    {
        JvmFixture::SetUp();
        char pattern[] = "/tmp/velko_bt_XXXXXX";
        m_dir = mkdtemp(pattern);
        Write("osrr32_internal.ini",
              "[VendorInformation]\nProtocols=1,2\n\n"
              "[ProtocolInformation1]\nProtocolString=J1939\nDevices=1\n\n"
              "[ProtocolInformation2]\nProtocolString=CAN\nDevices=1\n\n"
              "[DeviceInformation1]\nDeviceDescription=Bluetooth adapter, CAN channel 1\nDeviceParams=BT,215\n");
        Write("osrmap.ini", "[CAN.2.1]\nDeviceID=1\n\n[J1939.2.1]\nDeviceID=1\n");
        velko_sim::AdapterSimOptions options;
        options.address = UniqueLoopbackAddress();
        options.family = 4;
        options.bluetooth = true;
        options.condensed = true;
        sim = std::make_unique<velko_sim::AdapterSim>(options);
        std::string error;
        ASSERT_TRUE(sim->Start(&error)) << error;
        rig::Route(kAdapterAddress, 5, options.address, options.port);

        lib = std::make_unique<FamilyLibrary>("osrr32");
        ASSERT_EQ(lib->Get<OnLoadFn>("JNI_OnLoad")(TestJavaVM(), nullptr), 0x10004);
        ASSERT_EQ(lib->Get<SetAddressFn>("VelkoSetBluetoothAddress")(kAdapterAddress), 1);
        lib->Get<SetPathFn>("VelkoSetDataPath")(m_dir.c_str());
        connect = lib->Get<ClientConnectFn>("RP1210_ClientConnect");
        disconnect = lib->Get<ClientDisconnectFn>("RP1210_ClientDisconnect");
        send = lib->Get<SendMessageFn>("RP1210_SendMessage");
        read = lib->Get<ReadMessageFn>("RP1210_ReadMessage");
        command = lib->Get<SendCommandFn>("RP1210_SendCommand");
        ioctl = lib->Get<IoctlFn>("RP1210_Ioctl");
        detailedVersion = lib->Get<ReadDetailedVersionFn>("RP1210_ReadDetailedVersion");
    }
    void TearDown() override
    {
        sim.reset();
        const std::string rm = "rm -rf '" + m_dir + "'";
        if (system(rm.c_str()) != 0) {
            // Leaves the directory behind.
        }
        JvmFixture::TearDown();
    }
    void Write(const std::string& name, const std::string& text)
    {
        std::ofstream out(m_dir + "/" + name, std::ios::binary | std::ios::trunc);
        out << text;
    }
    short ReadWithin(short client, std::vector<uint8_t>& record, int timeoutMs)
    {
        record.assign(512, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        short length = 0;
        while ((length = read(client, reinterpret_cast<char*>(record.data()), 512, 0)) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        record.resize(length > 0 ? static_cast<size_t>(length) : 0);
        return length;
    }

    std::string m_dir;
    std::unique_ptr<velko_sim::AdapterSim> sim;
    std::unique_ptr<FamilyLibrary> lib;
    ClientConnectFn connect = nullptr;
    ClientDisconnectFn disconnect = nullptr;
    SendMessageFn send = nullptr;
    ReadMessageFn read = nullptr;
    SendCommandFn command = nullptr;
    IoctlFn ioctl = nullptr;
    ReadDetailedVersionFn detailedVersion = nullptr;
};

}  // namespace

TEST_F(BtLibrary, CanClientOverABluetoothAdapter)
{
    char protocol[] = "CAN";
    const short client = connect(nullptr, 2, protocol, 0, 0, 0);
    ASSERT_GE(client, 0) << client;
    ASSERT_TRUE(sim->WaitForActive(215, 1000));
    std::ifstream debugFile(m_dir + "/bt_debug.dat");
    EXPECT_TRUE(debugFile.good());
    char api[20] = {}, dll[20] = {}, firmware[20] = {};
    EXPECT_EQ(detailedVersion(client, api, dll, firmware), 0);
    EXPECT_STREQ(firmware, "0.017000");
    ASSERT_EQ(command(3, client, nullptr, 0), 0);  // let every message through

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
