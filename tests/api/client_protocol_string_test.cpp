// The protocol string of a connect: working copy, K-line names, option cut
// and the mapping INI section names with the discovery address they carry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rp1210/discovery_address.h"
#include "api/protocol_string.h"
#include "support/param_name.h"

namespace velko_rp1210 {
namespace {

struct SectionCase {
    const char* protocol;
    int deviceId;
    const char* section;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing case as text instead of
// raw bytes.
void PrintTo(const SectionCase& c, std::ostream* os) { *os << c.protocol << " on " << c.deviceId; }

class MappingSectionName : public ::testing::TestWithParam<SectionCase> {};

TEST_P(MappingSectionName, BuiltFromNameDeviceAndOptions)
{
    const SectionCase& c = GetParam();
    char out[kMappingSectionSize];
    ASSERT_EQ(1, BuildMappingSectionName(c.protocol, c.deviceId, out, sizeof out)) << c.protocol;
    EXPECT_STREQ(c.section, out) << c.protocol;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MappingSectionName,
    ::testing::Values(SectionCase{"J1939", 2, "J1939.2.1"},
                      SectionCase{"J1939", 3, "J1939.3.1"},
                      SectionCase{"J1939:Channel=2;Baud=500", 2, "J1939.2.2.500"},
                      SectionCase{"J1939:Baud=500;Channel=2", 2, "J1939.2.2.500"},
                      SectionCase{"J1939:Baud=250,Channel=3", 1, "J1939.1.3.250"},
                      SectionCase{"CAN:Baud=Auto", 2, "CAN.2.1.Auto"},
                      SectionCase{"ISO9141:PIN=7", 2, "ISO9141.2.1.PIN7"},
                      // A Baud with no ',' after it ends the options at its ';'.
                      SectionCase{"KWP2000:Baud=10400;PIN=7", 2, "KWP2000.2.1.10400"},
                      SectionCase{"ISO9141:Baud=10400;PIN=7", 2, "ISO9141.2.1.10400"},
                      SectionCase{"ISO9141:PIN=7;Baud=10400", 2, "ISO9141.2.1.10400.PIN7"},
                      SectionCase{"KWP2000:Baud=10400,PIN=7", 2, "KWP2000.2.1.10400.PIN7"},
                      SectionCase{"J1939:Baud=500;DiscoveryString=10.0.0.256", 2, "J1939.2.1.500"},
                      SectionCase{"J1708:PIN=7", 2, "J1708.2.1"},
                      SectionCase{"J1939:DiscoveryString=10.0.0.7", 2, "J1939.2.1"},
                      SectionCase{"ISO15765:Channel=4", 3, "ISO15765.3.4"}),
    [](const ::testing::TestParamInfo<SectionCase>& info) {
        // GoogleTest needs unique test names, and several rows share protocol and device, so the
        // row's index is passed too.
        return velko_test::ParamName(info.index, std::string(info.param.protocol) + "_on_" +
                                                     std::to_string(info.param.deviceId));
    });

TEST(MappingSectionNameLimits, RefusesANameThatDoesNotFit)
{
    char out[kMappingSectionSize];
    // 63 characters fit: "<59 characters>.2.1".
    const std::string fits(59, 'A');
    ASSERT_EQ(1, BuildMappingSectionName(fits.c_str(), 2, out, sizeof out));
    EXPECT_EQ(63u, strlen(out));
    // One character more would make 64, which leaves no room for the terminator.
    const std::string longer(60, 'A');
    EXPECT_EQ(0, BuildMappingSectionName(longer.c_str(), 2, out, sizeof out));
    // The length check covers the options too: "J1939.2.1." plus 60 digits is 70 characters.
    const std::string longBaud = "J1939:Baud=" + std::string(60, '5');
    EXPECT_EQ(0, BuildMappingSectionName(longBaud.c_str(), 2, out, sizeof out));
    EXPECT_EQ(0, BuildMappingSectionName(nullptr, 2, out, sizeof out));
}

TEST(DiscoveryOption, StoresDottedAndMacAddresses)
{
    char out[kMappingSectionSize];
    char ip[kDiscoveryStringSize];
    uint8_t mac[6] = {};

    // Building the name also stores the address as a side effect. The getters take no client or
    // string, so they report what the last build left behind.
    ASSERT_EQ(1, BuildMappingSectionName("J1939:DiscoveryString=10.0.0.7;Channel=1", 2, out, sizeof out));
    ASSERT_EQ(1, GetDiscoveryIpAddress(ip, sizeof ip));
    EXPECT_STREQ("10.0.0.7", ip);

    ASSERT_EQ(1, BuildMappingSectionName("J1939:DiscoveryString=00:1a:2B:3c:4d:5e", 2, out, sizeof out));
    ASSERT_EQ(1, GetDiscoveryMacAddress(mac));
    // Hex digits are accepted in either case, and the bytes are stored in the order written.
    const uint8_t expected[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    EXPECT_EQ(0, memcmp(expected, mac, 6));
}

TEST(DiscoveryOption, UnreadableValueFailsAndClears)
{
    char out[kMappingSectionSize];
    char ip[kDiscoveryStringSize];
    // A valid address is stored first, so that the empty result below proves the failed call
    // cleared it and did not merely leave it unset.
    ASSERT_EQ(1, BuildMappingSectionName("J1939:DiscoveryString=10.0.0.7", 2, out, sizeof out));
    // 256 is beyond the range of an address byte, and here no baud ends the options early, so the
    // whole build fails.
    EXPECT_EQ(0, BuildMappingSectionName("J1939:DiscoveryString=10.0.0.256", 2, out, sizeof out));
    EXPECT_EQ(0, GetDiscoveryIpAddress(ip, sizeof ip));
    EXPECT_STREQ("", ip);

    ASSERT_EQ(1, BuildMappingSectionName("J1939:DiscoveryString=00:1a:2b:3c:4d:5e", 2, out, sizeof out));
    // Five bytes instead of six are refused, and the address stored just before is lost.
    EXPECT_EQ(0, BuildMappingSectionName("J1939:DiscoveryString=00:1a:2b:3c:4d", 2, out, sizeof out));
    EXPECT_EQ(0, GetDiscoveryMacAddress(nullptr));

    EXPECT_EQ(0, BuildMappingSectionName("J1939:DiscoveryString=adapter", 2, out, sizeof out));
    EXPECT_EQ(0, BuildMappingSectionName("J1939:DiscoveryString=1.2.3", 2, out, sizeof out));
}

struct CutCase {
    const char* given;
    const char* working;
};

TEST(ProtocolWorkingString, CopiedRenamedAndCut)
{
    // J1587 and IESCAN are renamed only when they are the whole string, with exact case: with
    // options, J1587 keeps its name. The K-line names also lose their _PIN7 ending when options
    // follow.
    const CutCase cases[] = {
        {"J1587", "J1708"},        {"J1587:Baud=9600", "J1587"}, {"J1939:Channel=2", "J1939"},
        {"ISO9141_PIN7", "ISO9141"}, {"IESCAN", "CAN"},           {"IESCAN_CH2", "IESCAN_CH2"},
        {"iescan", "iescan"},      {"KWP2000_PIN7:Baud=10400", "KWP2000"},
    };
    for (const CutCase& c : cases) {
        char work[kProtocolStringSize];
        ASSERT_EQ(1, CopyProtocolString(work, c.given));
        // The cut comes after the rename. The other way round, "J1587:Baud=9600" would be reduced
        // to J1587 first and then become J1708.
        CutProtocolOptions(work);
        EXPECT_STREQ(c.working, work) << c.given;
    }
    char work[kProtocolStringSize];
    EXPECT_EQ(0, CopyProtocolString(work, nullptr));
    const std::string longest(400, 'X');
    // Too long a string is shortened without an error: 400 characters still return 1, and 254 are
    // kept.
    ASSERT_EQ(1, CopyProtocolString(work, longest.c_str()));
    EXPECT_EQ(254u, strlen(work));
}

TEST(ProtocolWorkingString, KLineNamesCompareTheBeginningWithCase)
{
    // Only the beginning counts, so options or a _PIN7 ending do not matter. KW2000, without the
    // P, falls under the ISO9141 name, and a lower-case or null string gives no K-line name.
    EXPECT_EQ(kKwp2000Name, KLineNameOf("KWP2000"));
    EXPECT_EQ(kKwp2000Name, KLineNameOf("KWP2000:Baud=10400"));
    EXPECT_EQ(kIso9141Name, KLineNameOf("KW2000"));
    EXPECT_EQ(kIso9141Name, KLineNameOf("ISO14230"));
    EXPECT_EQ(kIso9141Name, KLineNameOf("ISO9141_PIN7"));
    EXPECT_EQ(kNoKLineName, KLineNameOf("kwp2000"));
    EXPECT_EQ(kNoKLineName, KLineNameOf("J1939"));
    EXPECT_EQ(kNoKLineName, KLineNameOf(nullptr));
}

}  // namespace
}  // namespace velko_rp1210
