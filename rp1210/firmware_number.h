// The adapter's firmware version as a number, read and written in the C
// locale whatever LC_NUMERIC the host process has set: "2.5" is 2.5 and is
// written "2.500000" even where the host's decimal separator is a comma.
#pragma once

#include <cstddef>

namespace velko_rp1210 {

// Reads a decimal number at the start of text, as strtod does in the C
// locale (leading white space, a sign, digits with an optional '.' part and
// exponent). Sets *end (when not null) past the number, or to text when
// there is none. False for no number, a null text, a value out of range or
// a non-finite one ("inf", "nan"); value is then 0.
bool ParseFirmwareNumber(const char* text, double* value, const char** end = nullptr);

// Writes value with six decimals ("%.6lf" in the C locale) and a NUL into
// field of size bytes. A non-finite value, or one whose text does not fit,
// is refused: false, and the field is left as it was.
bool FormatFirmwareNumber(double value, char* field, size_t size);

// The number at the start of a firmware-version field of fieldSize bytes
// (the field need not hold a NUL); 0 when the field is empty or holds no
// number.
double FirmwareFieldNumber(const char* field, size_t fieldSize);

}  // namespace velko_rp1210
