// The family exports as the driver's own code sees them: which exports store
// the family number, the connect and ioctl wrappers' once-per-process path
// set-up, and the path setters' refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bindings/family_exports.h"
#include "bindings/path_setup.h"
#include "rp1210/vci_type.h"
#include "core/ini_names.h"
#include "links/wifi/wifi_ip_settings.h"
#include "support/log_capture_scope.h"

namespace {

using velko_rp1210::VciType;

// Widens one char at a time, which gives the right text for ASCII only; the paths compared here
// are all ASCII.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Reads the directory back through a copy into a local buffer, so the returned string stays as it
// was when a later call changes the shared setting.
std::wstring IniDirectory()
{
    wchar_t out[velko_rp1210::kIniNameSize];
    velko_rp1210::CopyIniName(velko_rp1210::s_sz_ini_path, out, velko_rp1210::kIniNameSize);
    return out;
}

std::wstring DataDirectory()
{
    wchar_t out[4096];
    velko_rp1210::CopyDataDirectory(out, 4096);
    return out;
}

// Stays empty until a path set-up has run, so an empty result shows that a call did no set-up.
std::wstring PairKitDirectory()
{
    wchar_t out[velko_wifi::kPairKitPathSize];
    velko_wifi::CopyPairKitPath(out, velko_wifi::kPairKitPathSize);
    return out;
}

// An array rather than a pointer to a literal, so that it can be passed where a non-const char* is
// wanted.
char kProtocol[] = "J1939";

// Needs a process in which no storing export has run yet, since the number is process-wide. The
// version query and the INI path setter leave it at 0.
TEST(FamilyNumber, IsZeroUntilAFamilyExportRuns)
{
    char a, b, c, d;
    EXPECT_EQ(VciType(), 0);
    tvxr32_RP1210_ReadVersion(&a, &b, &c, &d);
    tvxr32_SetIniPath("/tmp/");
    EXPECT_EQ(VciType(), 0);
}

// Neighbouring calls use different families (5, 2, 3, 4, 1, 6, 5, 1), so each expectation holds
// only if the call just before it stored its own number. Keep neighbours different when adding an
// export.
TEST(FamilyNumber, EachForwardingExportStoresItsFamily)
{
    char text[80];
    int subError;
    tvxr32_RP1210_SendMessage(0, nullptr, 0, 0, 0);
    EXPECT_EQ(VciType(), 5);
    kov7r32_RP1210_ReadMessage(0, text, sizeof text, 0);
    EXPECT_EQ(VciType(), 2);
    frdr32_RP1210_GetErrorMsg(141, text);
    EXPECT_EQ(VciType(), 3);
    osrr32_RP1210_GetLastErrorMsg(141, &subError, text, 0);
    EXPECT_EQ(VciType(), 4);
    pxdr32_RP1210_ClientDisconnect(5);
    EXPECT_EQ(VciType(), 1);
    osr16r32_RP1210_GetHardwareStatus(0, text, 24, 0);
    EXPECT_EQ(VciType(), 6);
    tvxr32_RP1210_Ioctl_Proxy(0, 0x20006, nullptr, nullptr);
    EXPECT_EQ(VciType(), 5);
    pxdr32_RP1210_ReadSerialNumber(0, text);
    EXPECT_EQ(VciType(), 1);
}

TEST(FamilyNumber, SetIpAddressOnlyStoresTheFamily)
{
    osr16r32_RP1210_SetIPAddress(0, "10.0.0.1");
    EXPECT_EQ(VciType(), 6);
    EXPECT_EQ(PairKitDirectory(), L"");
}

// The number is shared by all threads and the last store wins, so either family may remain;
// anything else would be a torn or stray value.
TEST(FamilyNumber, ExportsOfTwoFamiliesOnTwoThreadsLeaveOneOfThem)
{
    std::thread five([] {
        char text[80];
        for (int i = 0; i < 2000; ++i) tvxr32_RP1210_GetErrorMsg(141, text);
    });
    std::thread two([] {
        char text[80];
        for (int i = 0; i < 2000; ++i) kov7r32_RP1210_GetErrorMsg(141, text);
    });
    five.join();
    two.join();
    EXPECT_TRUE(VciType() == 5 || VciType() == 2);
}

TEST(ConnectWrapper, RefusesDevicesOtherThanTwoAndThree)
{
    // 258 is 0x0102, whose low byte is 2: it is refused only if the whole short is compared.
    for (short device : {0, 1, 4, -1, 258}) {
        EXPECT_EQ(tvxr32_RP1210_ClientConnect(nullptr, device, kProtocol, 0, 0, 0), 134) << device;
    }
}

// The connect is refused for device 1, yet the set-up has already run, so no adapter is needed.
// Like the other set-up tests, this one needs a fresh process: the first path sticks, as the
// second half shows with another family's connect and ioctl.
TEST(ConnectWrapper, FirstConnectFixesEveryDirectoryFromTheDataPath)
{
    VelkoSetDataPath("/data/app/one");
    EXPECT_EQ(tvxr32_RP1210_ClientConnect(nullptr, 1, kProtocol, 0, 0, 0), 134);
    EXPECT_EQ(VciType(), 5);  // stored by the data-path set-up
    EXPECT_EQ(velko_rp1210::IniPathSetUp(), 1);
    EXPECT_EQ(velko_rp1210::DataPathSetUp(), 1);
    EXPECT_EQ(IniDirectory(), L"/data/app/one/");
    EXPECT_EQ(DataDirectory(), L"/data/app/one/");
    EXPECT_EQ(PairKitDirectory(), L"/data/app/one/");

    VelkoSetDataPath("/data/app/two");
    kov7r32_RP1210_ClientConnect(nullptr, 1, kProtocol, 0, 0, 0);
    kov7r32_RP1210_Ioctl(0, 0x20006, nullptr, nullptr);
    EXPECT_EQ(IniDirectory(), L"/data/app/one/");
    EXPECT_EQ(DataDirectory(), L"/data/app/one/");
}

// With no path stored, the appended slash is all that is left.
TEST(ConnectWrapper, WithoutDataPathSetsUpTheRootDirectory)
{
    osrr32_RP1210_ClientConnect(nullptr, 0, kProtocol, 0, 0, 0);
    EXPECT_EQ(IniDirectory(), L"/");
    EXPECT_EQ(DataDirectory(), L"/");
}

// Family 1's connect sets both directories but marks only the INI flag. The path trace appears on
// the first connect alone, hence three lines for two calls.
TEST(ConnectWrapper, FamilyOneSetsBothDirectoriesUnderTheIniFlagAndTraces)
{
    velko_test::LogCaptureScope log;
    VelkoSetDataPath("/data/px");
    pxdr32_RP1210_ClientConnect(nullptr, 1, kProtocol, 0, 0, 0);
    pxdr32_RP1210_ClientConnect(nullptr, 1, kProtocol, 0, 0, 0);
    EXPECT_EQ(IniDirectory(), L"/data/px/");
    EXPECT_EQ(DataDirectory(), L"/data/px/");
    EXPECT_EQ(velko_rp1210::IniPathSetUp(), 1);
    EXPECT_EQ(velko_rp1210::DataPathSetUp(), 0);
    EXPECT_EQ(log.Texts("RP1210_TEST"),
              (std::vector<std::string>{"pxdr32_RP1210_ClientConnect 1", "pxdr32_RP1210_ClientConnect path = /data/px/",
                                        "pxdr32_RP1210_ClientConnect 1"}));

    // The first ioctl sets the data directory once more, from the data path
    // as it stands now.
    VelkoSetDataPath("/data/later");
    // The data flag is still 0 here, so this call runs its own set-up; it moves the INI directory
    // along with the data directory.
    pxdr32_RP1210_Ioctl(0, 0x20006, nullptr, nullptr);
    EXPECT_EQ(velko_rp1210::DataPathSetUp(), 1);
    EXPECT_EQ(DataDirectory(), L"/data/later/");
    EXPECT_EQ(IniDirectory(), L"/data/later/");
}

TEST(ConnectWrapper, FamilyThreeSetsUpWithoutTraces)
{
    velko_test::LogCaptureScope log;
    VelkoSetDataPath("/data/fr");
    frdr32_RP1210_ClientConnect(nullptr, 1, kProtocol, 0, 0, 0);
    EXPECT_EQ(IniDirectory(), L"/data/fr/");
    EXPECT_EQ(velko_rp1210::DataPathSetUp(), 0);
    EXPECT_TRUE(log.Texts("RP1210_TEST").empty());
}

// The ioctl path changes the INI directory too, but leaves the INI flag at 0.
TEST(IoctlWrapper, FirstCallSetsTheDataDirectoryAndStoresTheFamily)
{
    VelkoSetDataPath("/data/kv");
    uint32_t code = 0;
    EXPECT_EQ(kov7r32_RP1210_Ioctl(0, 0x20006, nullptr, &code), 0);
    EXPECT_EQ(code, 0x7057u);
    EXPECT_EQ(VciType(), 2);
    EXPECT_EQ(DataDirectory(), L"/data/kv/");
    EXPECT_EQ(IniDirectory(), L"/data/kv/");
    EXPECT_EQ(velko_rp1210::IniPathSetUp(), 0);
}

TEST(PathSetUp, TwoFirstCallsAtOnceSetUpOnce)
{
    VelkoSetDataPath("/data/race");
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // i is captured by value because the loop changes it while the threads run. Even threads
        // connect and odd ones call the ioctl, so both wrappers compete for the first set-up.
        threads.emplace_back([i] {
            if (i % 2 == 0) {
                tvxr32_RP1210_ClientConnect(nullptr, 1, kProtocol, 0, 0, 0);
            } else {
                osrr32_RP1210_Ioctl(0, 0x20006, nullptr, nullptr);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(IniDirectory(), L"/data/race/");
    EXPECT_EQ(DataDirectory(), L"/data/race/");
}

// A refused path, too long or null, leaves the earlier one in place. 1024 characters is the
// shortest length refused, as the next test passes with 1023.
TEST(PathSetters, RefuseADataPathThatDoesNotFit)
{
    VelkoSetDataPath("/data/fits");
    std::string tooLong(1024, 'a');
    VelkoSetDataPath(tooLong.c_str());
    VelkoSetDataPath(nullptr);
    tvxr32_RP1210_ClientConnect(nullptr, 1, kProtocol, 0, 0, 0);
    EXPECT_EQ(IniDirectory(), L"/data/fits/");

}

TEST(PathSetters, LongestDataPathReachesTheDirectoriesWhole)
{
    // 1 + 1022 = 1023 characters; the slash added at set-up makes 1024, so every buffer on the way
    // needs room for 1025 with the terminator.
    std::string longest = "/" + std::string(1022, 'b');
    VelkoSetDataPath(longest.c_str());
    tvxr32_RP1210_ClientConnect(nullptr, 1, kProtocol, 0, 0, 0);
    EXPECT_EQ(IniDirectory(), Wide(longest + "/"));
    EXPECT_EQ(DataDirectory(), Wide(longest + "/"));
}

// Unlike VelkoSetDataPath, whose path waits for a first connect or ioctl, these setters take
// effect at once, and the data setter changes the INI directory as well.
TEST(PathSetters, DirectSettersRefuseDirectoriesWithoutRoomForTheFileNames)
{
    Velko_SetDataPath("/data/direct/");
    std::string tooLong(velko_rp1210::kIniDirectoryMaxChars + 1, 'c');
    Velko_SetIniPath(tooLong.c_str());
    Velko_SetDataPath(tooLong.c_str());
    Velko_SetIniPath(nullptr);
    EXPECT_EQ(IniDirectory(), L"/data/direct/");
    EXPECT_EQ(DataDirectory(), L"/data/direct/");
    // Exactly the limit is accepted, one more was refused above. The text comes back unchanged: no
    // slash is added, so a caller must supply its own.
    std::string longest(velko_rp1210::kIniDirectoryMaxChars, 'd');
    Velko_SetIniPath(longest.c_str());
    EXPECT_EQ(IniDirectory(), Wide(longest));
}

}  // namespace
