// The library's wide string functions. Text inside the driver is wide
// (wchar_t, 32 bits); several of these carry names that read like narrow
// functions (_strdup, _strupr, _stricmp) but take wide text.
//
// wcslen (0 for a null text), wcscat (null-safe) and rindex are the
// library's own definitions of the C library's functions (text_overrides.cpp);
// callers use them through the usual <cwchar> and <strings.h> declarations.
//
// The functions declared extern "C" here belong to every library's exported
// surface under their C names (bindings/exports.txt), for hosts; the driver
// itself does not call them.
#pragma once

#include <cwchar>

// A new wide copy of s, released by the caller with free(); null for null
// (or when memory runs out).
wchar_t* _strdup(const wchar_t* s);

// Upper-cases s in place with the wide case mapping; returns s; nothing for
// null.
extern "C" wchar_t* _strupr(wchar_t* s);

// Compares a and b without regard to case (each character upper-cased):
// 0 when equal, else -1 or 1 after the sign of the first difference. A null
// text is less than any text; two nulls are equal.
int _stricmp(const wchar_t* a, const wchar_t* b);

// The same for narrow text.
extern "C" int _stricmp_ascii(const char* a, const char* b);

// Remove white space at the end, at the start, or both, in place; return s
// (null stays null).
wchar_t* _rtrim(wchar_t* s);
wchar_t* _ltrim(wchar_t* s);
wchar_t* _trim(wchar_t* s);

// Decimal value of s (leading white space and a sign allowed, stops at the
// first non-digit), clamped to the 32-bit range; 0 for null.
long _wcstol(const wchar_t* s);

// Wide tokenizer over one process-wide position: a non-null s starts a new
// text, null continues the last one. Not re-entrant: callers must not
// interleave two tokenizations.
wchar_t* _wcstok(wchar_t* s, const wchar_t* delimiters);

// A text without "." is read as a decimal integer, any other with "%lf";
// 0 for null.
extern "C" double ConvertStrToDouble(const wchar_t* s);

// 1 when any character of s is a letter, else 0.
extern "C" int IsAlphaString(const wchar_t* s);
