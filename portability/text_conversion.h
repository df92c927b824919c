// Conversions between the narrow text of files, sockets and the C library
// and the wide text used inside the driver, through the platform's multibyte
// conversion (ASCII passes unchanged).
//
// The functions declared extern "C" here belong to every library's exported
// surface under their C names (bindings/exports.txt), for hosts; the driver
// itself does not call them.
#pragma once

#include <string>

#include "portability/win32_types.h"

// Narrow to wide. Converts min(strlen(src), n) characters (n = -1: no limit)
// and writes a terminator after them only when the whole text was converted,
// so dst needs n + 1 characters of room. 1 on success; 0 for a null dst or
// src or text that is not valid multibyte text.
int AsciiToMBS(wchar_t* dst, const char* src, int n);

// Wide to narrow with the same rules: at most n bytes of text, a terminator
// only when the whole text was converted, so dst needs n + 1 bytes of room.
int MBSToAscii(char* dst, const wchar_t* src, int n);

// Converts the whole narrow text, without terminator, into dst, which holds
// dstLength wide characters. Code page, flags and srcLength are ignored.
// Returns strlen(src) when the text fit; 0 when it did not (dst then holds
// as much as fit), for invalid text and for null src or dst. dstLength 0
// writes nothing and returns the room the text needs.
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* src, int srcLength,
                        wchar_t* dst, int dstLength);

// The same from wide to narrow; returns wcslen(src) when the text fit.
int WideCharToMultiByte(UINT codePage, DWORD flags, const wchar_t* src, int srcLength,
                        char* dst, int dstLength, const char* defaultChar, BOOL* usedDefaultChar);

// MultiByteToWideChar of the whole text into dst of dstSize characters
// (no terminator).
int AsciiToMBSEx(wchar_t* dst, const char* src, int dstSize);

// WideCharToMultiByte of the whole text into dst of dstSize bytes, then a
// terminator (always written when dstSize > 0). wcslen(src) when the text
// fit, else 0.
int MBSToAsciiEx(char* dst, const wchar_t* src, int dstSize);
int Make_ASCII(char* dst, const wchar_t* src, int dstSize);

// Widens count bytes one by one, each converted on its own, without
// terminator. 0 when room < count (or for null pointers), else 1.
extern "C" int AsciiToMBSRaw(const char* src, int count, wchar_t* dst, int room);

// Narrow form of a whole wide text through the platform's conversion; false
// (and out untouched) when the text cannot be represented.
bool NarrowText(const wchar_t* text, std::string* out);
