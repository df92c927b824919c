#include "bindings/java_string_utf8.h"

namespace velko_jni {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

char* PutUtf8(uint32_t code, char* out)
{
    if (code < 0x80) {
        *out++ = static_cast<char>(code);
    } else if (code < 0x800) {
        *out++ = static_cast<char>(0xC0 | (code >> 6));
        *out++ = static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (code >> 12));
        *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (code & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (code >> 18));
        *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

// One UTF-8 sequence at text: its code point, kReplacement for a sequence
// that is not valid (overlong, a surrogate, beyond U+10FFFF, cut short);
// *used gets the bytes taken (at least 1).
uint32_t TakeUtf8(const unsigned char* text, size_t* used)
{
    const unsigned char first = text[0];
    *used = 1;
    int more = 0;
    uint32_t code = 0;
    uint32_t least = 0;
    if (first < 0x80) return first;
    if ((first & 0xE0) == 0xC0) {
        more = 1;
        code = first & 0x1F;
        least = 0x80;
    } else if ((first & 0xF0) == 0xE0) {
        more = 2;
        code = first & 0x0F;
        least = 0x800;
    } else if ((first & 0xF8) == 0xF0) {
        more = 3;
        code = first & 0x07;
        least = 0x10000;
    } else {
        return kReplacement;
    }
    for (int i = 1; i <= more; ++i) {
        if ((text[i] & 0xC0) != 0x80) return kReplacement;  // also the terminator
        code = (code << 6) | (text[i] & 0x3F);
    }
    *used = static_cast<size_t>(more) + 1;
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return kReplacement;
    return code;
}

}  // namespace

bool Utf16ToUtf8(const uint16_t* units, size_t count, char* out)
{
    for (size_t i = 0; i < count; ++i) {
        uint32_t code = units[i];
        if (code == 0 || IsLowSurrogate(code)) return false;
        if (IsHighSurrogate(code)) {
            if (i + 1 >= count || !IsLowSurrogate(units[i + 1])) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
            ++i;
        }
        out = PutUtf8(code, out);
    }
    *out = '\0';
    return true;
}

size_t Utf8ToUtf16(const char* text, uint16_t* out)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t written = 0;
    while (*bytes != 0) {
        size_t used = 1;
        const uint32_t code = TakeUtf8(bytes, &used);
        bytes += used;
        if (code >= 0x10000) {
            out[written++] = static_cast<uint16_t>(0xD800 + ((code - 0x10000) >> 10));
            out[written++] = static_cast<uint16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            out[written++] = static_cast<uint16_t>(code);
        }
    }
    return written;
}

}  // namespace velko_jni
