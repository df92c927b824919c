// Brantor::JNIHelper: the Java VM of the process and each thread's JNI
// environment, for the Bluetooth bridge.
//
// Android gives native code no RFCOMM sockets; the Bluetooth link reaches
// the adapter through the Java Bluetooth classes. Every call that needs Java
// takes its thread's environment from GetJNIEnv: a thread the VM already
// knows (a Java thread, or one attached by its host) is only looked up; a
// native thread the VM does not know is attached on first use and detached
// by the per-thread key's destructor when it ends. Only threads the bridge
// attached itself are ever detached.
//
// Failures are thrown as std::runtime_error with a message text; the
// Bluetooth link catches every one of them. Nothing here returns an error
// code.
#pragma once

#include <jni.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "portability/dcritical_section.h"

namespace Brantor {

// JNI 1.4, the version the bridge asks the VM for.
constexpr jint kJniVersion = 0x10004;

class JNIHelper {
public:
    JNIHelper() = delete;

    // Creates the per-thread key once per process (tested before and again
    // under s_initLock).
    static void Init();
    static void SetJavaVM(JavaVM* vm) { s_javaVM.store(vm); }
    static JavaVM* GetJavaVM() { return s_javaVM.load(); }

    // The calling thread's environment, attaching a thread the VM does not
    // know. Throws "Couldn't get the jni env in GetJNIEnv" without VM or
    // environment.
    static JNIEnv* GetJNIEnv();

    // The key's destructor: detaches a thread the bridge attached.
    static void DetachThreadFromJavaVM(void* env);

    // A new global reference to the class of the slash-separated name.
    static jclass GetClassRef(JNIEnv* env, const char* name);
    static jmethodID GetMethodID(JNIEnv* env, jclass cls, const char* name, const char* signature);
    static jmethodID GetStaticMethodID(JNIEnv* env, jclass cls, const char* name, const char* signature);

private:
    static std::atomic<JavaVM*> s_javaVM;
    static pthread_key_t s_envKey;
    static std::atomic<bool> s_initialized;
    static DCriticalSection s_initLock;
};

// Returns at once when no Java exception is pending. Otherwise clears it,
// logs "Exception in <where>: <text>" (tag "bt_debug_tag", error) and throws
// "Exception in <where>: <text>".
void CheckForException(JNIEnv* env, const char* where);

// Throws std::runtime_error(what + where).
[[noreturn]] void ThrowBridgeError(const std::string& what, const char* where);

// A local reference deleted when the holder goes: threads attached by the
// bridge never return to Java, so a local reference left behind would stay
// for the thread's life.
template <typename T>
class LocalRef {
public:
    LocalRef(JNIEnv* env, T ref) : m_env(env), m_ref(ref) {}
    ~LocalRef() { Reset(); }
    LocalRef(const LocalRef&) = delete;
    LocalRef& operator=(const LocalRef&) = delete;
    T get() const { return m_ref; }
    explicit operator bool() const { return m_ref != nullptr; }
    // Gives the reference up without deleting it.
    T release() {
        T ref = m_ref;
        m_ref = nullptr;
        return ref;
    }
    void Reset(T ref = nullptr) {
        if (m_ref != nullptr) m_env->DeleteLocalRef(m_ref);
        m_ref = ref;
    }

private:
    JNIEnv* m_env;
    T m_ref;
};

}  // namespace Brantor
