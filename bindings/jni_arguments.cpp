#include "bindings/jni_arguments.h"

#include <cstring>
#include <new>

#include "bindings/java_string_utf8.h"

namespace velko_jni {

// Zero bytes still allocate one, so ok() being false means only a failed allocation; the trailing
// () zeroes the buffer.
NativeBytes::NativeBytes(size_t size)
    : m_bytes(new (std::nothrow) char[size == 0 ? 1 : size]()), m_size(size)
{
}

jsize ArrayLength(JNIEnv* env, jbyteArray array)
{
    return array == nullptr ? -1 : env->GetArrayLength(array);
}

bool ArrayHolds(JNIEnv* env, jbyteArray array, jsize count)
{
    // Null is tested first because GetArrayLength needs a real array.
    return array != nullptr && count >= 0 && env->GetArrayLength(array) >= count;
}

bool CopyFromArray(JNIEnv* env, jbyteArray array, char* out, size_t count)
{
    if (!ArrayHolds(env, array, static_cast<jsize>(count))) return false;
    if (count == 0) return true;
    env->GetByteArrayRegion(array, 0, static_cast<jsize>(count), reinterpret_cast<jbyte*>(out));
    return env->ExceptionCheck() == JNI_FALSE;
}

void CopyToArray(JNIEnv* env, jbyteArray array, const char* in, size_t count)
{
    if (array == nullptr) return;
    const size_t length = static_cast<size_t>(env->GetArrayLength(array));
    // A count of 80 into a 20-byte array copies 20.
    const size_t n = count < length ? count : length;
    if (n == 0) return;
    env->SetByteArrayRegion(array, 0, static_cast<jsize>(n), reinterpret_cast<const jbyte*>(in));
    env->ExceptionCheck();
}

JavaText::JavaText(JNIEnv* env, jstring text) : m_given(text != nullptr)
{
    if (text == nullptr) return;
    const jsize count = env->GetStringLength(text);
    const jchar* units = env->GetStringChars(text, nullptr);
    if (units == nullptr) return;  // the VM's exception is pending
    m_utf8.reset(new (std::nothrow) char[Utf8Room(static_cast<size_t>(count))]);
    if (m_utf8 != nullptr && !Utf16ToUtf8(units, static_cast<size_t>(count), m_utf8.get())) {
        m_utf8.reset();
        m_unrepresentable = true;
    }
    env->ReleaseStringChars(text, units);
}

jstring NewJavaString(JNIEnv* env, const char* utf8)
{
    std::unique_ptr<jchar[]> units(new (std::nothrow) jchar[strlen(utf8) + 1]);
    if (units == nullptr) return nullptr;
    const size_t count = Utf8ToUtf16(utf8, units.get());
    return env->NewString(units.get(), static_cast<jsize>(count));
}

}  // namespace velko_jni
