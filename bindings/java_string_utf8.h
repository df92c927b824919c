// Java strings and the UTF-8 text the file system and the C library take.
// A Java string is UTF-16; JNI's own narrow form (GetStringUTFChars) is
// "modified UTF-8", which writes a character beyond the Basic Multilingual
// Plane as two 3-byte surrogates and U+0000 as two bytes: a file name made of
// it is never found. These convert between UTF-16 and standard UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velko_jni {

// Bytes that the UTF-8 text of count UTF-16 units may need, terminator
// included: a unit gives at most 3 bytes (a surrogate pair, 2 units, gives 4).
inline size_t Utf8Room(size_t count) { return 3 * count + 1; }

// The UTF-8 text of count UTF-16 units into out (Utf8Room(count) bytes),
// terminated. False for a text that has no C form: a U+0000 (it would end
// the text early) or a surrogate without its partner; out then holds no
// meaning.
bool Utf16ToUtf8(const uint16_t* units, size_t count, char* out);

// The UTF-16 units of a UTF-8 text into out, which holds at least
// strlen(text) units (UTF-8 never needs more units than bytes); the number
// written. A byte that does not begin a valid sequence gives U+FFFD.
size_t Utf8ToUtf16(const char* text, uint16_t* out);

}  // namespace velko_jni
