// Java strings (UTF-16) to the standard UTF-8 the file system takes and back:
// one table of texts, and the texts that have no C form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bindings/java_string_utf8.h"

namespace {

using velko_jni::Utf16ToUtf8;
using velko_jni::Utf8Room;
using velko_jni::Utf8ToUtf16;
using Units = std::vector<uint16_t>;

// The buffer is filled with 0xEE and read back up to the first zero byte, so a missing terminator
// would show in the result. A refused text and an empty one both give an empty string; only ok
// tells them apart.
std::string ToUtf8(const Units& units, bool* ok)
{
    std::string out(Utf8Room(units.size()), '\xEE');
    *ok = Utf16ToUtf8(units.data(), units.size(), &out[0]);
    return *ok ? std::string(out.c_str()) : std::string();
}

Units ToUtf16(const std::string& text)
{
    Units out(text.size() + 1, 0xEEEE);
    // Cutting the buffer to the returned count puts that count under test too: a unit counted but
    // not written would appear as 0xEEEE.
    out.resize(Utf8ToUtf16(text.c_str(), out.data()));
    return out;
}

TEST(JavaStringUtf8, EachPlaneBothWays)
{
    const struct {
        const char* what;
        Units units;
        std::string utf8;
    } cases[] = {
        {"empty", {}, ""},
        {"ASCII", {'a', '/', 'Z'}, "a/Z"},
        {"accented", {'d', 0xE9, 'j', 0xE0}, "d\xc3\xa9j\xc3\xa0"},
        {"three bytes", {0x20AC, 0xFFFD}, "\xe2\x82\xac\xef\xbf\xbd"},
        // Modified UTF-8 would give ED A0 BD ED B6 97 here.
        {"beyond the BMP", {'c', 0xD83D, 0xDE97}, "c\xf0\x9f\x9a\x97"},
        {"the last code point", {0xDBFF, 0xDFFF}, "\xf4\x8f\xbf\xbf"},
    };
    for (const auto& c : cases) {
        bool ok = false;
        EXPECT_EQ(ToUtf8(c.units, &ok), c.utf8) << c.what;
        EXPECT_TRUE(ok) << c.what;
        EXPECT_EQ(ToUtf16(c.utf8), c.units) << c.what;
    }
    // The longest output fits the room given: three bytes for every unit.
    bool ok = false;
    // U+FFFF takes three bytes for its one unit, so 100 units give 300; a surrogate pair takes
    // four bytes for two units and needs less.
    EXPECT_EQ(ToUtf8(Units(100, 0xFFFF), &ok).size(), 300u);
}

TEST(JavaStringUtf8, TextsWithoutACForm)
{
    // One unpaired surrogate refuses the whole text: in the last case the second and third units
    // form a valid pair, but the first has no partner.
    const struct {
        const char* what;
        Units units;
    } cases[] = {
        {"U+0000 inside", {'a', 0, 'b'}},
        {"a high surrogate at the end", {'a', 0xD83D}},
        {"a high surrogate before a letter", {0xD83D, 'a'}},
        {"a low surrogate alone", {0xDE97, 'a'}},
        {"two high surrogates", {0xD83D, 0xD83D, 0xDE97}},
    };
    for (const auto& c : cases) {
        bool ok = true;
        ToUtf8(c.units, &ok);
        EXPECT_FALSE(ok) << c.what;
    }
}

TEST(JavaStringUtf8, InvalidUtf8BecomesTheReplacementCharacter)
{
    // A sequence of full length with a forbidden value gives one U+FFFD for all its bytes (F4 90
    // 80 80), a sequence cut short one for each byte (E2 82 gives two).
    const struct {
        const char* what;
        std::string utf8;
        Units units;
    } cases[] = {
        {"a lone continuation byte", "a\x80z", {'a', 0xFFFD, 'z'}},
        {"a sequence cut by the end", "a\xe2\x82", {'a', 0xFFFD, 0xFFFD}},
        {"an overlong slash", "\xc0\xaf", {0xFFFD}},
        {"a surrogate written as UTF-8", "\xed\xa0\xbd", {0xFFFD}},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", {0xFFFD}},
    };
    for (const auto& c : cases) EXPECT_EQ(ToUtf16(c.utf8), c.units) << c.what;
}

}  // namespace
