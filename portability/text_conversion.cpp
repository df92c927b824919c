/*
 * Converts whole texts with the C library's restartable multibyte functions, each conversion
 * starting from a zeroed state. The Win32-style pair and the functions built on it first measure
 * the text, which also rejects invalid input before anything is written, and then convert with a
 * limit that fits the destination. AsciiToMBS and MBSToAscii convert directly, and AsciiToMBSRaw
 * works byte by byte and does not fail on bytes it cannot convert. Limits count units of the
 * destination, while successful results of the Win32-style pair count units of the source.
 */
#include "portability/text_conversion.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

constexpr size_t kConversionFailed = static_cast<size_t>(-1);

// Wide characters (or bytes) the whole of src needs, without terminator;
// kConversionFailed for invalid text.
size_t WideLength(const char* src)
{
    // With a null destination mbsrtowcs only counts, and its limit of 0 is ignored.
    mbstate_t state{};
    const char* p = src;
    return mbsrtowcs(nullptr, &p, 0, &state);
}

size_t NarrowLength(const wchar_t* src)
{
    mbstate_t state{};
    const wchar_t* p = src;
    return wcsrtombs(nullptr, &p, 0, &state);
}

} // namespace

int AsciiToMBS(wchar_t* dst, const char* src, int n)
{
    if (dst == nullptr || src == nullptr || n < -1) {
        return 0;
    }
    size_t length = strlen(src);
    mbstate_t state{};
    const char* p = src;
    size_t converted;
    if (n == -1 || length <= static_cast<size_t>(n)) {
        // The whole text with its terminator: never more wide characters
        // than bytes.
        converted = mbsrtowcs(dst, &p, length + 1, &state);
    } else {
        // No terminator is written when the limit is reached first: "abc" with n = 2 stores two
        // characters, while n = 3 takes the branch above and stores four, terminator included.
        converted = mbsrtowcs(dst, &p, static_cast<size_t>(n), &state);
    }
    return converted == kConversionFailed ? 0 : 1;
}

int MBSToAscii(char* dst, const wchar_t* src, int n)
{
    if (dst == nullptr || src == nullptr || n < -1) {
        return 0;
    }
    size_t length = wcslen(src);
    mbstate_t state{};
    const wchar_t* p = src;
    size_t converted;
    if (n == -1) {
        // No limit applies here, so dst must hold the whole converted text and its terminator.
        converted = wcsrtombs(dst, &p, SIZE_MAX, &state);
    } else if (length <= static_cast<size_t>(n)) {
        // Bounded by the n + 1 bytes of room even when characters outside
        // ASCII take more than one byte each.
        converted = wcsrtombs(dst, &p, static_cast<size_t>(n) + 1, &state);
    } else {
        // wcsrtombs stops before a character whose bytes would pass the limit, so fewer than n
        // bytes may be written but never part of a character.
        converted = wcsrtombs(dst, &p, static_cast<size_t>(n), &state);
    }
    return converted == kConversionFailed ? 0 : 1;
}

int MultiByteToWideChar(UINT, DWORD, const char* src, int, wchar_t* dst, int dstLength)
{
    if (src == nullptr || dstLength < 0 || (dst == nullptr && dstLength > 0)) {
        return 0;
    }
    size_t needed = WideLength(src);
    // The size is returned as an int, so a larger one is refused before the casts.
    if (needed == kConversionFailed || needed > INT_MAX) {
        return 0;
    }
    if (dstLength == 0) {
        return static_cast<int>(needed);
    }
    mbstate_t state{};
    const char* p = src;
    if (needed > static_cast<size_t>(dstLength)) {
        mbsrtowcs(dst, &p, static_cast<size_t>(dstLength), &state);
        return 0;
    }
    // The limit leaves out the terminator, so "abc" fits a dstLength of exactly 3.
    mbsrtowcs(dst, &p, needed, &state);
    // This counts source bytes: one character encoded in two bytes stores one wide character and
    // returns 2. An empty text gives 0.
    return static_cast<int>(strlen(src));
}

int WideCharToMultiByte(UINT, DWORD, const wchar_t* src, int, char* dst, int dstLength,
                        const char*, BOOL* usedDefaultChar)
{
    // Cleared before the checks, so it is set on failure too. No default character is ever
    // substituted; a character that cannot be represented fails the call.
    if (usedDefaultChar != nullptr) {
        *usedDefaultChar = FALSE;
    }
    if (src == nullptr || dstLength < 0 || (dst == nullptr && dstLength > 0)) {
        return 0;
    }
    size_t needed = NarrowLength(src);
    if (needed == kConversionFailed || needed > INT_MAX) {
        return 0;
    }
    if (dstLength == 0) {
        return static_cast<int>(needed);
    }
    mbstate_t state{};
    const wchar_t* p = src;
    if (needed > static_cast<size_t>(dstLength)) {
        wcsrtombs(dst, &p, static_cast<size_t>(dstLength), &state);
        return 0;
    }
    wcsrtombs(dst, &p, needed, &state);
    return static_cast<int>(wcslen(src));
}

int AsciiToMBSEx(wchar_t* dst, const char* src, int dstSize)
{
    // A size of 0 must stop here, because MultiByteToWideChar would take it as a request for the
    // needed length.
    if (dst == nullptr || dstSize <= 0) {
        return 0;
    }
    return MultiByteToWideChar(0, 0, src, -1, dst, dstSize);
}

int MBSToAsciiEx(char* dst, const wchar_t* src, int dstSize)
{
    if (dst == nullptr || dstSize <= 0) {
        return 0;
    }
    if (src == nullptr) {
        dst[0] = '\0';
        return 0;
    }
    size_t needed = NarrowLength(src);
    if (needed == kConversionFailed) {
        dst[0] = '\0';
        return 0;
    }
    // Room for the text is dstSize - 1 bytes; whatever fits is terminated.
    mbstate_t state{};
    const wchar_t* p = src;
    size_t room = static_cast<size_t>(dstSize) - 1;
    // For "abcdef" and dstSize 4, room is 3: "abc" is stored, the terminator goes to dst[3] and
    // the result is 0.
    size_t written = wcsrtombs(dst, &p, needed < room ? needed : room, &state);
    // Keeps the error value, the largest size_t, from being used as an index below.
    if (written == kConversionFailed) {
        written = 0;
    }
    dst[written] = '\0';
    return needed <= room ? static_cast<int>(wcslen(src)) : 0;
}

int Make_ASCII(char* dst, const wchar_t* src, int dstSize)
{
    return MBSToAsciiEx(dst, src, dstSize);
}

int AsciiToMBSRaw(const char* src, int count, wchar_t* dst, int room)
{
    if (src == nullptr || dst == nullptr || count < 0 || room < count) {
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        wchar_t wide = 0;
        // A new state for each byte keeps an incomplete sequence from affecting the next byte.
        mbstate_t state{};
        size_t result = mbrtowc(&wide, &src[i], 1, &state);
        if (result == static_cast<size_t>(-1) || result == static_cast<size_t>(-2)) {
            // Not a character on its own: keep the byte's value.
            wide = static_cast<wchar_t>(static_cast<unsigned char>(src[i]));
        }
        // Each byte yields exactly one character at the same index; a zero byte is stored like the
        // others and does not end the loop.
        dst[i] = wide;
    }
    return 1;
}

// Both pointers must be non-null. The text is measured first, then converted into a string of the
// exact size.
bool NarrowText(const wchar_t* text, std::string* out)
{
    std::mbstate_t state{};
    const wchar_t* source = text;
    const size_t length = wcsrtombs(nullptr, &source, 0, &state);
    if (length == static_cast<size_t>(-1)) {
        return false;
    }
    // The extra place takes the terminator that wcsrtombs writes; the resize below removes it
    // again.
    std::string narrow(length + 1, '\0');
    state = std::mbstate_t{};
    source = text;
    wcsrtombs(&narrow[0], &source, length + 1, &state);
    narrow.resize(length);
    *out = std::move(narrow);
    return true;
}
