/*
 * Checks the byte layout of records exchanged through ioctl calls, the filling of a discovery
 * result, and the type code of each adapter family. A discovery result is a 4-byte count followed
 * by entries of 256 bytes, so sizes and offsets must stay fixed for clients that read the raw
 * bytes.
 */
#include "rp1210/ioctl_records.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace velko_rp1210;

TEST(IoctlRecords, LayoutsHaveFixedWidths) {
    EXPECT_EQ(offsetof(Rp1210WifiScan, nMaxEntries), 4u);
    EXPECT_EQ(offsetof(Rp1210FirmwareStatus, nImageSize), 4u);
    EXPECT_EQ(offsetof(Rp1210FirmwareStatus, nSent), 8u);
    EXPECT_EQ(sizeof(SBYTE_ARRAY::NumOfBytes), 4u);
    EXPECT_EQ(sizeof(SCONFIG_LIST::NumOfParams), 4u);
    EXPECT_EQ(ScanResultSize(3), 4u + 3 * 256);
    // A negative count is treated as no entries, leaving just the 4-byte count.
    EXPECT_EQ(ScanResultSize(-1), 4u);
}

TEST(IoctlRecords, DiscoveryEntriesFollowOneAnotherAndStayInTheirRoom) {
    // The non-zero fill makes sure that any NUL found later was written by the call.
    std::vector<unsigned char> bytes(ScanResultSize(3), 0xAA);
    auto* result = reinterpret_cast<RP1210DiscoveryResult*>(bytes.data());
    result->nCount = 3;
    EXPECT_TRUE(SetScanResultEntry(result, 3, 0, "BT one"));
    EXPECT_TRUE(SetScanResultEntry(result, 3, 1, "BT two"));
    // 300 characters are cut to 255 plus a NUL, which ends at byte 4 + 3 * 256 - 1 = 771.
    EXPECT_TRUE(SetScanResultEntry(result, 3, 2, std::string(300, 'W').c_str()));
    EXPECT_FALSE(SetScanResultEntry(result, 3, 3, "no room"));
    EXPECT_FALSE(SetScanResultEntry(result, 3, -1, "no room"));
    EXPECT_STREQ(reinterpret_cast<char*>(bytes.data() + 4), "BT one");
    EXPECT_STREQ(reinterpret_cast<char*>(bytes.data() + 4 + 256), "BT two");
    EXPECT_EQ(strlen(reinterpret_cast<char*>(bytes.data() + 4 + 512)), 255u);
    EXPECT_EQ(bytes.back(), 0);  // the cut text's NUL is the last byte of the record
}

TEST(IoctlRecords, AdapterTypeCodePerFamily) {
    // Indexed by family number; 0 and 7 have no code and give 0.
    const uint32_t expected[] = {0, 0x7042, 0x7057, 0x7052, 0x714A, 0x7148, 0x714B, 0};
    for (int family = 0; family <= 7; ++family) EXPECT_EQ(AdapterTypeCode(family), expected[family]) << family;
}

}  // namespace
