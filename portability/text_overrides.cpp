// The library's own definitions of wcslen, wcscat and rindex. They take the
// place of the C library's functions of the same names everywhere in the
// library (the libraries are linked with -Bsymbolic-functions, so even a
// library loaded with RTLD_LOCAL calls these). wcslen and rindex are exported.
//
// This file deliberately includes no C library header that declares these
// functions: those declarations carry nonnull attributes that would let the
// compiler drop the null checks below.
#include <cstddef>

#define VELKO_TEXT_EXPORT __attribute__((visibility("default")))

// Referenced by the other text helpers so that a program linked with the
// static driver library always takes these definitions, even when a
// sanitizer runtime linked before it offers its own wcslen and wcscat.
extern const int g_velkoTextOverridesAnchor = 1;

extern "C" {

// Length of s in characters; 0 for a null text.
VELKO_TEXT_EXPORT size_t wcslen(const wchar_t* s) noexcept
{
    if (s == nullptr) {
        return 0;
    }
    const wchar_t* p = s;
    while (*p != L'\0') {
        ++p;
    }
    return static_cast<size_t>(p - s);
}

// Appends src with its terminator to dst; nothing when either is null or src
// is empty. Returns dst.
__attribute__((visibility("hidden"))) wchar_t* wcscat(wchar_t* dst, const wchar_t* src) noexcept
{
    if (dst == nullptr || src == nullptr || *src == L'\0') {
        return dst;
    }
    wchar_t* end = dst;
    while (*end != L'\0') {
        ++end;
    }
    while ((*end++ = *src++) != L'\0') {
    }
    return dst;
}

// The last occurrence of the byte ch in s (the terminator when ch is 0), or
// null; null for a null text.
VELKO_TEXT_EXPORT char* rindex(const char* s, int ch) noexcept
{
    if (s == nullptr) {
        return nullptr;
    }
    const char c = static_cast<char>(ch);
    const char* last = nullptr;
    for (;; ++s) {
        if (*s == c) {
            last = s;
        }
        if (*s == '\0') {
            break;
        }
    }
    return const_cast<char*>(last);
}

} // extern "C"
