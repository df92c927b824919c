/*
 * Copies, compares, upper-cases, trims, splits and reads numbers from terminated wide texts, with
 * one comparison for narrow text. Null arguments are answered before any character is read. The
 * trimming and upper-casing functions edit the caller's text and return the same pointer, so calls
 * can be nested as in _trim. Only _wcstok keeps state between calls, a single position shared by
 * all threads.
 */
#include "portability/wide_string.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <cctype>

// Pulls the library's own wcslen, wcscat and rindex (text_overrides.cpp)
// into every program that uses these helpers.
extern const int g_velkoTextOverridesAnchor;
// The stored address makes the linker bring in the object that defines the anchor; "used" stops
// the compiler from dropping a pointer nothing reads.
__attribute__((used)) static const int* const s_textOverridesAnchor = &g_velkoTextOverridesAnchor;

wchar_t* _strdup(const wchar_t* s)
{
    if (s == nullptr) {
        return nullptr;
    }
    size_t length = wcslen(s);
    // Counts the terminator too: with 32-bit wchar_t, L"ab" takes 3 * 4 = 12 bytes.
    wchar_t* copy = static_cast<wchar_t*>(malloc((length + 1) * sizeof(wchar_t)));
    if (copy != nullptr) {
        wmemcpy(copy, s, length + 1);
    }
    return copy;
}

wchar_t* _strupr(wchar_t* s)
{
    if (s == nullptr) {
        return nullptr;
    }
    for (wchar_t* p = s; *p != L'\0'; ++p) {
        *p = static_cast<wchar_t>(towupper(static_cast<wint_t>(*p)));
    }
    return s;
}

int _stricmp(const wchar_t* a, const wchar_t* b)
{
    if (a == nullptr || b == nullptr) {
        return a == b ? 0 : (a == nullptr ? -1 : 1);
    }
    for (;; ++a, ++b) {
        wint_t ca = towupper(static_cast<wint_t>(*a));
        wint_t cb = towupper(static_cast<wint_t>(*b));
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
        // Both characters are equal here, so 0 means both texts ended together. L"ab" against
        // L"abc" differs at the third step, 0 against 'C', and gives -1.
        if (ca == 0) {
            return 0;
        }
    }
}

int _stricmp_ascii(const char* a, const char* b)
{
    if (a == nullptr || b == nullptr) {
        return a == b ? 0 : (a == nullptr ? -1 : 1);
    }
    for (;; ++a, ++b) {
        // toupper is defined only for unsigned char values and EOF; a negative char must not reach
        // it.
        int ca = toupper(static_cast<unsigned char>(*a));
        int cb = toupper(static_cast<unsigned char>(*b));
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
        if (ca == 0) {
            return 0;
        }
    }
}

wchar_t* _rtrim(wchar_t* s)
{
    if (s == nullptr) {
        return nullptr;
    }
    size_t length = wcslen(s);
    while (length > 0 && iswspace(static_cast<wint_t>(s[length - 1]))) {
        --length;
    }
    s[length] = L'\0';
    return s;
}

wchar_t* _ltrim(wchar_t* s)
{
    if (s == nullptr) {
        return nullptr;
    }
    size_t skip = 0;
    while (s[skip] != L'\0' && iswspace(static_cast<wint_t>(s[skip]))) {
        ++skip;
    }
    if (skip > 0) {
        // Source and target overlap, hence wmemmove. For L"  ab" it moves three characters,
        // terminator included.
        wmemmove(s, s + skip, wcslen(s + skip) + 1);
    }
    return s;
}

wchar_t* _trim(wchar_t* s)
{
    // Trimming the end first turns a text of only white space into an empty one and leaves _ltrim
    // less to move.
    return _ltrim(_rtrim(s));
}

long _wcstol(const wchar_t* s)
{
    if (s == nullptr) {
        return 0;
    }
    // The value of a 32-bit long, whatever the platform's long holds: a
    // number beyond it gives the nearest limit.
    const long long value = wcstoll(s, nullptr, 10);
    // L"3000000000" gives 2147483647. wcstoll stops at its own limits, so longer numbers clamp
    // here too.
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<long>(value);
}

namespace {
// Position of _wcstok in the text it is splitting; process-wide by design,
// guarded by nothing (see the header).
wchar_t* s_wcstokPosition = nullptr;
} // namespace

wchar_t* _wcstok(wchar_t* s, const wchar_t* delimiters)
{
    if (delimiters == nullptr || (s == nullptr && s_wcstokPosition == nullptr)) {
        return nullptr;
    }
    // wcstok writes terminators into s and keeps a pointer into it, so s must be writable and stay
    // alive until the splitting ends.
    return wcstok(s, delimiters, &s_wcstokPosition);
}

double ConvertStrToDouble(const wchar_t* s)
{
    if (s == nullptr) {
        return 0.0;
    }
    // Without a point the integer rules apply, clamping included: L"1e3" gives 1, while L"1.5e3"
    // gives 1500.
    if (wcschr(s, L'.') == nullptr) {
        return static_cast<double>(_wcstol(s));
    }
    double value = 0.0;
    if (swscanf(s, L"%lf", &value) != 1) {
        return 0.0;
    }
    return value;
}

int IsAlphaString(const wchar_t* s)
{
    if (s == nullptr) {
        return 0;
    }
    for (; *s != L'\0'; ++s) {
        // One letter is enough: L"12a" gives 1, an empty text 0.
        if (iswalpha(static_cast<wint_t>(*s))) {
            return 1;
        }
    }
    return 0;
}
