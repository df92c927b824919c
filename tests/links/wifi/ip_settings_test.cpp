// The IP address setting of the WiFi families: the pairing tool's
// directory, the bytes of the IP INI file, reading with defaults and
// writing only valid addresses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "rp1210/vci_type.h"
#include "links/wifi/wifi_ip_settings.h"

using velko_rp1210::Rp1210IpAddress;

namespace {

// Binary mode keeps each CR LF as stored, so the tests can compare whole files byte for byte. A
// file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Tells a missing file from an empty one, which ReadFile cannot do.
bool FileExists(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return in.good();
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Zeroing the record and copying at most size - 1 characters leaves the text NUL-terminated; a
// longer text is cut without notice.
Rp1210IpAddress Address(uint8_t type, const char* text)
{
    Rp1210IpAddress record;
    std::memset(&record, 0, sizeof(record));
    record.nType = type;
    std::strncpy(record.szAddress, text, sizeof(record.szAddress) - 1);
    return record;
}

// A fresh pairing-tool directory set for the process, family 1 by default.
class IpSettingsTest : public ::testing::Test {
protected:
    // Runs before each fixture test and sets both pieces of process-wide state, the directory and
    // the family, so what an earlier test left there does not matter.
    void SetUp() override
    {
        char pattern[] = "/tmp/velko_ip_ini_XXXXXX";
        // mkdtemp replaces the X characters in the array itself, so the pattern must be a writable
        // array and not a pointer to a literal.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // File names are appended directly to the directory, here and in BuildIpIniPath, so the
        // slash has to be part of it.
        m_dir = std::string(pattern) + "/";
        // Widening char by char is enough because the path is plain ASCII.
        const std::wstring wide(m_dir.begin(), m_dir.end());
        velko_wifi::WiFiDev_SetPairKitPath(wide.c_str());
        velko_rp1210::StoreVciType(1);
    }
    void TearDown() override
    {
        // The files go first, since a directory can be removed only when it is empty. Removing a
        // file that the test never wrote fails harmlessly.
        for (const char* name : {"px2_ip_adr.ini", "kv7_ip_adr.ini", "fq3_ip_adr.ini"}) {
            std::remove((m_dir + name).c_str());
        }
        std::remove(m_dir.c_str());
    }
    std::string Path(const char* name = "px2_ip_adr.ini") const { return m_dir + name; }

    std::string m_dir;
};

// Needs a process in which no directory has been set. The fixture's TearDown does not unset the
// path, so this test has to run before the tests that set one.
TEST(IpSettingsWithoutDirectory, GetAndSetFail)
{
    velko_rp1210::StoreVciType(1);
    Rp1210IpAddress record = Address(7, "untouched");
    EXPECT_EQ(velko_wifi::WiFiDev_GetIpAddress(&record), -1);
    // Without a directory the record stays as the caller filled it; no defaults are put in.
    EXPECT_EQ(record.nType, 7);
    EXPECT_STREQ(record.szAddress, "untouched");
    Rp1210IpAddress wanted = Address(1, "10.0.0.7");
    EXPECT_EQ(velko_wifi::WiFiDev_SetIpAddress(&wanted), -1);
}

TEST_F(IpSettingsTest, SetWritesTheFileOfTheFamilyByteForByte)
{
    Rp1210IpAddress wanted = Address(1, "192.168.0.10");
    ASSERT_EQ(velko_wifi::WiFiDev_SetIpAddress(&wanted), 0);
    EXPECT_EQ(ReadFile(Path()), "\r\n[SELECTED]\r\nIP=192.168.0.10\r\nTYPE=1\r\n");

    // A second write replaces both values in place.
    wanted = Address(2, "fe80::1:2");
    ASSERT_EQ(velko_wifi::WiFiDev_SetIpAddress(&wanted), 0);
    // Comparing the whole file shows that no second section was added and that nothing remains of
    // the old address, which was longer (12 characters against 9).
    EXPECT_EQ(ReadFile(Path()), "\r\n[SELECTED]\r\nIP=fe80::1:2\r\nTYPE=2\r\n");

    // Starts from type 0 and an empty text, so the values checked below must come from the call.
    Rp1210IpAddress read = Address(0, "");
    EXPECT_EQ(velko_wifi::WiFiDev_GetIpAddress(&read), 0);
    EXPECT_EQ(read.nType, 2);
    EXPECT_STREQ(read.szAddress, "fe80::1:2");
}

TEST_F(IpSettingsTest, EachFamilyHasItsOwnFile)
{
    const struct {
        int family;
        const char* file;
    } families[] = {{1, "px2_ip_adr.ini"}, {2, "kv7_ip_adr.ini"}, {3, "fq3_ip_adr.ini"}};
    for (const auto& f : families) {
        velko_rp1210::StoreVciType(f.family);
        const std::string text = "10.0.0." + std::to_string(f.family);
        Rp1210IpAddress wanted = Address(1, text.c_str());
        ASSERT_EQ(velko_wifi::WiFiDev_SetIpAddress(&wanted), 0);
        EXPECT_NE(ReadFile(Path(f.file)).find("IP=" + text + "\r\n"), std::string::npos) << f.file;
    }
    // These families have no IP file, so both calls fail even though the directory is set and
    // writable.
    for (int family : {0, 4, 5, 6}) {
        velko_rp1210::StoreVciType(family);
        Rp1210IpAddress record = Address(1, "10.0.0.9");
        EXPECT_EQ(velko_wifi::WiFiDev_SetIpAddress(&record), -1) << family;
        EXPECT_EQ(velko_wifi::WiFiDev_GetIpAddress(&record), -1) << family;
    }
}

// A missing file, section or key gives the default with result 0. A TYPE that is present but empty
// or not a number gives -1, yet the record still receives type 1 and the address from the file.
TEST_F(IpSettingsTest, GetReadsTypeAndAddressWithDefaults)
{
    const struct {
        const char* file;  // null: no file
        int result;
        int type;
        const char* address;
    } cases[] = {
        {nullptr, 0, 1, "192.168.4.1"},
        {"[SELECTED]\nTYPE=1\n", 0, 1, "192.168.4.1"},
        {"[SELECTED]\r\nIP=10.1.2.3\r\nTYPE=2\r\n", 0, 2, "10.1.2.3"},
        {"[SELECTED]\nIP=10.1.2.3\nTYPE=x\n", -1, 1, "10.1.2.3"},
        {"[SELECTED]\nIP=10.1.2.3\nTYPE=\n", -1, 1, "10.1.2.3"},
        {"[SELECTED]\nIP=10.1.2.3\n", 0, 1, "10.1.2.3"},
        {"[OTHER]\nIP=10.1.2.3\nTYPE=2\n", 0, 1, "192.168.4.1"},
        // Only 50 characters of the address are read.
        {"[SELECTED]\nIP=0123456789012345678901234567890123456789012345678901234567\n", 0, 1,
         "01234567890123456789012345678901234567890123456789"},
    };
    for (const auto& c : cases) {
        // Removes the previous case's file, so that the case without a file really finds none.
        std::remove(Path().c_str());
        if (c.file != nullptr) {
            WriteFile(Path(), c.file);
        }
        Rp1210IpAddress record;
        // The 0xEE fill shows which bytes the call writes: 50 characters take indexes 0 to 49, the
        // NUL takes 50, and 51 must keep the fill.
        std::memset(&record, 0xEE, sizeof(record));
        EXPECT_EQ(velko_wifi::WiFiDev_GetIpAddress(&record), c.result) << (c.file ? c.file : "no file");
        EXPECT_EQ(record.nType, c.type);
        EXPECT_STREQ(record.szAddress, c.address);
        // Nothing past the 50 characters and the NUL is written.
        EXPECT_EQ(static_cast<uint8_t>(record.szAddress[51]), 0xEE);
    }
}

// Type 1 takes only IPv4 text and type 2 only IPv6 text, so a valid address under the wrong type
// is refused as well. A line break in the text would add lines or a section to the INI file.
TEST_F(IpSettingsTest, SetRefusesAnythingButAValidAddressAndLeavesTheFileUntouched)
{
    const std::string original = "[SELECTED]\r\nIP=10.9.9.9\r\nTYPE=1\r\n";
    const struct {
        int type;
        const char* text;
    } refused[] = {
        {3, "10.0.0.1"},
        {0, "10.0.0.1"},
        {1, ""},
        {1, "10.0.0"},
        {1, "10.0.0.256"},
        {1, "10.0.0.1 "},
        {1, " 10.0.0.1"},
        {1, "10.0.0.1\r\nTYPE=2"},
        {1, "10.0.0.1\n[EVIL]"},
        {1, "10.0.0.1;rm"},
        {1, "fe80::1"},
        {1, "adapter.local"},
        {2, "10.0.0.1"},
        {2, "fe80::1::2"},
        {2, "fe80::1%eth0"},
        {2, "fe80::g"},
    };
    for (const auto& r : refused) {
        // Restores the file for each case, so one case that changed it cannot affect the next.
        WriteFile(Path(), original);
        Rp1210IpAddress record = Address(static_cast<uint8_t>(r.type), r.text);
        EXPECT_EQ(velko_wifi::WiFiDev_SetIpAddress(&record), -1) << r.type << " " << r.text;
        EXPECT_EQ(ReadFile(Path()), original) << r.text;
    }
    // A text that fills the record without a NUL is refused too.
    Rp1210IpAddress unterminated;
    unterminated.nType = 1;
    // Address() cannot build this record because it leaves room for a NUL, so the array is filled
    // directly.
    std::memset(unterminated.szAddress, '1', sizeof(unterminated.szAddress));
    EXPECT_EQ(velko_wifi::WiFiDev_SetIpAddress(&unterminated), -1);
    EXPECT_EQ(ReadFile(Path()), original);
    EXPECT_EQ(velko_wifi::WiFiDev_SetIpAddress(nullptr), -1);
    EXPECT_EQ(velko_wifi::WiFiDev_GetIpAddress(nullptr), -1);
}

// Covers the start without a file: a refused write must not leave even an empty one behind.
TEST_F(IpSettingsTest, SetWithTypeThreeCreatesNoFile)
{
    Rp1210IpAddress record = Address(3, "10.0.0.1");
    EXPECT_EQ(velko_wifi::WiFiDev_SetIpAddress(&record), -1);
    EXPECT_FALSE(FileExists(Path()));
}

// The text must come back exactly as given, not normalised: 2001:db8:0:0:0:0:2:1 keeps its zeros.
// The file stays between rounds, so later addresses overwrite earlier ones.
TEST_F(IpSettingsTest, SetAcceptsTheUsualAddressForms)
{
    const struct {
        int type;
        const char* text;
    } accepted[] = {
        {1, "0.0.0.0"}, {1, "255.255.255.255"}, {1, "10.20.30.40"},
        {2, "::1"},     {2, "fe80::abcd:1"},    {2, "2001:db8:0:0:0:0:2:1"},
        {2, "::ffff:192.168.1.1"},
    };
    for (const auto& a : accepted) {
        Rp1210IpAddress record = Address(static_cast<uint8_t>(a.type), a.text);
        EXPECT_EQ(velko_wifi::WiFiDev_SetIpAddress(&record), 0) << a.text;
        Rp1210IpAddress read = Address(0, "");
        EXPECT_EQ(velko_wifi::WiFiDev_GetIpAddress(&read), 0);
        EXPECT_EQ(read.nType, a.type);
        EXPECT_STREQ(read.szAddress, a.text);
    }
}

TEST_F(IpSettingsTest, SetFailsWhenTheFileCannotBeWritten)
{
    // Replaces the directory from SetUp. TearDown works from m_dir and still cleans up the real
    // one.
    velko_wifi::WiFiDev_SetPairKitPath(L"/nonexistent-velko-dir/");
    Rp1210IpAddress record = Address(1, "10.0.0.1");
    EXPECT_EQ(velko_wifi::WiFiDev_SetIpAddress(&record), -1);
    // The read falls back to the built-in address.
    EXPECT_EQ(velko_wifi::WiFiDev_GetIpAddress(&record), 0);
    EXPECT_STREQ(record.szAddress, "192.168.4.1");
}

// Leaves the cut path set for the process, so a later test that needs a directory must set its
// own.
TEST(IpSettingsPaths, PairKitPathIsCutAt4095Characters)
{
    const std::wstring longDir(5000, L'd');
    velko_wifi::WiFiDev_SetPairKitPath(longDir.c_str());
    wchar_t copy[velko_wifi::kPairKitPathSize];
    ASSERT_TRUE(velko_wifi::CopyPairKitPath(copy, velko_wifi::kPairKitPathSize));
    EXPECT_EQ(wcslen(copy), 4095u);
    // The IP INI path would not fit: refused, not cut.
    wchar_t path[velko_wifi::kPairKitPathSize];
    // The 14 characters of px2_ip_adr.ini would make 4095 + 14 = 4109; a cut path would name a
    // different file.
    EXPECT_FALSE(velko_wifi::BuildIpIniPath(copy, 1, path, velko_wifi::kPairKitPathSize));
    EXPECT_TRUE(velko_wifi::BuildIpIniPath(L"/data/", 2, path, velko_wifi::kPairKitPathSize));
    EXPECT_STREQ(path, L"/data/kv7_ip_adr.ini");
    // Family 4 has no file name, so this fails although the path would be short enough.
    EXPECT_FALSE(velko_wifi::BuildIpIniPath(L"/data/", 4, path, velko_wifi::kPairKitPathSize));
}

}  // namespace
