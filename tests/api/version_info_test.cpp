/*
 * Pins the exact bytes and return codes of the helpers that hand out version texts, the serial
 * number and firmware numbers. The copy tests fill fixed-size fields, copy them to caller buffers
 * and expect 0, or 601 when an output is null. The number tests go from text to double and back
 * into a field, with a bool telling success. Buffers belong to each test, but LC_NUMERIC is
 * process-wide state.
 */
#include "api/version_info.h"

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "rp1210/firmware_number.h"

namespace {

using namespace velko_rp1210;

TEST(ReadVersion, WritesExactlyOneCharacterIntoEachPlace) {
    // The 'y' behind each place is a guard: a terminating NUL written after the character would
    // replace it.
    char a[2] = {'x', 'y'}, b[2] = {'x', 'y'}, c[2] = {'x', 'y'}, d[2] = {'x', 'y'};
    WriteVersionCharacters(a, b, c, d);
    EXPECT_EQ(std::string(a, 2), "1y");
    EXPECT_EQ(std::string(b, 2), "3y");
    EXPECT_EQ(std::string(c, 2), "3y");
    EXPECT_EQ(std::string(d, 2), "0y");
    WriteVersionCharacters(nullptr, b, nullptr, nullptr);  // null places are skipped
}

TEST(DetailedVersion, CopiesTheTextsAndTheFirmwareBoundedToItsField) {
    char firmware[kFirmwareVersionFieldSize] = "0.016000";
    char api[16], library[16], out[64];
    EXPECT_EQ(CopyDetailedVersion(firmware, api, library, out), 0);
    EXPECT_STREQ(api, "3.0");
    EXPECT_STREQ(library, "1.4.4.5");
    EXPECT_STREQ(out, "0.016000");

    // A field without a NUL is cut at 31 characters.
    memset(firmware, '7', sizeof(firmware));
    // With no NUL left in the buffer, a length of 31 proves that the copy wrote its own terminator
    // at index 31.
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(CopyDetailedVersion(firmware, api, library, out), 0);
    EXPECT_EQ(strlen(out), 31u);
}

TEST(DetailedVersion, AnyNullOutputGivesNullParameterAndWritesNothing) {
    char firmware[kFirmwareVersionFieldSize] = "1.000000";
    char api[8] = "keep", library[8] = "keep", out[40] = "keep";
    EXPECT_EQ(CopyDetailedVersion(firmware, nullptr, library, out), 601);
    EXPECT_EQ(CopyDetailedVersion(firmware, api, nullptr, out), 601);
    EXPECT_EQ(CopyDetailedVersion(firmware, api, library, nullptr), 601);
    // Unchanged buffers show that all three pointers are tested before the first copy.
    EXPECT_STREQ(api, "keep");
    EXPECT_STREQ(library, "keep");
    EXPECT_STREQ(out, "keep");
}

TEST(SerialNumber, CopiedBoundedToSixteenCharacters) {
    char serial[kSerialNumberFieldSize] = "12345678";
    char out[32];
    EXPECT_EQ(CopySerialNumber(serial, out), 0);
    EXPECT_STREQ(out, "12345678");
    // This overwrites every NUL in the field, so the copy has to stop by count and add the
    // terminator itself.
    memset(serial, 'S', sizeof(serial));
    EXPECT_EQ(CopySerialNumber(serial, out), 0);
    EXPECT_EQ(std::string(out), std::string(16, 'S'));
    EXPECT_EQ(CopySerialNumber(serial, nullptr), 601);
}

TEST(FirmwareNumber, ReadAndWrittenInTheCLocaleWhateverTheHostSet) {
    // A host that switched LC_NUMERIC to a comma locale must still see 2.5.
    bool commaLocale = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr ||
                       std::setlocale(LC_NUMERIC, "fr_FR.UTF-8") != nullptr;
    double value = 0;
    const char* end = nullptr;
    const char* text = "2.5\\12345678";
    ASSERT_TRUE(ParseFirmwareNumber(text, &value, &end));
    EXPECT_EQ(value, 2.5);
    // Parsing stops at the backslash, the fourth character, and leaves the rest to the caller.
    EXPECT_EQ(end, text + 3);
    char field[kFirmwareVersionFieldSize];
    ASSERT_TRUE(FormatFirmwareNumber(value, field, sizeof(field)));
    EXPECT_STREQ(field, "2.500000");
    EXPECT_EQ(FirmwareFieldNumber(field, sizeof(field)), 2.5);
    // Later tests in the same process would otherwise inherit the comma locale.
    std::setlocale(LC_NUMERIC, "C");
    if (!commaLocale) GTEST_LOG_(INFO) << "no comma locale installed; C-locale path only";
}

TEST(FirmwareNumber, ParsingCases) {
    struct Case { const char* text; bool ok; double value; size_t used; };
    // The used count includes leading blanks and the sign: "  +1.25x" gives 2 + 1 + 4 = 7. A
    // refused text gives value 0 and an end pointer back at its start; overflow is refused too,
    // not returned as infinity.
    const Case cases[] = {
        {"0.016", true, 0.016, 5},  {"  +1.25x", true, 1.25, 7}, {"-3", true, -3.0, 2},
        {"1e2", true, 100.0, 3},    {"abc", false, 0.0, 0},      {"", false, 0.0, 0},
        {"inf", false, 0.0, 0},     {"nan", false, 0.0, 0},      {"1e999", false, 0.0, 0},
    };
    for (const Case& c : cases) {
        // Starting at -1 shows that a failed parse really stores 0.
        double value = -1;
        const char* end = nullptr;
        EXPECT_EQ(ParseFirmwareNumber(c.text, &value, &end), c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.used) << c.text;
    }
    double value = 1;
    EXPECT_FALSE(ParseFirmwareNumber(nullptr, &value));
    EXPECT_EQ(value, 0.0);
}

TEST(FirmwareNumber, WritingRefusesNonFiniteAndOverlongValues) {
    char field[kFirmwareVersionFieldSize] = "kept";
    EXPECT_FALSE(FormatFirmwareNumber(std::numeric_limits<double>::infinity(), field, sizeof(field)));
    EXPECT_FALSE(FormatFirmwareNumber(std::nan(""), field, sizeof(field)));
    EXPECT_FALSE(FormatFirmwareNumber(1e300, field, sizeof(field)));
    EXPECT_STREQ(field, "kept");
    // 24 integer digits and 7 more characters fill 31 of the 32 bytes.
    EXPECT_TRUE(FormatFirmwareNumber(2e23, field, sizeof(field)));
    EXPECT_EQ(strlen(field), 31u);
    // 25 integer digits and 7 more characters make 32, leaving no byte for the NUL.
    EXPECT_FALSE(FormatFirmwareNumber(2e24, field, sizeof(field)));
    EXPECT_TRUE(FormatFirmwareNumber(0.012137, field, sizeof(field)));
    EXPECT_STREQ(field, "0.012137");
}

TEST(FirmwareNumber, FieldReadStopsAtTheFieldEnd) {
    char field[4] = {'1', '2', '3', '4'};  // no NUL
    EXPECT_EQ(FirmwareFieldNumber(field, sizeof(field)), 1234.0);
    // The literal holds one byte, so the read must also stop at a NUL before the given size.
    EXPECT_EQ(FirmwareFieldNumber("", 32), 0.0);
    EXPECT_EQ(FirmwareFieldNumber(nullptr, 32), 0.0);
}

}  // namespace
