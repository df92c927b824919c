/*
 * Checks wide-string helpers for comparing, copying, trimming, number parsing and splitting,
 * including their answers to null. Comparing and trimming run through tables of cases, the rest
 * through single calls. Upper-casing, trimming and splitting change the text they are given, so
 * those tests pass writable buffers and not literals. Splitting also remembers its place between
 * calls, so the order of those calls matters.
 */
#include "portability/wide_string.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct CompareCase {
    const wchar_t* a;
    const wchar_t* b;
    int expected;
};

// Expects exactly -1, 0 or 1 and not just a sign. Null sorts below the empty text and equals only
// another null.
TEST(WideString, StricmpComparesWithoutRegardToCase)
{
    const CompareCase cases[] = {
        {L"J1939", L"j1939", 0},
        {L"Kwp2000", L"KWP2000", 0},
        {L"abc", L"abd", -1},
        {L"abd", L"ABC", 1},
        {L"ab", L"abc", -1},
        {L"abc", L"ab", 1},
        {nullptr, L"", -1},
        {L"", nullptr, 1},
        {nullptr, nullptr, 0},
        {L"", L"", 0},
    };
    for (const CompareCase& c : cases) {
        // Null is replaced in the message because a null character pointer must not be streamed.
        EXPECT_EQ(_stricmp(c.a, c.b), c.expected)
            << (c.a ? c.a : L"(null)") << " vs " << (c.b ? c.b : L"(null)");
    }
    EXPECT_EQ(_stricmp_ascii("Iso15765", "ISO15765"), 0);
    EXPECT_EQ(_stricmp_ascii("A", "b"), -1);
    EXPECT_EQ(_stricmp_ascii(nullptr, ""), -1);
    EXPECT_EQ(_stricmp_ascii(nullptr, nullptr), 0);
}

TEST(WideString, StrdupAndStruprCopyAndUpperCase)
{
    EXPECT_EQ(_strdup(nullptr), nullptr);
    wchar_t* copy = _strdup(L"can:Baud=500");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, L"can:Baud=500");
    EXPECT_EQ(_strupr(copy), copy);
    EXPECT_STREQ(copy, L"CAN:BAUD=500");
    // The copy belongs to the caller and is released with free.
    free(copy);
    EXPECT_EQ(_strupr(nullptr), nullptr);
}

struct TrimCase {
    const wchar_t* text;
    // Lets one loop run all three trim functions over the table.
    wchar_t* (*trim)(wchar_t*);
    const wchar_t* expected;
};

TEST(WideString, TrimsWhiteSpaceInPlace)
{
    const TrimCase cases[] = {
        {L"  a b \t\r\n", _trim, L"a b"},
        {L"   ", _trim, L""},
        {L"", _trim, L""},
        {L" ", _rtrim, L""},
        {L" x ", _rtrim, L" x"},
        {L" x ", _ltrim, L"x "},
        {L"\t\tx", _ltrim, L"x"},
        {L"x", _trim, L"x"},
    };
    for (const TrimCase& c : cases) {
        // Makes a writable copy with its own terminator inside the buffer, since trimming works in
        // place.
        std::wstring buffer(c.text);
        buffer.push_back(L'\0');
        wchar_t* text = &buffer[0];
        // The result is the start of the buffer even when leading space is removed, so the text is
        // moved down: in "\t\tx" the x goes to index 0.
        EXPECT_EQ(c.trim(text), text);
        EXPECT_STREQ(text, c.expected) << "'" << c.text << "'";
    }
    EXPECT_EQ(_trim(nullptr), nullptr);
    EXPECT_EQ(_rtrim(nullptr), nullptr);
    EXPECT_EQ(_ltrim(nullptr), nullptr);
}

TEST(WideString, NumbersAndLetters)
{
    // Leading blanks and a sign are accepted, and parsing stops at the first character that is not
    // a digit.
    EXPECT_EQ(_wcstol(L"  -42abc"), -42);
    EXPECT_EQ(_wcstol(L"+17,3"), 17);
    EXPECT_EQ(_wcstol(L"x1"), 0);
    EXPECT_EQ(_wcstol(nullptr), 0);
    // A 32-bit value on every platform: beyond it, the nearest limit.
    EXPECT_EQ(_wcstol(L"2147483647"), 2147483647L);
    EXPECT_EQ(_wcstol(L"2147483648"), 2147483647L);
    EXPECT_EQ(_wcstol(L"-2147483649"), -2147483647L - 1);
    EXPECT_EQ(_wcstol(L"99999999999999999999999"), 2147483647L);
    // 4294967511 is 2^32 + 215, so cutting it to 32 bits would give a believable but wrong 215.
    EXPECT_EQ(_wcstol(L"4294967511"), 2147483647L) << "not 215 from its low bits";
    EXPECT_DOUBLE_EQ(ConvertStrToDouble(L"12"), 12.0);
    EXPECT_DOUBLE_EQ(ConvertStrToDouble(L"0.012137"), 0.012137);
    EXPECT_DOUBLE_EQ(ConvertStrToDouble(nullptr), 0.0);
    // One letter anywhere is enough for 1; digits and a point alone give 0.
    EXPECT_EQ(IsAlphaString(L"123a"), 1);
    EXPECT_EQ(IsAlphaString(L"12.3"), 0);
    EXPECT_EQ(IsAlphaString(nullptr), 0);
}

TEST(WideString, WcstokKeepsOneProcessWidePosition)
{
    wchar_t text[] = L"WIFI,,1:2";
    EXPECT_STREQ(_wcstok(text, L",:"), L"WIFI");
    // The empty field between the two commas is skipped. Null as the text means going on from the
    // remembered position.
    EXPECT_STREQ(_wcstok(nullptr, L",:"), L"1");
    EXPECT_STREQ(_wcstok(nullptr, L",:"), L"2");
    EXPECT_EQ(_wcstok(nullptr, L",:"), nullptr);
    EXPECT_EQ(_wcstok(nullptr, L",:"), nullptr);
}

} // namespace
