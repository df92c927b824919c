// The device registry: INI names, the internal-INI look-up and its error
// codes, sharing a device of the same type, refusals, and release of the
// node that holds the device.
#include <gtest/gtest.h>

#include <cwchar>

#include "rp1210/vci_type.h"
#include "core/device.h"
#include "core/device_registry.h"
#include "core/ini_names.h"
#include "support/device_test_support.h"

using namespace velko_rp1210;
using velko_test::DeviceTestClient;
using velko_test::DeviceTestEnv;
using velko_test::LinkOp;

namespace {

// Copies one of the global names into a local array through CopyIniName; returning it as
// std::wstring makes EXPECT_EQ compare text instead of pointers.
std::wstring Name(const wchar_t* name)
{
    wchar_t copy[kIniNameSize];
    CopyIniName(name, copy, kIniNameSize);
    return copy;
}

}  // namespace

// Families 0 and 7 lie just outside the known range 1 to 6. They run after family 6, so the bare
// directory also shows that VelkoSetupIniName replaces the earlier names instead of leaving them
// in place.
TEST(RegistryIniNames, EachFamilyGetsItsFileNamesAndOtherFamiliesTheBareDirectory)
{
    struct Case {
        int family;
        const wchar_t* vendor;
        const wchar_t* mapping;
        const wchar_t* internal;
        const wchar_t* diag;
    };
    const Case cases[] = {
        {1, L"pxdr32.ini", L"pxrn2map.ini", L"pxdr32_internal.ini", L"PXRN2Diag.ini"},
        {2, L"kov7r32.ini", L"kov7map.ini", L"kov7r32_internal.ini", L"KOV7Diag.ini"},
        {3, L"frdr32.ini", L"frd3map.ini", L"frdr32_internal.ini", L"FRD3Diag.ini"},
        {4, L"osrr32.ini", L"osrmap.ini", L"osrr32_internal.ini", L"OSRDiag.ini"},
        {5, L"tvxr32.ini", L"tvxmap.ini", L"tvxr32_internal.ini", L"TVMDiag.ini"},
        {6, L"osr16r32.ini", L"osr16map.ini", L"osr16r32_internal.ini", L"OSR16Diag.ini"},
        {0, L"", L"", L"", L""},
        {7, L"", L"", L"", L""},
    };
    // The directory is joined to the file name as it stands, so the trailing slash has to be part
    // of it. It is set once; the type must be stored before each VelkoSetupIniName call, which
    // builds the names from it.
    ASSERT_TRUE(SetIniDirectory(L"/data/velko/"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        StoreVciType(c.family);
        VelkoSetupIniName();
        EXPECT_EQ(Name(s_szIni), std::wstring(L"/data/velko/") + c.vendor);
        EXPECT_EQ(Name(s_szMappingIni), std::wstring(L"/data/velko/") + c.mapping);
        EXPECT_EQ(Name(s_szInternalIni), std::wstring(L"/data/velko/") + c.internal);
        EXPECT_EQ(Name(g_szDiagIni), std::wstring(L"/data/velko/") + c.diag);
    }
}

TEST(RegistryIniNames, ADirectoryWithNoRoomForTheFileNameLeavesTheBareDirectory)
{
    // Leaves room for 4 characters and the terminator, while osr16r32_internal.ini needs 21. The
    // name falls back to the directory alone instead of ending in a cut-off file name.
    std::wstring dir(kIniNameSize - 5, L'd');
    ASSERT_TRUE(SetIniDirectory(dir.c_str()));
    StoreVciType(6);
    VelkoSetupIniName();
    EXPECT_EQ(Name(s_szInternalIni), dir);
    // With kIniNameSize characters there is no place for the terminator. The call is refused and
    // the directory set before stays in force.
    std::wstring tooLong(kIniNameSize, L'd');
    EXPECT_FALSE(SetIniDirectory(tooLong.c_str()));
    EXPECT_EQ(Name(s_sz_ini_path), dir);
}

TEST(RegistryLookup, ProtocolAndDeviceMustBeListedInTheInternalIni)
{
    DeviceTestEnv env;
    env.WriteInternalIni(
        "[VendorInformation]\nProtocols=1,2\n"
        "[ProtocolInformation1]\nProtocolString=CAN\nDevices=2\n"
        "[ProtocolInformation2]\nProtocolString=J1939\nDevices=2, 3\n"
        "[DeviceInformation3]\nDeviceParams=BT1,abc\n");

    // Starts at -1 so that the 0 expected below proves GetDevice wrote it. A null device with
    // error 0 means "not listed", as opposed to a failure with a code of its own.
    short error = -1;
    EXPECT_EQ(CDevice::GetDevice("J1939", 4, &error), nullptr);
    EXPECT_EQ(error, 0) << "an unlisted device leaves the client to answer 134";
    EXPECT_EQ(CDevice::GetDevice("J1708", 3, &error), nullptr);
    EXPECT_EQ(error, 0);
    // Both look-ups ended at the INI lists, before any link was asked for.
    EXPECT_TRUE(env.FactoryCalls().empty());

    // Device 3 follows a blank in "2, 3", so this also covers blanks after the comma.
    CDevice* device = CDevice::GetDevice("j1939", 3, &error);
    ASSERT_NE(device, nullptr) << "the protocol name matches without regard to case";
    EXPECT_EQ(error, 0);
    EXPECT_EQ(DeviceCount(), 1);
    device->ReleaseDevice();
    EXPECT_EQ(DeviceCount(), 0);
}

TEST(RegistryLookup, MissingDeviceParamsOrNoLinkGives134AndFailedOpenGivesItsCode)
{
    DeviceTestEnv env;
    short error = 0;
    EXPECT_EQ(CDevice::GetDevice("J1850", 5, &error), nullptr);
    EXPECT_EQ(error, 134) << "no DeviceParams";

    env.SetFactoryFails(true);
    EXPECT_EQ(CDevice::GetDevice("J1850", 4, &error), nullptr);
    EXPECT_EQ(error, 134) << "the factory made no link";
    env.SetFactoryFails(false);

    // The link is made this time but its open fails, so the link's own code is passed on instead
    // of 134, and neither the device nor its link may remain.
    env.NextLink()->SetOpenResult(142);
    EXPECT_EQ(CDevice::GetDevice("J1939", 2, &error), nullptr);
    EXPECT_EQ(error, 142);
    EXPECT_EQ(DeviceCount(), 0);
    EXPECT_EQ(env.LastLink()->Count(LinkOp::Destroyed), 1u) << "the failed device deleted its link";
}

TEST(RegistryLookup, DeviceParamsSplitIntoTypeAndParameters)
{
    DeviceTestEnv env;
    // The first comma separates the type from the parameters. The value "pp" stands in the section
    // numbered -1, not in CAN's own section 1, and still reaches the factory as the protocol
    // parameters.
    env.WriteInternalIni(
        "[VendorInformation]\nProtocols=1\n"
        "[ProtocolInformation1]\nProtocolString=CAN\nDevices=2,3,4,5\n"
        "[DeviceInformation2]\nDeviceParams=W1,abc\n"
        "[DeviceInformation3]\nDeviceParams=W2\n"
        "[DeviceInformation4]\nDeviceParams=,xyz\n"
        "[DeviceInformation5]\nDeviceParams=,\n"
        "[ProtocolInformation-1]\nProtocolParams=pp\n");
    short error = 0;
    // Each device is released before the next look-up, so none can be shared and the factory is
    // called once per ID, in this order.
    for (short id : {2, 3, 4, 5}) {
        CDevice* device = CDevice::GetDevice("CAN", id, &error);
        ASSERT_NE(device, nullptr) << id << " error " << error;
        device->ReleaseDevice();
    }
    auto calls = env.FactoryCalls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].deviceId, 2);
    EXPECT_FALSE(calls[0].paramsNull);
    EXPECT_EQ(calls[0].deviceParams, L"abc");
    EXPECT_EQ(calls[0].protocolParams, L"pp");
    EXPECT_TRUE(calls[1].paramsNull) << "no comma: no parameters";
    EXPECT_FALSE(calls[2].paramsNull);
    EXPECT_EQ(calls[2].deviceParams, L"xyz");
    EXPECT_TRUE(calls[3].paramsNull) << "a lone comma: an empty type and no parameters, not a missing value";
}

// A "Devices" entry is read as a decimal number up to its first non-digit.
TEST(RegistryLookup, DevicesEntriesAreReadUpToTheirFirstNonDigit)
{
    DeviceTestEnv env;
    // The entries yield 2, 3 and 4: text after the digits is ignored, and a leading blank or plus
    // sign is accepted. Device 20 has its own section, so only the Devices list can be the reason
    // for refusing it.
    env.WriteInternalIni(
        "[VendorInformation]\nProtocols=1\n"
        "[ProtocolInformation1]\nProtocolString=CAN\nDevices=2x, 3 (spare),+4\n"
        "[DeviceInformation2]\nDeviceParams=BT1\n[DeviceInformation3]\nDeviceParams=BT2\n"
        "[DeviceInformation4]\nDeviceParams=BT3\n[DeviceInformation20]\nDeviceParams=BT4\n");
    short error = 0;
    for (short id : {2, 3, 4}) {
        CDevice* device = CDevice::GetDevice("CAN", id, &error);
        ASSERT_NE(device, nullptr) << id;
        device->ReleaseDevice();
    }
    EXPECT_EQ(CDevice::GetDevice("CAN", 20, &error), nullptr) << "2x is device 2 only";
    EXPECT_EQ(error, 0);
}

TEST(RegistrySharing, ASecondClientOfTheSameTypeSharesTheDeviceWhileTheLinkSupportsIt)
{
    DeviceTestEnv env;
    // Set before the first connect, because the link answers Support only when another client asks
    // to share its device.
    env.NextLink()->SetSupportResult(1);
    short result = 0;
    DeviceTestClient* first = env.Connect("J1708", RP1210_J1708, 2, &result);
    ASSERT_NE(first, nullptr) << result;
    auto link = env.LastLink();
    DeviceTestClient* second = env.Connect("J1708", RP1210_J1708, 3, &result);
    ASSERT_NE(second, nullptr) << result;
    EXPECT_EQ(first->Device(), second->Device());
    EXPECT_EQ(env.FactoryCalls().size(), 1u);
    EXPECT_EQ(DeviceCount(), 1);

    // Support was called once, for the second client and with that client's ID and parameters; the
    // device's first client needs no such question. ProtocolSupport is asked for both clients.
    auto support = link->Calls(LinkOp::Support);
    ASSERT_EQ(support.size(), 1u);
    EXPECT_EQ(support[0].deviceId, 3);
    EXPECT_EQ(support[0].deviceParams, L"def");
    EXPECT_EQ(support[0].protocolParams, L"pp");
    EXPECT_EQ(link->Count(LinkOp::ProtocolSupport), 2u);

    // The first client created the device, but its leaving must not destroy the link; that happens
    // when the last client goes.
    env.Disconnect(first);
    EXPECT_EQ(DeviceCount(), 1) << "the device lives on for the second client";
    EXPECT_EQ(link->Count(LinkOp::Destroyed), 0u);
    env.Disconnect(second);
    EXPECT_EQ(DeviceCount(), 0);
    EXPECT_EQ(link->Count(LinkOp::Destroyed), 1u);
}

TEST(RegistrySharing, ARefusingLinkFailsTheLookUpWithoutASecondDevice)
{
    DeviceTestEnv env;
    DeviceTestClient* first = env.Connect("J1708", RP1210_J1708, 2);
    ASSERT_NE(first, nullptr);
    auto link = env.LastLink();

    short result = 0;
    // Sharing needs a yes from both Support and ProtocolSupport, so each is refused in turn. A
    // refusal ends the look-up with 134 for the client; opening a second device of the same type
    // is not tried as a fallback.
    EXPECT_EQ(env.Connect("J1708", RP1210_J1708, 3, &result), nullptr) << "Support answers 0";
    EXPECT_EQ(result, 134);
    link->SetSupportResult(1);
    link->SetProtocolSupportResult(0);
    EXPECT_EQ(env.Connect("CAN", RP1210_CAN, 3, &result), nullptr) << "ProtocolSupport answers 0";
    EXPECT_EQ(result, 134);
    EXPECT_EQ(env.FactoryCalls().size(), 1u);
    EXPECT_EQ(DeviceCount(), 1);
    env.Disconnect(first);
}

TEST(RegistrySharing, ANewDeviceWhoseLinkRefusesTheProtocolIsNotKept)
{
    DeviceTestEnv env;
    // Unlike the sharing case, the link here belongs to a device just created, so a refused
    // protocol must remove the device and its link again. The error is 0, not 134, as for an
    // unlisted device.
    env.NextLink()->SetProtocolSupportResult(0);
    short error = -1;
    EXPECT_EQ(CDevice::GetDevice("CAN", 2, &error), nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(DeviceCount(), 0);
    EXPECT_EQ(env.LastLink()->Count(LinkOp::Destroyed), 1u);
}

TEST(RegistryRelease, ReleaseDropsTheNodeOfThisDeviceNotTheFirstOfItsId)
{
    DeviceTestEnv env;
    env.WriteInternalIni(
        "[VendorInformation]\nProtocols=1\n"
        "[ProtocolInformation1]\nProtocolString=CAN\nDevices=2\n"
        "[DeviceInformation2]\nDeviceParams=BT1\n");
    short error = 0;
    CDevice* first = CDevice::GetDevice("CAN", 2, &error);
    ASSERT_NE(first, nullptr);
    auto firstLink = env.LastLink();
    // A second device for the same ID: the type changed in the INI.
    env.WriteInternalIni(
        "[VendorInformation]\nProtocols=1\n"
        "[ProtocolInformation1]\nProtocolString=CAN\nDevices=2\n"
        "[DeviceInformation2]\nDeviceParams=BT2\n");
    // The INI is read again on each look-up, so ID 2 now has type BT2. The open BT1 device does
    // not match it, and two nodes with the same ID exist side by side.
    CDevice* second = CDevice::GetDevice("CAN", 2, &error);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(first, second);
    auto secondLink = env.LastLink();

    // The later device goes first: a release that searched by ID could drop the node of the other
    // one, destroying a link still in use. The link counts show which device was really removed.
    second->ReleaseDevice();
    EXPECT_EQ(secondLink->Count(LinkOp::Destroyed), 1u);
    EXPECT_EQ(firstLink->Count(LinkOp::Destroyed), 0u);
    EXPECT_EQ(DeviceCount(), 1);
    first->ReleaseDevice();
    EXPECT_EQ(DeviceCount(), 0);
}
