// CToken and CPtrArray.
#include "portability/ptr_array.h"
#include "portability/token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using velko_rp1210::CPtrArray;
using velko_rp1210::CToken;

// Collects all tokens of a text. Each one is copied into a wstring, so the result does not depend
// on the CToken, which ends with this function.
std::vector<std::wstring> Tokens(const wchar_t* text, const wchar_t* delimiters)
{
    std::vector<std::wstring> out;
    CToken token;
    // Init already returns the first token; GetToken then goes on from there until it gives null.
    for (wchar_t* t = token.Init(text, delimiters); t != nullptr; t = token.GetToken(delimiters)) {
        out.push_back(t);
    }
    return out;
}

TEST(Token, SplitsAtAnyDelimiterAndKeepsEmptyFields)
{
    using V = std::vector<std::wstring>;
    EXPECT_EQ(Tokens(L"a,,b", L","), (V{L"a", L"", L"b"}));
    // A delimiter at the end adds no empty field, while one at the start does, as the next line
    // shows.
    EXPECT_EQ(Tokens(L"a,", L","), (V{L"a"}));
    EXPECT_EQ(Tokens(L",a", L","), (V{L"", L"a"}));
    EXPECT_EQ(Tokens(L"WIFI:1,2", L",:"), (V{L"WIFI", L"1", L"2"}));
    EXPECT_EQ(Tokens(L"abc", L","), (V{L"abc"}));
    // Null delimiters split nothing, so the whole text is one token.
    EXPECT_EQ(Tokens(L"a,b", nullptr), (V{L"a,b"}));
    EXPECT_EQ(Tokens(L"", L","), V{});
    EXPECT_EQ(Tokens(nullptr, L","), V{});
}

TEST(Token, InitReplacesTheTextAndLeavesTheCallersTextAlone)
{
    const wchar_t text[] = L"x;y";
    CToken token;
    EXPECT_STREQ(token.Init(text, L";"), L"x");
    EXPECT_STREQ(text, L"x;y");
    // A second Init drops what was left of the first text: the next token is "q" and not "y".
    EXPECT_STREQ(token.Init(L"p q", L" "), L"p");
    EXPECT_STREQ(token.GetToken(L" "), L"q");
    EXPECT_EQ(token.GetToken(L" "), nullptr);
    // Once the text is used up, further calls keep returning null.
    EXPECT_EQ(token.GetToken(L" "), nullptr);
    CToken unused;
    EXPECT_EQ(unused.GetToken(L","), nullptr);
}

TEST(PtrArray, GrowsByFiveAndKeepsOrder)
{
    CPtrArray array;
    EXPECT_EQ(array.m_count, 0u);
    EXPECT_EQ(array.m_capacity, 0);
    int values[6];
    // The first append takes the capacity from 0 to 5, and the next four fill it; the sixth,
    // below, makes it 10.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(array.Append(&values[i]), 1);
    }
    EXPECT_EQ(array.m_capacity, 5);
    EXPECT_EQ(array.Append(&values[5]), 1);
    EXPECT_EQ(array.m_capacity, 10);
    ASSERT_EQ(array.GetCount(), 6u);
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(array[i], &values[i]);
    }
    // The index 6 equals the count, so it is one past the last element and gives null.
    EXPECT_EQ(array.GetAt(6), nullptr);
}

TEST(PtrArray, RemovesByIndexAndByPointer)
{
    CPtrArray array;
    // Only the addresses are stored and compared, so the values may stay unset.
    int a, b, c;
    array.Append(&a);
    array.Append(&b);
    array.Append(&a);
    array.Append(&c);
    array.Remove(4);  // past the end: nothing
    EXPECT_EQ(array.GetCount(), 4u);
    // Turns a, b, a, c into b, a, c: the later elements move down and the second a stays.
    EXPECT_EQ(array.RemovePtr(&a), 1);  // the first occurrence only
    ASSERT_EQ(array.GetCount(), 3u);
    EXPECT_EQ(array[0], &b);
    EXPECT_EQ(array[1], &a);
    EXPECT_EQ(array[2], &c);
    array.Remove(0);
    EXPECT_EQ(array[0], &a);
    EXPECT_EQ(array[1], &c);
    // Remove(0) has already taken out &b, so nothing matches and the result is 0.
    EXPECT_EQ(array.RemovePtr(&b), 0);
    EXPECT_EQ(array.m_capacity, 5);  // storage never shrinks
}

} // namespace
