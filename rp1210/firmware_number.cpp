/*
 * Converts between text and finite doubles with <charconv>, so the decimal point is '.' in every
 * locale. ParseRange does the reading for both terminated texts and fixed-size fields;
 * FormatFirmwareNumber writes the other way with six decimals.
 */
#include "rp1210/firmware_number.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace velko_rp1210 {

namespace {

bool IsCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool ParseRange(const char* begin, const char* limit, double* value, const char** end) {
    *value = 0.0;
    // Set before reading, so a failure leaves 0 and the start of the text.
    if (end != nullptr) *end = begin;
    const char* p = begin;
    while (p < limit && IsCSpace(*p)) ++p;
    // from_chars takes a '-' itself but not a '+'.
    bool plus = p < limit && *p == '+';
    if (plus) ++p;
    // Without this check "+-5" would read as -5.
    if (p < limit && *p == '-' && plus) return false;
    double parsed = 0.0;
    std::from_chars_result r = std::from_chars(p, limit, parsed, std::chars_format::general);
    // from_chars accepts "inf" and "nan", which are refused here, as is an out-of-range "1e999".
    if (r.ec != std::errc() || !std::isfinite(parsed)) {
        return false;
    }
    *value = parsed;
    // "12.5abc" succeeds with 12.5 and end at 'a'.
    if (end != nullptr) *end = r.ptr;
    return true;
}

}  // namespace

bool ParseFirmwareNumber(const char* text, double* value, const char** end) {
    double dummy = 0.0;
    if (value == nullptr) value = &dummy;
    if (text == nullptr) {
        *value = 0.0;
        if (end != nullptr) *end = text;
        return false;
    }
    return ParseRange(text, text + strlen(text), value, end);
}

bool FormatFirmwareNumber(double value, char* field, size_t size) {
    if (field == nullptr || size == 0 || !std::isfinite(value)) {
        return false;
    }
    char text[64];
    std::to_chars_result r = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, 6);
    if (r.ec != std::errc()) {
        return false;
    }
    size_t n = static_cast<size_t>(r.ptr - text);
    // A number is never cut: 2.5 becomes "2.500000" and needs nine bytes; with fewer, field stays
    // untouched.
    if (n + 1 > size) {
        return false;
    }
    memcpy(field, text, n);
    field[n] = '\0';
    return true;
}

double FirmwareFieldNumber(const char* field, size_t fieldSize) {
    if (field == nullptr) {
        return 0.0;
    }
    double value = 0.0;
    // The field may fill all its bytes without a terminator. The result is ignored because failure
    // leaves value at 0.
    ParseRange(field, field + strnlen(field, fieldSize), &value, nullptr);
    return value;
}

}  // namespace velko_rp1210
