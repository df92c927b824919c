// Line readers of the INI engine: one whole line per call, whatever its
// length.
#pragma once

#include <cstdio>

// Reads one whole line; cuts it at a CR LF line end, or else at its LF;
// copies at most size - 1 characters into dst followed by a terminator (the
// rest of a longer line is dropped, not left for the next call). Returns
// dst, or null at the end of the stream, for a null dst or stream or a size
// below 1.
char* myfgets(char* dst, int size, FILE* stream);

// myfgets into a narrow buffer of size bytes, widened into dst (size wide
// characters). Text on disk is single-byte text: a line that is not valid
// multibyte text in the current locale is widened byte by byte, so it is
// never mistaken for the end of the stream. Returns dst or null.
wchar_t* myfgetws(wchar_t* dst, int size, FILE* stream);
