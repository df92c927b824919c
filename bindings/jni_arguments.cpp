/*
 * Moves bytes and text between Java and native memory for the natives, checking null and length
 * before the VM is asked to copy.
 */
#include "bindings/jni_arguments.h"

#include <new>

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

JavaText::JavaText(JNIEnv* env, jstring text) : m_env(env), m_text(text)
{
    if (text == nullptr) return;
    m_chars = env->GetStringUTFChars(text, nullptr);
    env->ExceptionCheck();
}

JavaText::~JavaText()
{
    // Only text actually obtained is released, through the environment kept from construction.
    if (m_chars != nullptr) m_env->ReleaseStringUTFChars(m_text, m_chars);
}

}  // namespace velko_jni
