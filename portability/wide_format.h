// The driver's wide formatter. Formats are written as on Windows, where
// "%s" takes a wide text; they are converted ("%s" becomes "%ls") before the
// platform's wide formatter sees them.
//
// The functions declared extern "C" here belong to every library's exported
// surface under their C names (bindings/exports.txt), for hosts; the driver
// itself does not call them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

// Characters of the work area a format is copied into (at most 511
// characters of format and a terminator).
constexpr size_t kWideFormatWorkArea = 512;
// Room a converted format may need: every "%s" of a 511-character format
// grows by one character.
constexpr size_t kConvertedFormatRoom = kWideFormatWorkArea + kWideFormatWorkArea / 2;

// Copies format (at most 511 characters) into dst, which holds
// kConvertedFormatRoom characters, replacing every "%s" by "%ls". Returns
// dst; null dst or format: dst unchanged.
wchar_t* ConvertToWCharPrintFormat(wchar_t* dst, const wchar_t* format);

// Formats into buffer, at most 512 wide characters with the terminator.
// -1 for a null buffer or format; otherwise the formatter's count, negative
// when the output did not fit.
int _sprintf(wchar_t* buffer, const wchar_t* format, ...);

// The same with the caller's limit of size wide characters; the converted
// format may be at most size - 1 characters (longer: -1).
extern "C" int _sprintf_s(wchar_t* buffer, size_t size, const wchar_t* format, ...);
extern "C" int swprintf_c(wchar_t* buffer, size_t size, const wchar_t* format, ...);
extern "C" int vswprintf_c(wchar_t* buffer, size_t size, const wchar_t* format, va_list arguments);

// Formats and prints to standard output. The text is converted to narrow
// text and written with narrow stdio, so it mixes safely with printf (a
// stream used for both wide and narrow output loses one side's text).
// Returns the number of wide characters formatted, -1 for a null format or
// a formatting error.
extern "C" int wprintf_c(const wchar_t* format, ...);

// Narrow form of a wide text for the standard streams: each character
// through the platform's conversion, '?' for one it cannot represent.
std::string NarrowForOutput(const wchar_t* text);
