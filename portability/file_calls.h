// File opening and in-place upper-casing under the names the driver's
// Windows-style code calls.
//
// The functions declared extern "C" here belong to every library's exported
// surface under their C names (bindings/exports.txt), for hosts; the driver
// itself does not call them.
#pragma once

#include <cstdio>

// Opens path with mode after turning every backslash into a slash. Returns
// the open stream, or null (null path or mode, or the open failed).
FILE* fopenLINUX(const char* path, const char* mode);
// The same for a wide path and mode, converted to narrow text first; null
// when either cannot be converted.
extern "C" FILE* _tfopenLINUX(const wchar_t* path, const wchar_t* mode);
// Upper-cases a narrow text in place, byte by byte (only a to z change);
// returns text (null stays null).
extern "C" char* _struprLINUX(char* text);
// Upper-cases a wide text in place with the narrow case mapping, so that
// only the letters a to z change; returns text (null stays null).
wchar_t* _tcsuprLINUX(wchar_t* text);
