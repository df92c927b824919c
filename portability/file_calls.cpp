/*
 * Adapts Windows-style file opening and upper-casing to POSIX. The wide open converts both
 * arguments and hands them to the narrow open, which fixes the separators, so both share one path
 * rule; failures found before fopen set errno as fopen itself would.
 */
#include "portability/file_calls.h"
#include "portability/text_conversion.h"

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <string>

FILE* fopenLINUX(const char* path, const char* mode)
{
    if (path == nullptr || mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // Paths of any length are opened whole: cutting a long path short would
    // open a different file.
    std::string linuxPath(path);
    // Works on the copy, so the caller's text is untouched: "logs\a.txt" is opened as
    // "logs/a.txt".
    for (char& c : linuxPath) {
        if (c == '\\') {
            c = '/';
        }
    }
    return fopen(linuxPath.c_str(), mode);
}

FILE* _tfopenLINUX(const wchar_t* path, const wchar_t* mode)
{
    if (path == nullptr || mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    std::string narrowPath;
    std::string narrowMode;
    if (!NarrowText(path, &narrowPath) || !NarrowText(mode, &narrowMode)) {
        // Tells a failed conversion apart from the EINVAL of a null argument.
        errno = EILSEQ;
        return nullptr;
    }
    return fopenLINUX(narrowPath.c_str(), narrowMode.c_str());
}

char* _struprLINUX(char* text)
{
    if (text == nullptr) {
        return nullptr;
    }
    for (char* p = text; *p != '\0'; ++p) {
        // Bytes outside a to z stay as they are, so the bytes of multibyte UTF-8 characters
        // survive.
        if (*p >= 'a' && *p <= 'z') {
            *p = static_cast<char>(*p - 'a' + 'A');
        }
    }
    return text;
}

wchar_t* _tcsuprLINUX(wchar_t* text)
{
    if (text == nullptr) {
        return nullptr;
    }
    for (wchar_t* p = text; *p != L'\0'; ++p) {
        if (*p >= L'a' && *p <= L'z') {
            *p = static_cast<wchar_t>(*p - L'a' + L'A');
        }
    }
    return text;
}
