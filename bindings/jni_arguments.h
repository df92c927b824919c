// How the Java natives take their arguments: 16-bit values from Java ints,
// zeroed native buffers, bounded copies between Java byte arrays and those
// buffers, and Java strings as UTF-8 text.
//
// Nothing here raises a Java exception of its own; a copy that the VM
// refuses is reported as a failure, with the VM's exception left pending for
// the Java caller.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace velko_jni {

// The result of a native that refuses its arguments or cannot allocate.
constexpr jint kRefused = -1;

// The low 16 bits of a Java int, as the signed 16-bit value the exports take.
inline short Low16(jint value) { return static_cast<short>(static_cast<uint16_t>(value)); }

// A zeroed buffer of size bytes (a valid pointer also for 0 bytes); ok() is
// false when it could not be allocated.
class NativeBytes {
public:
    explicit NativeBytes(size_t size);
    bool ok() const { return m_bytes != nullptr; }
    char* data() { return m_bytes.get(); }
    size_t size() const { return m_size; }

private:
    std::unique_ptr<char[]> m_bytes;
    size_t m_size;
};

// The length of array; -1 for a null array.
jsize ArrayLength(JNIEnv* env, jbyteArray array);

// True when array is not null and holds at least count bytes.
bool ArrayHolds(JNIEnv* env, jbyteArray array, jsize count);

// Copies the first count bytes of array into out; false when array holds
// fewer or the VM refused.
bool CopyFromArray(JNIEnv* env, jbyteArray array, char* out, size_t count);

// Copies the first count bytes of in into array, at most the array's length;
// nothing for a null array.
void CopyToArray(JNIEnv* env, jbyteArray array, const char* in, size_t count);

// A Java string's UTF-8 text (standard UTF-8, java_string_utf8.h, not JNI's
// modified UTF-8) for the span of a native. get() is null for a null string
// (given() false), for a string that has no C text (unrepresentable(): a
// U+0000 or a lone surrogate), or when the VM could not give the string or
// memory ran out (given() true, unrepresentable() false).
class JavaText {
public:
    JavaText(JNIEnv* env, jstring text);
    JavaText(const JavaText&) = delete;
    JavaText& operator=(const JavaText&) = delete;

    bool given() const { return m_given; }
    bool unrepresentable() const { return m_unrepresentable; }
    const char* get() const { return m_utf8.get(); }

private:
    bool m_given;
    bool m_unrepresentable = false;
    std::unique_ptr<char[]> m_utf8;
};

// A new Java string of the UTF-8 text (java_string_utf8.h); null, with the
// VM's exception pending, when it cannot be made.
jstring NewJavaString(JNIEnv* env, const char* utf8);

}  // namespace velko_jni
