/*
 * Rewrites Windows-style wide formats so that the platform's vswprintf reads "%s" as wide text,
 * then formats or prints with them. Each formatting call runs ConvertFormat first. The functions
 * that take a size go through vswprintf_c, which gives the converted format the same room as the
 * output; _sprintf and wprintf_c use a fixed stack array. wprintf_c then formats into a growing
 * buffer and passes the text through NarrowForOutput to standard output. Nothing is kept between
 * calls.
 */
#include "portability/wide_format.h"

#include <climits>
#include <cstdio>
#include <cwchar>
#include <vector>

namespace {

// Converts format into dst of room characters; false when the format is too
// long for the work area or the result does not fit.
bool ConvertFormat(wchar_t* dst, size_t room, const wchar_t* format)
{
    wchar_t work[kWideFormatWorkArea];
    size_t length = wcslen(format);
    // A longer format keeps its first 511 characters; the cut alone does not make the result
    // false.
    if (length > kWideFormatWorkArea - 1) {
        length = kWideFormatWorkArea - 1;
    }
    wmemcpy(work, format, length);
    work[length] = L'\0';

    size_t out = 0;
    for (size_t in = 0; in < length; ++in) {
        // Reading in + 1 stays inside work because a terminator follows the last character. The
        // 's' must come straight after '%', so "%5s" passes unchanged.
        bool isString = work[in] == L'%' && work[in + 1] == L's';
        size_t need = isString ? 3 : 1;
        // One place stays reserved for the terminator, so room must be at least 1; with 0, room -
        // 1 would wrap.
        if (out + need > room - 1) {
            dst[out] = L'\0';
            return false;
        }
        if (isString) {
            dst[out++] = L'%';
            dst[out++] = L'l';
            dst[out++] = L's';
            ++in;
        } else {
            dst[out++] = work[in];
        }
    }
    dst[out] = L'\0';
    return true;
}

} // namespace

wchar_t* ConvertToWCharPrintFormat(wchar_t* dst, const wchar_t* format)
{
    if (dst == nullptr || format == nullptr) {
        return dst;
    }
    ConvertFormat(dst, kConvertedFormatRoom, format);
    return dst;
}

int vswprintf_c(wchar_t* buffer, size_t size, const wchar_t* format, va_list arguments)
{
    if (buffer == nullptr || format == nullptr || size == 0) {
        return -1;
    }
    // With size 5, "ab%s" needs "ab%ls" and a terminator, six places, so the call empties buffer
    // and returns -1.
    std::vector<wchar_t> converted(size);
    if (!ConvertFormat(converted.data(), size, format)) {
        buffer[0] = L'\0';
        return -1;
    }
    return vswprintf(buffer, size, converted.data(), arguments);
}

int _sprintf(wchar_t* buffer, const wchar_t* format, ...)
{
    if (buffer == nullptr || format == nullptr) {
        return -1;
    }
    wchar_t converted[kConvertedFormatRoom];
    // The result can be ignored: the worst 511 characters, 255 times "%s" and one more, become
    // 766, and 767 fit.
    ConvertFormat(converted, kConvertedFormatRoom, format);
    va_list arguments;
    va_start(arguments, format);
    // The limit is fixed at 512, so buffer must have that much room.
    int result = vswprintf(buffer, kWideFormatWorkArea, converted, arguments);
    va_end(arguments);
    return result;
}

int _sprintf_s(wchar_t* buffer, size_t size, const wchar_t* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int result = vswprintf_c(buffer, size, format, arguments);
    va_end(arguments);
    return result;
}

int swprintf_c(wchar_t* buffer, size_t size, const wchar_t* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int result = vswprintf_c(buffer, size, format, arguments);
    va_end(arguments);
    return result;
}

std::string NarrowForOutput(const wchar_t* text)
{
    std::string narrow;
    if (text == nullptr) {
        return narrow;
    }
    char bytes[MB_LEN_MAX];
    mbstate_t state{};
    for (const wchar_t* p = text; *p != L'\0'; ++p) {
        size_t count = wcrtomb(bytes, *p, &state);
        if (count == static_cast<size_t>(-1)) {
            narrow.push_back('?');
            // After a failed conversion the state is unspecified, so it starts afresh for the next
            // character.
            state = mbstate_t{};
        } else {
            narrow.append(bytes, count);
        }
    }
    return narrow;
}

int wprintf_c(const wchar_t* format, ...)
{
    if (format == nullptr) {
        return -1;
    }
    wchar_t converted[kConvertedFormatRoom];
    ConvertFormat(converted, kConvertedFormatRoom, format);

    // The wide formatter only reports that the output did not fit, so the
    // buffer grows until it does.
    std::vector<wchar_t> text(1024);
    int count;
    for (;;) {
        // vswprintf uses up the argument list, so each attempt needs a new one.
        va_list arguments;
        va_start(arguments, format);
        count = vswprintf(text.data(), text.size(), converted, arguments);
        va_end(arguments);
        if (count >= 0) {
            break;
        }
        // The buffer grows from 1024 by fours to 16777216 characters; a failure at that size ends
        // the attempts.
        if (text.size() >= (1u << 24)) {
            return -1;
        }
        text.resize(text.size() * 4);
    }
    std::string narrow = NarrowForOutput(text.data());
    if (fwrite(narrow.data(), 1, narrow.size(), stdout) != narrow.size()) {
        return -1;
    }
    // Counts wide characters, not the bytes written.
    return count;
}
