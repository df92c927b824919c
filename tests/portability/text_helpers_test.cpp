// Conversions, the wide formatter, line readers, byte order and CRC.
#include "portability/byte_order.h"
#include "portability/crc.h"
#include "portability/line_reader.h"
#include "portability/text_conversion.h"
#include "portability/wide_format.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

// Marks cells before a call, so that a terminator or character written too far shows up as a
// missing '#'.
constexpr wchar_t kFill = L'#';

TEST(TextConversion, AsciiToMbsTerminatesOnlyWhenTheWholeTextFits)
{
    wchar_t dst[8];
    wmemset(dst, kFill, 8);
    // Being cut by the count is still a success: 3 of 5 characters are stored and the result is 1.
    EXPECT_EQ(AsciiToMBS(dst, "abcde", 3), 1);
    EXPECT_EQ(std::wstring(dst, 4), L"abc#");  // no terminator when cut

    wmemset(dst, kFill, 8);
    EXPECT_EQ(AsciiToMBS(dst, "abcde", 5), 1);
    // Compares 7 cells by explicit length because the terminator at index 5 would end an ordinary
    // string. Index 6 must be untouched.
    EXPECT_EQ(std::wstring(dst, 7), std::wstring(L"abcde\0#", 7));

    wmemset(dst, kFill, 8);
    // A count of -1 converts the text up to its own end and terminates it.
    EXPECT_EQ(AsciiToMBS(dst, "abc", -1), 1);
    EXPECT_STREQ(dst, L"abc");

    EXPECT_EQ(AsciiToMBS(nullptr, "abc", 3), 0);
    EXPECT_EQ(AsciiToMBS(dst, nullptr, 3), 0);
    EXPECT_EQ(AsciiToMBS(dst, "a\xff", 5), 0);  // not valid multibyte text
}

TEST(TextConversion, MbsToAsciiFollowsTheSameRules)
{
    char dst[8];
    memset(dst, '#', 8);
    EXPECT_EQ(MBSToAscii(dst, L"abcde", 3), 1);
    EXPECT_EQ(std::string(dst, 4), "abc#");
    memset(dst, '#', 8);
    EXPECT_EQ(MBSToAscii(dst, L"abcde", 5), 1);
    EXPECT_EQ(std::string(dst, 7), std::string("abcde\0#", 7));
    EXPECT_EQ(MBSToAscii(dst, nullptr, 3), 0);
    EXPECT_EQ(MBSToAscii(nullptr, L"a", 3), 0);
}

TEST(TextConversion, WindowsStyleConversionsHonourTheDestinationLength)
{
    wchar_t wide[8];
    wmemset(wide, kFill, 8);
    // The result is 3 and no terminator is written. The Win32 function of this name includes the
    // terminator when the length is -1, so callers here must add it themselves.
    EXPECT_EQ(MultiByteToWideChar(0, 0, "abc", -1, wide, 8), 3);
    EXPECT_EQ(std::wstring(wide, 4), L"abc#");  // no terminator
    wmemset(wide, kFill, 8);
    // Too little room gives 0, yet the first 4 characters have been stored.
    EXPECT_EQ(MultiByteToWideChar(0, 0, "abcdef", -1, wide, 4), 0);
    EXPECT_EQ(std::wstring(wide, 5), L"abcd#");  // nothing past the room
    // With a destination length of 0 the call only measures. The 6 leaves out the terminator, so a
    // buffer for it needs 7.
    EXPECT_EQ(MultiByteToWideChar(0, 0, "abcdef", -1, nullptr, 0), 6);

    char narrow[8];
    memset(narrow, '#', 8);
    EXPECT_EQ(WideCharToMultiByte(0, 0, L"abc", -1, narrow, 8, nullptr, nullptr), 3);
    EXPECT_EQ(std::string(narrow, 4), "abc#");
    memset(narrow, '#', 8);
    EXPECT_EQ(WideCharToMultiByte(0, 0, L"abcdef", -1, narrow, 2, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(narrow, 3), "ab#");

    wmemset(wide, kFill, 8);
    // A cut text fills all 8 cells and leaves no terminator, so the destination must not be read
    // as a string after a result of 0.
    EXPECT_EQ(AsciiToMBSEx(wide, "abcdefghij", 8), 0);
    EXPECT_EQ(std::wstring(wide, 8), L"abcdefgh");
    EXPECT_EQ(AsciiToMBSEx(wide, "ab", 8), 2);

    memset(narrow, '#', 8);
    EXPECT_EQ(MBSToAsciiEx(narrow, L"abc", 8), 3);
    EXPECT_STREQ(narrow, "abc");
    memset(narrow, '#', 8);
    // This direction keeps the last of the 4 cells for the terminator, so only "abc" is stored,
    // and the result is again 0.
    EXPECT_EQ(Make_ASCII(narrow, L"abcdefghij", 4), 0);
    EXPECT_EQ(std::string(narrow, 5), std::string("abc\0#", 5));
    // An empty text also returns 0, so 0 alone does not tell that something was cut.
    EXPECT_EQ(MBSToAsciiEx(narrow, L"", 1), 0);
    EXPECT_STREQ(narrow, "");
}

TEST(TextConversion, RawWideningConvertsEachByte)
{
    wchar_t wide[4];
    wmemset(wide, kFill, 4);
    // Each byte becomes the character with the same number and is not decoded: 0xe9 stays 0xe9 and
    // is not sign-extended. No terminator follows, as wide[3] shows.
    EXPECT_EQ(AsciiToMBSRaw("ab\xe9", 3, wide, 3), 1);
    EXPECT_EQ(wide[0], L'a');
    EXPECT_EQ(wide[1], L'b');
    EXPECT_EQ(wide[2], static_cast<wchar_t>(0xe9));
    EXPECT_EQ(wide[3], kFill);
    // Three bytes do not fit in 2 cells, so the call reports 0.
    EXPECT_EQ(AsciiToMBSRaw("abc", 3, wide, 2), 0);
}

TEST(WideFormat, PercentSTakesAWideText)
{
    wchar_t converted[kConvertedFormatRoom];
    // Each %s grows by one character to %ls, so 10 characters become 13 here; the destination
    // needs that extra room. %d is left as it is.
    EXPECT_STREQ(ConvertToWCharPrintFormat(converted, L"%s=%d %s%s"), L"%ls=%d %ls%ls");
    EXPECT_EQ(ConvertToWCharPrintFormat(nullptr, L"%s"), nullptr);

    wchar_t buffer[600];
    EXPECT_EQ(_sprintf(buffer, L"%s:%d", L"J1939", 42), 8);
    EXPECT_STREQ(buffer, L"J1939:42");
    EXPECT_EQ(_sprintf(nullptr, L"x"), -1);
    EXPECT_EQ(_sprintf(buffer, nullptr), -1);

    // At most 512 characters with the terminator.
    std::wstring longText(600, L'x');
    EXPECT_LT(_sprintf(buffer, L"%s", longText.c_str()), 0);
    std::wstring fits(511, L'y');
    // 511 characters and the terminator use the 512 exactly.
    EXPECT_EQ(_sprintf(buffer, L"%s", fits.c_str()), 511);

    wchar_t small[6];
    // Five characters and the terminator fill all 6 cells; the six characters of the next call no
    // longer fit.
    EXPECT_EQ(swprintf_c(small, 6, L"%s", L"abcde"), 5);
    EXPECT_STREQ(small, L"abcde");
    EXPECT_LT(_sprintf_s(small, 6, L"%s", L"abcdef"), 0);
    // The converted format itself must fit in size - 1 characters.
    EXPECT_EQ(_sprintf_s(small, 6, L"ab%scd", L""), -1);
}

TEST(WideFormat, WideOutputGoesThroughNarrowStdio)
{
    // An array and not a pointer to a literal, because mkstemp writes the final name over the X
    // characters.
    char path[] = "/tmp/velko_wide_output_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Empties the buffer before the descriptor is switched, or earlier output would land in the
    // temporary file.
    fflush(stdout);
    // Keeps the real standard output, so that it can be put back below.
    int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_GE(dup2(fd, STDOUT_FILENO), 0);

    // Narrow output surrounds the wide call, so the file shows both that the order is kept and
    // that narrow printing still works afterwards.
    printf("narrow1 ");
    int printed = wprintf_c(L"%s=%d ", L"wide", 7);
    printf("narrow2");
    // A mode of 0 only asks for the orientation and does not set it. A positive answer would mean
    // a wide stream, on which printf must not be used.
    int orientation = fwide(stdout, 0);
    // Must come before the descriptor is restored, or the buffered text would go to the real
    // standard output and not to the file.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);

    EXPECT_EQ(printed, 7);
    EXPECT_LE(orientation, 0) << "stdout must stay byte oriented";
    FILE* in = fdopen(fd, "rb");
    ASSERT_NE(in, nullptr);
    // fd shares its file offset with the descriptor that was written through, so it stands at the
    // end and has to go back to the start.
    rewind(in);
    char text[64] = {};
    size_t length = fread(text, 1, sizeof(text) - 1, in);
    fclose(in);
    unlink(path);
    EXPECT_EQ(std::string(text, length), "narrow1 wide=7 narrow2");
    EXPECT_EQ(wprintf_c(nullptr), -1);
}

// The last literal is in two pieces because 'b' is a hexadecimal digit and would otherwise become
// part of the \x escape.
TEST(WideFormat, NarrowForOutputReplacesWhatItCannotShow)
{
    EXPECT_EQ(NarrowForOutput(L"ok"), "ok");
    EXPECT_EQ(NarrowForOutput(nullptr), "");
    // In the C locale nothing beyond ASCII can be shown.
    EXPECT_EQ(NarrowForOutput(L"a\x20AC" L"b"), "a?b");
}

// Gives each test its own temporary file, which tmpfile removes when TearDown closes it. A test
// calls Write first and then reads lines from m_file.
class LineReaderTest : public ::testing::Test {
protected:
    void SetUp() override { m_file = tmpfile(); ASSERT_NE(m_file, nullptr); }
    void TearDown() override { fclose(m_file); }
    void Write(const std::string& bytes)
    {
        fwrite(bytes.data(), 1, bytes.size(), m_file);
        // Reading has to begin at the first byte, and C also requires a reposition or flush
        // between writing and reading one stream.
        rewind(m_file);
    }
    FILE* m_file = nullptr;
};

TEST_F(LineReaderTest, LinesEndAtCrLfOrLf)
{
    // The '\r' inside "thr\ree" is ordinary text, since no '\n' follows it. The last line has no
    // line end and is still returned; only the call after it gives null.
    Write("one\r\ntwo\nthr\ree\r\n\nlast");
    char line[32];
    const char* expected[] = {"one", "two", "thr\ree", "", "last"};
    for (const char* text : expected) {
        ASSERT_EQ(myfgets(line, sizeof(line), m_file), line);
        EXPECT_STREQ(line, text);
    }
    EXPECT_EQ(myfgets(line, sizeof(line), m_file), nullptr);
    EXPECT_EQ(myfgets(nullptr, 8, m_file), nullptr);
    EXPECT_EQ(myfgets(line, 8, nullptr), nullptr);
}

TEST_F(LineReaderTest, LongLineIsCutAndItsRestDropped)
{
    // Of the 3000 characters 2047 are kept beside the terminator. The other 953 are skipped up to
    // the line end, so the next call returns "next" and not the remainder.
    Write(std::string(3000, 'k') + "\r\nnext\n");
    wchar_t line[2048];
    ASSERT_EQ(myfgetws(line, 2048, m_file), line);
    EXPECT_EQ(std::wstring(line), std::wstring(2047, L'k'));
    ASSERT_EQ(myfgetws(line, 2048, m_file), line);
    EXPECT_STREQ(line, L"next");
    EXPECT_EQ(myfgetws(line, 2048, m_file), nullptr);
}

TEST_F(LineReaderTest, ByteOutsideAsciiIsNotTheEndOfTheStream)
{
    // The lone byte 0xe9 must come back as the character 0xe9, and the line after it must still be
    // readable.
    Write("Name=Caf\xe9\nAfter=1\n");
    wchar_t line[64];
    ASSERT_EQ(myfgetws(line, 64, m_file), line);
    EXPECT_STREQ(line, L"Name=Caf\x00e9");
    ASSERT_EQ(myfgetws(line, 64, m_file), line);
    EXPECT_STREQ(line, L"After=1");
}

TEST(ByteOrder, ReadsAndWrites)
{
    const BYTE bytes[] = {0x11, 0x22, 0x33, 0x44};
    WORD w = 0;
    DWORD d = 0;
    // The type of the destination sets the width: a WORD takes the first 2 bytes and a DWORD all
    // 4.
    GetBigEndian(w, bytes);
    EXPECT_EQ(w, 0x1122);
    GetBigEndian(d, bytes);
    EXPECT_EQ(d, 0x11223344u);
    GetLittleEndian(w, bytes);
    EXPECT_EQ(w, 0x2211);
    GetLittleEndian(d, bytes);
    EXPECT_EQ(d, 0x44332211u);

    // PutBigEndian stores the least significant byte first.
    BYTE out[4] = {};
    PutBigEndian(out, 0x11223344u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "\x44\x33\x22\x11");
    GetLittleEndian(d, out);
    EXPECT_EQ(d, 0x11223344u);

    // The value 1.0 as an IEEE 754 double, 0x3FF0000000000000, with the lowest byte first.
    const BYTE one[] = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
    double value = 0;
    GetLittleEndian(value, one);
    EXPECT_EQ(value, 1.0);

    d = 0x11223344u;
    Reorder(d);
    EXPECT_EQ(d, 0x44332211u);
    w = 0x1122;
    Reorder(w);
    EXPECT_EQ(w, 0x2211);
    EXPECT_EQ(MYNTOHL(0x01020304u), 0x04030201u);
    EXPECT_EQ(MYHTONL(0xA0B0C0D0u), 0xD0C0B0A0u);
}

TEST(Crc16, KnownValues)
{
    const BYTE abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(Crc16(abc, 3, 0xFFFF), 0x514A);
    EXPECT_EQ(Crc16(abc, 3, 0), 0x9DD6);
    const BYTE digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(Crc16(digits, 9, 0xFFFF), 0x29B1);  // CRC-16/CCITT-FALSE
    EXPECT_EQ(Crc16(digits, 9, 0), 0x31C3);       // CRC-16/XMODEM
    // Continuing a CRC over a second block gives the CRC of the whole.
    EXPECT_EQ(Crc16(digits + 4, 5, Crc16(digits, 4, 0xFFFF)), 0x29B1);
    // With no bytes to process the start value comes back unchanged.
    EXPECT_EQ(Crc16(abc, 0, 0x1234), 0x1234);
}

} // namespace
