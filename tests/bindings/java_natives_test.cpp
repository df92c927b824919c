// The Java host class in a real Java VM: each case runs the Java test program
// (tests/bindings/java/) in a VM of its own, with -Xcheck:jni, against one
// family library, and fails on a failed check, on any JNI warning or error,
// or on a VM that does not end by itself.
//
//   offline  every library, its own family's natives: the set-up natives,
//            the argument checks, and what the family answers with no
//            adapter and no INI file;
//   traffic  the WiFi families' natives over TCP to the simulated adapter,
//            family 3's (which has no library of its own) in libtvxr32, with
//            a firmware version text longer than a detailed version;
//   bluetooth  the Bluetooth families' natives to the simulated adapter
//            through the stand-in Bluetooth classes, the adapter named by
//            setBluetoothAddress.
// The libraries are loaded from VELKO_TEST_LIBRARY_DIR.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "api_session.h"
#include "java_vm.h"

namespace {

using namespace velko_test;

struct Case {
    const char* library;
    const char* prefix;
    int family;
    const char* scenario;
    // traffic: the simulated adapter's firmware version (its default when
    // null) and the first 17 bytes of the text the driver makes of it.
    const char* firmware = nullptr;
    const char* firmwareText = nullptr;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.library << " " << c.prefix << " " << c.scenario; }

const Case kCases[] = {
    {"pxdr32", "px2", 1, "offline"},   {"kov7r32", "kv7", 2, "offline"}, {"osrr32", "osr", 4, "offline"},
    {"tvxr32", "tvx", 5, "offline"},   {"osr16r32", "osr16", 6, "offline"},
    {"pxdr32", "px2", 1, "traffic", nullptr, "0.017000"},
    {"kov7r32", "kv7", 2, "traffic", nullptr, "0.017000"},
    // A firmware text of 22 characters, longer than a detailed version's 17.
    {"tvxr32", "fq3", 3, "traffic", "123456789012345.5", "123456789012345.5"},
    {"osrr32", "osr", 4, "bluetooth", nullptr, "0.017000"},
    {"tvxr32", "tvx", 5, "bluetooth", nullptr, "0.017000"},
    {"osr16r32", "osr16", 6, "bluetooth", nullptr, "0.017000"},
};

// The simulated Bluetooth adapter's address.
constexpr const char* kBluetoothAddress = "00:11:22:AA:BB:CC";

class JavaNatives : public ::testing::TestWithParam<Case> {};

TEST_P(JavaNatives, RunCleanInAJavaVm)
{
    const Case& c = GetParam();
    std::unique_ptr<SimulatedHost> host;
    std::unique_ptr<TempDir> bare;
    std::string dataDir;
    const std::string scenario = c.scenario;
    if (scenario != "offline") {
        velko_sim::AdapterSimOptions options;
        if (c.firmware != nullptr) options.firmwareVersion = c.firmware;
        options.bluetooth = scenario == "bluetooth";
        options.condensed = options.bluetooth;
        host = std::make_unique<SimulatedHost>(c.family, options);
        ASSERT_TRUE(host->started);
        dataDir = host->DataDir();
    } else {
        bare = std::make_unique<TempDir>();
        dataDir = bare->path();
    }

    std::string args = scenario + " " + c.prefix + " " + std::to_string(c.family) + " '" + dataDir + "'";
    if (scenario == "traffic") args += " " + host->address + " " + c.firmwareText;
    if (scenario == "bluetooth") {
        args += std::string(" ") + kBluetoothAddress + " " + host->address + " " + std::to_string(host->port) + " " +
                c.firmwareText;
    }
    const JavaRun run = RunJavaScenario(c.library, args);
    EXPECT_EQ(run.status, 0) << run.Both();
    EXPECT_TRUE(run.OutHas("all checks passed")) << run.Both();
    EXPECT_FALSE(run.JniComplained()) << run.Both();
    // The natives' traces.
    if (host) {
        EXPECT_TRUE(run.ErrHas("I/RP1210_TEST: prot_string = \"CAN\"")) << run.Both();
        if (scenario == "bluetooth") {
            EXPECT_TRUE(run.ErrHas(std::string("I/RP1210_TEST: bt address = \"") + kBluetoothAddress + "\""))
                << run.Both();
            EXPECT_TRUE(run.ErrHas("I/RP1210_TEST: g_bt_object = 0x")) << run.Both();
        }
    } else {
        EXPECT_TRUE(run.ErrHas("I/RP1210_TEST: bt address = \"01:02:03:0A:0B:0C\"")) << run.Both();
        EXPECT_TRUE(run.ErrHas("I/RP1210_TEST: g_bt_object = 0x")) << run.Both();
        EXPECT_TRUE(run.ErrHas("I/RP1210_TEST: g_bt_object = (nil)")) << run.Both();
        EXPECT_TRUE(run.ErrHas("I/RP1210_TEST: \n---Test rp1210 client connect to J1708")) << run.Both();
        EXPECT_TRUE(run.ErrHas("I/RP1210_TEST: prot_string = \"J1939\"")) << run.Both();
    }
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info)
{
    return std::string(info.param.library) + "_" + info.param.prefix + "_" + info.param.scenario;
}

INSTANTIATE_TEST_SUITE_P(Families, JavaNatives, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
