// fopenLINUX and the in-place upper-casing helpers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "portability/file_calls.h"

namespace {

// Gives each test its own temporary directory, so the files of one run cannot meet those of
// another.
class FileCallsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/velko_file_calls_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_dir = pattern;
    }
    void TearDown() override
    {
        // The file must go first, since rmdir removes only an empty directory; where a test made
        // no file, the failed unlink is ignored.
        unlink((m_dir + "/a.ini").c_str());
        rmdir(m_dir.c_str());
    }
    std::string m_dir;
};

}  // namespace

TEST_F(FileCallsTest, BackslashesBecomeSlashes)
{
    std::string windowsPath = m_dir;
    for (char& c : windowsPath) {
        if (c == '/') {
            c = '\\';
        }
    }
    windowsPath += "\\a.ini";
    FILE* written = fopenLINUX(windowsPath.c_str(), "w");
    ASSERT_NE(nullptr, written);
    fputs("x", written);
    fclose(written);

    // Widening char by char works because the path is plain ASCII. Reading back the x shows that
    // both calls reached the same file.
    FILE* read = _tfopenLINUX(std::wstring(windowsPath.begin(), windowsPath.end()).c_str(), L"r");
    ASSERT_NE(nullptr, read);
    EXPECT_EQ('x', fgetc(read));
    fclose(read);
}

TEST_F(FileCallsTest, NullOrMissingGivesNull)
{
    EXPECT_EQ(nullptr, fopenLINUX(nullptr, "r"));
    EXPECT_EQ(nullptr, fopenLINUX("/tmp/x", nullptr));
    EXPECT_EQ(nullptr, _tfopenLINUX(nullptr, L"r"));
    EXPECT_EQ(nullptr, fopenLINUX((m_dir + "\\missing.ini").c_str(), "r"));
    // A 300-byte name is over the 255-byte limit usual on Linux file systems.
    std::string longPath = m_dir + "/" + std::string(300, 'a');
    EXPECT_EQ(nullptr, fopenLINUX(longPath.c_str(), "r"));  // no crash, no truncated open
}

TEST(CaseHelpers, OnlyAsciiLettersChange)
{
    // The byte \xe9 is a lower-case letter in Latin-1, so a locale-aware conversion could change
    // it.
    char narrow[] = "j1939 can-iso15765 \xe9";
    EXPECT_EQ(narrow, _struprLINUX(narrow));
    EXPECT_STREQ("J1939 CAN-ISO15765 \xe9", narrow);

    wchar_t wide[] = L"j1939:baud=auto \u00e9";
    EXPECT_EQ(wide, _tcsuprLINUX(wide));
    EXPECT_STREQ(L"J1939:BAUD=AUTO \u00e9", wide);

    EXPECT_EQ(nullptr, _struprLINUX(nullptr));
    EXPECT_EQ(nullptr, _tcsuprLINUX(nullptr));
}
