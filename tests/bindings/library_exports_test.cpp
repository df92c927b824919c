// Each family library loaded as a host loads it (dlopen, RTLD_LOCAL): its
// unprefixed functions serve its own family and reach the driver's answers
// (one case of each: the answers themselves are the driver's tests), the
// answers that need no adapter on one library (vendor ioctls without a
// client), and two libraries in one process keep their own state.
// The libraries are loaded from VELKO_TEST_LIBRARY_DIR.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include "support/family_library.h"

namespace {

using namespace velko_test;

// Drives the libraries through function pointers looked up by export name, without ever connecting
// a client. Each row of the table supplies the library to load, the family that decides which
// answers apply, and the adapter type that ioctl 0x20006 must report. The fixture loads the row's
// library for every parameterized case; the last case holds two libraries at once and compares
// their answers.
struct LibraryCase {
    const char* name;
    int family;
    uint32_t adapterType;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LibraryCase; without it a failure would print the row's raw bytes.
void PrintTo(const LibraryCase& library, std::ostream* out) { *out << "lib" << library.name; }

// Family 3 has no row, as no library is loaded for it here; its exports are reached by their
// frdr32 prefix inside the other libraries.
const LibraryCase kLibraries[] = {
    {"pxdr32", 1, 0x7042}, {"kov7r32", 2, 0x7057}, {"osrr32", 4, 0x714A},
    {"tvxr32", 5, 0x7148}, {"osr16r32", 6, 0x714B},
};

class EachLibrary : public ::testing::TestWithParam<LibraryCase> {
protected:
    FamilyLibrary m_lib{GetParam().name};
    // Initialized from m_lib, so it has to stay declared after it.
    IoctlFn m_ioctl = m_lib.Get<IoctlFn>("RP1210_Ioctl");
};

TEST_P(EachLibrary, UnprefixedFunctionsServeTheLibrarysFamily)
{
    uint32_t code = 0;
    EXPECT_EQ(m_ioctl(0, 0x20006, nullptr, &code), 0);
    EXPECT_EQ(code, GetParam().adapterType);

    // The prefixed exports of every other family are there too and answer
    // for their own family.
    for (const LibraryCase& other : kLibraries) {
        auto ioctl = m_lib.Get<IoctlFn>(std::string(other.name) + "_RP1210_Ioctl");
        // Cleared before each call, so that a type left by the previous family cannot pass for
        // this one's answer.
        code = 0;
        EXPECT_EQ(ioctl(0, 0x20006, nullptr, &code), 0);
        EXPECT_EQ(code, other.adapterType) << other.name;
    }
    auto frdr = m_lib.Get<IoctlFn>("frdr32_RP1210_Ioctl");
    EXPECT_EQ(frdr(0, 0x20006, nullptr, &code), 0);
    EXPECT_EQ(code, 0x7052u);
}

TEST_P(EachLibrary, ReadVersionWritesOneCharacterIntoEachPlace)
{
    char places[4][3];
    // The filler shows how far each write goes: "1xx" means one character and no terminator, which
    // is why the strings below are built with an explicit length.
    memset(places, 'x', sizeof places);
    m_lib.Get<ReadVersionFn>("RP1210_ReadVersion")(places[0], places[1], places[2], places[3]);
    EXPECT_EQ(std::string(places[0], 3), "1xx");
    EXPECT_EQ(std::string(places[1], 3), "3xx");
    EXPECT_EQ(std::string(places[2], 3), "3xx");
    EXPECT_EQ(std::string(places[3], 3), "0xx");
}

// The texts come from the driver's error table (its cases: error_strings_test).
TEST_P(EachLibrary, ErrorTexts)
{
    char text[80];
    EXPECT_EQ(m_lib.Get<GetErrorMsgFn>("RP1210_GetErrorMsg")(266, text), 0);
    EXPECT_STREQ(text, "ERR_MESSAGE_TOO_SHORT");

    int subError = 7;
    strcpy(text, "old");
    EXPECT_EQ(m_lib.Get<GetLastErrorMsgFn>("RP1210_GetLastErrorMsg")(141, &subError, text, 0), 154);
    EXPECT_EQ(subError, -1);
    EXPECT_STREQ(text, "");
}

TEST_P(EachLibrary, CallsForAClientThatDoesNotExist)
{
    char buffer[64] = "untouched";
    EXPECT_EQ(m_lib.Get<ClientDisconnectFn>("RP1210_ClientDisconnect")(3), 129);
    // Reads report errors as negative numbers, since a positive result is a message length; the
    // other calls return the code itself.
    EXPECT_EQ(m_lib.Get<ReadMessageFn>("RP1210_ReadMessage")(3, buffer, sizeof buffer, 0), -129);
    EXPECT_EQ(m_lib.Get<SendMessageFn>("RP1210_SendMessage")(3, buffer, 8, 0, 0), 129);
    EXPECT_EQ(m_lib.Get<SendCommandFn>("RP1210_SendCommand")(100, 77, buffer, 5), 129);
    EXPECT_EQ(m_lib.Get<GetHardwareStatusFn>("RP1210_GetHardwareStatus")(3, buffer, 24, 0), 129);
    EXPECT_EQ(m_lib.Get<ReadDetailedVersionFn>("RP1210_ReadDetailedVersion")(-1, buffer, buffer, buffer), 129);
    EXPECT_EQ(m_lib.Get<ReadSerialNumberFn>("RP1210_ReadSerialNumber")(128, buffer), 129);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(m_ioctl(3, 1, nullptr, nullptr), 129);
    EXPECT_EQ(m_ioctl(3, 0x20005, nullptr, nullptr), 129);
}

TEST_P(EachLibrary, IpAddressIoctlsAnswerForWifiFamiliesOnly)
{
    uint8_t address[66] = {};
    short result = m_ioctl(0, 0x20000, nullptr, address);
    if (GetParam().family <= 3) {
        // No pairing-tool file in the root directory: the built-in address.
        EXPECT_EQ(result, 0);
        EXPECT_EQ(address[0], 1);
    } else {
        EXPECT_EQ(result, 600);
    }
    // Refused for the WiFi families too, and with 600 rather than the 601 that a null request
    // gets.
    uint8_t request[66] = {3};
    EXPECT_EQ(m_ioctl(0, 0x20001, request, nullptr), 600);
}

// The library name becomes part of the test name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Libraries, EachLibrary, ::testing::ValuesIn(kLibraries),
                         [](const ::testing::TestParamInfo<LibraryCase>& info) { return std::string(info.param.name); });

// The vendor ioctls without a client answer alike in every library: they
// are checked on one.
class OneLibrary : public ::testing::Test {
protected:
    FamilyLibrary m_lib{"tvxr32"};
    IoctlFn m_ioctl = m_lib.Get<IoctlFn>("RP1210_Ioctl");
};

TEST_F(OneLibrary, VendorIoctlsWithNullRecordsAreRefused)
{
    for (unsigned long id : {0x20000ul, 0x20001ul, 0x20002ul, 0x20003ul, 0x20004ul}) {
        EXPECT_EQ(m_ioctl(0, id, nullptr, nullptr), 601) << std::hex << id;
    }
    uint8_t record[4 + 256] = {};
    EXPECT_EQ(m_ioctl(0, 0x20002, nullptr, record), 601);
    EXPECT_EQ(m_ioctl(0, 0x20003, record, nullptr), 601);
    // The adapter type with no output keeps its own answer.
    EXPECT_EQ(m_ioctl(0, 0x20006, nullptr, nullptr), 129);
}

TEST_F(OneLibrary, FirmwareStatusWithoutAnUpdate)
{
    uint32_t status[3] = {99, 99, 99};
    EXPECT_EQ(m_ioctl(0, 0x20004, nullptr, status), 0);
    EXPECT_EQ(status[0], 6u);
    EXPECT_EQ(status[1], 0u);
    EXPECT_EQ(status[2], 0u);
}

TEST_F(OneLibrary, DiscoveryWithNoRoomListsNothing)
{
    int32_t request[2] = {0, 0};
    uint8_t result[4 + 256];
    memset(result, 0xAA, sizeof result);
    EXPECT_EQ(m_ioctl(0, 0x20003, request, result), 0);
    int32_t count;
    memcpy(&count, result, sizeof count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(request[1], 0);
}

TEST(TwoLibraries, KeepTheirOwnFamilyInOneProcess)
{
    FamilyLibrary px("pxdr32");
    FamilyLibrary tvx("tvxr32");
    auto pxIoctl = px.Get<IoctlFn>("RP1210_Ioctl");
    auto tvxIoctl = tvx.Get<IoctlFn>("RP1210_Ioctl");
    uint32_t code = 0;
    // Both libraries export the same unprefixed name, so each pointer has to come from its own
    // handle. The code is not cleared in between: 0x7148 left over from the first call would fail
    // the check for 0x7042.
    EXPECT_EQ(tvxIoctl(0, 0x20006, nullptr, &code), 0);
    EXPECT_EQ(code, 0x7148u);
    EXPECT_EQ(pxIoctl(0, 0x20006, nullptr, &code), 0);
    EXPECT_EQ(code, 0x7042u);
    // libtvxr32's family number is its own: libpxdr32's calls did not change it.
    EXPECT_EQ(tvx.Get<IoctlFn>("tvxr32_RP1210_Ioctl_Proxy")(0, 0x20000, nullptr, &code), 600);
}

}  // namespace
