/*
 * Reads text lines whole through getline and then cuts them to the caller's buffer. The wide
 * reader runs the narrow one first and widens its result, so both share the same line-end and
 * truncation rules.
 */
#include "portability/line_reader.h"

#include "portability/text_conversion.h"

#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <vector>

char* myfgets(char* dst, int size, FILE* stream)
{
    if (dst == nullptr || stream == nullptr || size < 1) {
        return nullptr;
    }
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length = getline(&line, &capacity, stream);
    if (length < 0) {
        // getline may have allocated the buffer even when it fails, so it is freed on this path
        // too.
        free(line);
        return nullptr;
    }
    size_t end = static_cast<size_t>(length);
    if (end > 0 && line[end - 1] == '\n') {
        --end;
        if (end > 0 && line[end - 1] == '\r') {
            --end;
        }
    }
    // One place is kept for the terminator: with size 5, "abcdefg" yields "abcd".
    size_t copy = end < static_cast<size_t>(size - 1) ? end : static_cast<size_t>(size - 1);
    memcpy(dst, line, copy);
    dst[copy] = '\0';
    free(line);
    return dst;
}

wchar_t* myfgetws(wchar_t* dst, int size, FILE* stream)
{
    if (dst == nullptr || stream == nullptr || size < 1) {
        return nullptr;
    }
    std::vector<char> narrow(static_cast<size_t>(size));
    if (myfgets(narrow.data(), size, stream) == nullptr) {
        return nullptr;
    }
    if (AsciiToMBS(dst, narrow.data(), size) == 0) {
        // The narrow text holds at most size - 1 characters, so the terminator written at this
        // length fits in dst.
        size_t length = strlen(narrow.data());
        AsciiToMBSRaw(narrow.data(), static_cast<int>(length), dst, size);
        dst[length] = L'\0';
    }
    return dst;
}
