// The adapter's identity text: the classes it must name per family, the
// firmware version after the family's marker and the serial number after
// the first backslash.
#include <gtest/gtest.h>

#include <string>

#include "links/wifi/wifi_identity.h"

namespace {

// One row of the table: the text and family to parse, and each expected result on its own. An
// identity can be invalid and still yield a version and a serial, as the row without
// VehicleAdapter does with 2.5 and 12345678.
struct IdentityCase {
    const char* what;
    int family;
    std::string text;
    bool valid;
    bool hasVersion;
    // 0.0 both when no marker was found and when no number follows it; hasVersion tells the two
    // apart.
    double version;
    const char* serial;  // null: no backslash
};

TEST(WifiIdentity, ReadsClassesVersionAndSerial)
{
    // Expected serials have at most eight characters: ABCDEFGHIJ after the backslash is expected
    // as ABCDEFGH, and "S1 Pexar" runs on through a blank to its eighth character.
    const IdentityCase cases[] = {
        {"family 1, the worked example", 1, "xVehicleAdapter Pexaron2 v2.5\\12345678", true, true, 2.5, "12345678"},
        {"without VehicleAdapter", 1, "xPexaron2 v2.5\\12345678", false, true, 2.5, "12345678"},
        {"the classes only count from the second byte", 1, "VehicleAdapter Pexaron2 v1", false, true, 1.0, nullptr},
        {"class at the very start is not seen", 2, "Kovara7 VehicleAdapter", false, false, 0.0, nullptr},
        {"family 2 marker has two blanks", 2, "-VehicleAdapter Kovara7  v0.0170\\SER", true, true, 0.017, "SER"},
        {"family 2 with a one-blank marker has no version", 2, "-VehicleAdapter Kovara7 v0.0170", true, false, 0.0,
         nullptr},
        {"family 3", 3, "-VehicleAdapter FRD3     v3.25\\ABCDEFGHIJ", true, true, 3.25, "ABCDEFGH"},
        {"family 3 needs its own class", 3, "-VehicleAdapter Pexaron2 v1", false, false, 0.0, nullptr},
        {"any other family reads as family 1", 6, "-VehicleAdapter Pexaron2 v4", true, true, 4.0, nullptr},
        {"no number after the marker reads as 0", 1, "-VehicleAdapter Pexaron2 vX", true, true, 0.0, nullptr},
        {"serial stops at the text's end", 1, "-VehicleAdapter Pexaron2 v1\\AB", true, true, 1.0, "AB"},
        {"first backslash wins", 1, "-VehicleAdapter\\S1 Pexaron2 v1\\S2", true, true, 1.0, "S1 Pexar"},
    };
    for (const IdentityCase& c : cases) {
        const velko_wifi::AdapterIdentity id = velko_wifi::ParseAdapterIdentity(c.text.c_str(), c.text.size(), c.family);
        // The checks don't stop at a failure, so one run reports every mismatch, with the row's
        // description to find it by.
        EXPECT_EQ(id.valid, c.valid) << c.what;
        EXPECT_EQ(id.hasVersion, c.hasVersion) << c.what;
        EXPECT_DOUBLE_EQ(id.firmwareVersion, c.version) << c.what;
        EXPECT_EQ(id.hasSerial, c.serial != nullptr) << c.what;
        // EXPECT_STREQ matches a null only with another null, so rows without a serial check
        // hasSerial alone.
        if (c.serial != nullptr) {
            EXPECT_STREQ(id.serial, c.serial) << c.what;
        }
    }
    // No text at all, whether null or empty, has to come back as not valid.
    EXPECT_FALSE(velko_wifi::ParseAdapterIdentity(nullptr, 0, 1).valid);
    EXPECT_FALSE(velko_wifi::ParseAdapterIdentity("", 0, 1).valid);
}

}  // namespace
