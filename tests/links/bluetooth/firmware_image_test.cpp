// The firmware images of the Bluetooth adapters: the adapter's version found
// in its identity text, the image's structure, version and mode, the
// "BinLoad" flags and the decision of the first identification, and the
// firmware directory and status values.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "links/bluetooth/bt_firmware_image.h"
#include "links/bluetooth/bt_firmware_status.h"

using namespace velko_bt;

namespace {

// An image of size bytes whose version field holds the given bytes.
std::vector<uint8_t> Image(size_t size, const std::string& field)
{
    // The 0xEE filler is neither a NUL nor a digit, so a field is ended only by what the caller
    // puts in it. The loop's second bound drops the part of the field that lies past a short
    // image, down to size 0.
    std::vector<uint8_t> image(size, 0xEE);
    for (size_t i = 0; i < field.size() && kImageFieldOffset + i < size; ++i) {
        image[kImageFieldOffset + i] = static_cast<uint8_t>(field[i]);
    }
    return image;
}

}  // namespace

TEST(BtFirmwareImage, FindsTheFamilysVersionPrefixAndImage)
{
    // When found is false the version and image columns are placeholders, which the loop does not
    // compare.
    struct Case {
        int family;
        std::string identity;
        bool found;
        double version;
        const char* image;
    };
    // The number ends at the first character that cannot belong to it: "v1.500000 12345678" gives
    // 1.5. Family 5 has two prefixes that lead to the same image. The row with the embedded NUL
    // passes its length, 9 + 1 + 13 = 23, because a string built from the bare literal would stop
    // at the NUL and lose the prefix that must not be found.
    const Case cases[] = {
        {4, "x(VehicleAdapter RODuvo   v1.500000 12345678", true, 1.5, "osr.bin"},
        {5, "x(VehicleAdapter DIDave   v2.25", true, 2.25, "didave.bin"},
        {5, "x(VehicleAdapter Tamvanex v0.000000", true, 0.0, "didave.bin"},
        // DIDave is searched first whatever the order in the text.
        {5, "Tamvanex v1.0 DIDave   v3.0", true, 3.0, "didave.bin"},
        {6, "(OSR16    v1.6", true, 1.6, "osr16.bin"},
        // The search starts at the second byte.
        {4, "RODuvo   v1.5", false, 0, nullptr},
        {4, "xRODuvo   v1.5", true, 1.5, "osr.bin"},
        {4, "x(VehicleAdapter OSR16    v1.5", false, 0, nullptr},
        // A NUL ends the text.
        {4, std::string("x(Vehicle\0RODuvo   v1.5", 23), false, 0, nullptr},
        // No number after the prefix: version 0, the boot block.
        {4, "xRODuvo   v", true, 0.0, "osr.bin"},
        // No firmware update for the families 1 to 3.
        {2, "xRODuvo   v1.5", false, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identity);
        // Pointer and size go in separately, so the text after an embedded NUL does reach the
        // search and the search itself has to stop there.
        const AdapterFirmware found = FindAdapterFirmware(c.identity.data(), c.identity.size(), c.family);
        EXPECT_EQ(found.found, c.found);
        if (c.found) {
            EXPECT_DOUBLE_EQ(found.version, c.version);
            EXPECT_STREQ(found.imageName, c.image);
        }
    }
}

TEST(BtFirmwareImage, ReadsTheVersionAndModeOnlyFromAWellFormedImage)
{
    struct Case {
        size_t size;
        std::string field;
        bool valid;
        double version;
        uint8_t mode;
        const char* what;
    };
    // A NUL written inside a literal would end the string built from it, so it is joined on as a
    // string of its own.
    const std::string nul(1, '\0');
    // The sizes 100 and 99 stand on either side of the field's end. The field takes 20 bytes: 18
    // digits, the NUL and the mode letter just fit, while 19 digits and the NUL fill it and leave
    // no byte for the letter. In the row "just long enough" the byte after the NUL is the 0xEE
    // filler, which counts as another letter and gives the default mode.
    const Case cases[] = {
        {1200, "1.500000" + nul + "A", true, 1.5, kUploadModeA, "mode letter A"},
        {1200, "1.500000" + nul + "B", true, 1.5, kUploadModeDefault, "another mode letter"},
        {100, "2" + nul, true, 2.0, kUploadModeDefault, "just long enough"},
        {100, std::string(18, '1') + nul + "A", true, 111111111111111111.0, kUploadModeA, "18 characters"},
        {99, "1.5" + nul, false, 0, 0, "shorter than the field's end"},
        {0, "", false, 0, 0, "empty file"},
        {1200, std::string(19, '1') + nul, false, 0, 0, "no room for the mode letter"},
        {1200, std::string(20, '1'), false, 0, 0, "no NUL in the field"},
        {1200, nul, false, 0, 0, "empty version text"},
        {1200, "v1.5" + nul, false, 0, 0, "not a number"},
        {1200, "1.5x" + nul, false, 0, 0, "a number followed by other text"},
        {1200, "nan" + nul, false, 0, 0, "not finite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> image = Image(c.size, c.field);
        // The second argument is the number of bytes in the buffer, the third the size of the
        // whole image. They are equal here, but a caller may hold just the beginning.
        const ImageInfo info = ReadImageInfo(image.data(), image.size(), image.size());
        EXPECT_EQ(info.valid, c.valid);
        if (c.valid) {
            EXPECT_DOUBLE_EQ(info.version, c.version);
            EXPECT_EQ(info.mode, c.mode);
        }
    }
    // An image too large for the header's 32-bit size.
    const std::vector<uint8_t> head = Image(100, "1.5");
    EXPECT_FALSE(ReadImageInfo(head.data(), head.size(), 0x80000000ull).valid);
    // A stated size of 1200 does not help when no bytes are there to read.
    EXPECT_FALSE(ReadImageInfo(nullptr, 0, 1200).valid);
}

TEST(BtFirmwareImage, BinLoadFlagIsTrueInAnyCaseAndNothingElse)
{
    EXPECT_TRUE(BinLoadFlagSet(L"TRUE"));
    EXPECT_TRUE(BinLoadFlagSet(L"true"));
    EXPECT_TRUE(BinLoadFlagSet(L"TrUe"));
    EXPECT_FALSE(BinLoadFlagSet(L""));
    EXPECT_FALSE(BinLoadFlagSet(L"TRU"));
    // The whole text has to match: a trailing blank is not trimmed, and a shorter beginning such
    // as "TRU" is not enough.
    EXPECT_FALSE(BinLoadFlagSet(L"TRUE "));
    EXPECT_FALSE(BinLoadFlagSet(L"1"));
    EXPECT_FALSE(BinLoadFlagSet(nullptr));
}

TEST(BtFirmwareImage, DecidesTheStatusAndTheUploadOfTheFirstIdentification)
{
    // status and upload are separate answers: an adapter at 1.4 with an image at 1.5 and no flag
    // is reported as due, yet no upload starts. A null message means that none may be given.
    struct Case {
        double adapter;
        double image;
        bool autoFlag;
        bool verifyOnConnect;
        int32_t status;
        bool upload;
        const char* message;
    };
    const char* const kBoot = "Device is in boot block so forcing firmware update...";
    const char* const kAuto = "Updating firmware due to Auto-BinLoad flag being set...";
    const char* const kVerify = "Updating firmware during connect due to VerifyOnConnect-BinLoad flag being set...";
    // The rows fix the order of the checks. The boot block comes first, so 0.0001 with the auto
    // flag still gives the boot message, and it is recognised by a small value and not by exact
    // zero. The auto flag comes next and uploads whatever the versions, even 1.5 over 1.6. The
    // verify flag acts last and just for an older adapter: 1.4 uploads, 1.6 does not.
    const Case cases[] = {
        {1.5, 1.5, false, false, kFwCurrent, false, nullptr},
        {1.5, 1.5, true, false, kFwUploadDue, true, kAuto},
        {1.4, 1.5, false, false, kFwUploadDue, false, nullptr},
        {1.4, 1.5, false, true, kFwUploadDue, true, kVerify},
        {1.4, 1.5, true, true, kFwUploadDue, true, kAuto},
        {0.0, 1.5, false, false, kFwUploadDue, true, kBoot},
        {0.0001, 1.5, true, false, kFwUploadDue, true, kBoot},
        {1.6, 1.5, false, false, kFwAdapterNewer, false, nullptr},
        {1.6, 1.5, false, true, kFwAdapterNewer, false, nullptr},
        {1.6, 1.5, true, false, kFwUploadDue, true, kAuto},
    };
    for (const Case& c : cases) {
        // Versions and flags are printed together because several rows differ in a single flag.
        SCOPED_TRACE(testing::Message() << c.adapter << " " << c.image << " " << c.autoFlag << c.verifyOnConnect);
        const FirmwareDecision d = DecideFirmware(c.adapter, c.image, c.autoFlag, c.verifyOnConnect);
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.upload, c.upload);
        if (c.message == nullptr) {
            EXPECT_EQ(d.message, nullptr);
        } else {
            EXPECT_STREQ(d.message, c.message);
        }
    }
}

TEST(BtFirmwareStatus, BuildsTheImagePathOnlyFromADirectoryThatFits)
{
    // The image name is appended as it is, so the directory has to bring its own closing slash.
    BtDev_SetFirmwarePath("/data/fw/");
    ASSERT_TRUE(BuildFirmwarePath("osr.bin"));
    EXPECT_EQ(FirmwarePath(), "/data/fw/osr.bin");

    // A directory text too long is not kept cut: no image path at all.
    BtDev_SetFirmwarePath(std::string(kFirmwarePathSize, 'd').c_str());
    EXPECT_FALSE(BuildFirmwarePath("osr.bin"));
    // The path built above, "/data/fw/osr.bin", must not survive the failure, or a caller could go
    // on to open the image of the earlier directory.
    EXPECT_EQ(FirmwarePath(), "");

    // A directory that fits but leaves no room for the name.
    BtDev_SetFirmwarePath(std::string(kFirmwarePathSize - 5, 'd').c_str());
    // The directory takes kFirmwarePathSize - 5 characters and "osr.bin" 7 more, which is 2 over
    // the size even before a closing NUL.
    EXPECT_FALSE(BuildFirmwarePath("osr.bin"));
    BtDev_SetFirmwarePath(nullptr);
    EXPECT_FALSE(BuildFirmwarePath("osr.bin"));
}

TEST(BtFirmwareStatus, ReportsTheThreeValues)
{
    // These values are globals shared with the upload code and are not restored afterwards, so a
    // test that depends on them has to set them first.
    g_fw_stat.store(kFwUploading);
    g_fw_size.store(1200);
    g_fw_completed.store(500);
    unsigned status = 0;
    unsigned size = 0;
    unsigned sent = 0;
    BtDev_GetFirmwareStatus(&status, &size, &sent);
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(size, 1200u);
    EXPECT_EQ(sent, 500u);
    // Each pointer may be null, for a caller that does not want that value.
    BtDev_GetFirmwareStatus(nullptr, nullptr, nullptr);
}
