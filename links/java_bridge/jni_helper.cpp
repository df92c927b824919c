/*
 * Gives each thread a usable JNI environment and turns JNI failures into C++ exceptions. The VM
 * must be set before an environment is requested; Init creates the per-thread key that remembers
 * environments attached here and detaches their threads at the end. The lookup helpers clear the
 * Java exception before they throw, so callers are not left with one pending.
 */
#include "links/java_bridge/jni_helper.h"

#include "portability/dmonitor.h"
#include "portability/platform_log.h"

namespace Brantor {

std::atomic<JavaVM*> JNIHelper::s_javaVM{nullptr};
// Meaningful only once s_initialized is true, so that flag is tested before the key is used.
pthread_key_t JNIHelper::s_envKey;
std::atomic<bool> JNIHelper::s_initialized{false};
DCriticalSection JNIHelper::s_initLock;

void ThrowBridgeError(const std::string& what, const char* where)
{
    throw std::runtime_error(what + where);
}

void JNIHelper::Init()
{
    if (s_initialized.load()) {
        return;
    }
    DMonitor hold(s_initLock);
    if (s_initialized.load()) {
        return;
    }
    // If creation fails the flag stays false: a later Init tries again, and until then GetJNIEnv
    // leaves the key alone.
    if (pthread_key_create(&s_envKey, &JNIHelper::DetachThreadFromJavaVM) == 0) {
        s_initialized.store(true);
    }
}

JNIEnv* JNIHelper::GetJNIEnv()
{
    JavaVM* vm = s_javaVM.load();
    if (vm == nullptr) {
        ThrowBridgeError("Couldn't get the jni env in ", "GetJNIEnv");
    }
    // Read once, so that the lookup here and the store at the end of this call go by the same
    // answer.
    const bool keyed = s_initialized.load();
    if (keyed) {
        void* cached = pthread_getspecific(s_envKey);
        if (cached != nullptr) {
            return static_cast<JNIEnv*>(cached);
        }
    }
    JNIEnv* env = nullptr;
    const jint got = vm->GetEnv(reinterpret_cast<void**>(&env), kJniVersion);
    if (got == JNI_OK && env != nullptr) {
        // A thread the VM knows: its owner detaches it, never the bridge.
        return env;
    }
    // Attaching helps only a detached thread; other results, such as an unsupported version, are
    // failures.
    if (got != JNI_EDETACHED) {
        ThrowBridgeError("Couldn't get the jni env in ", "GetJNIEnv");
    }
    env = nullptr;
    if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK || env == nullptr) {
        ThrowBridgeError("Couldn't get the jni env in ", "GetJNIEnv");
    }
    // Attached here: the key's destructor detaches the thread when it ends.
    if (keyed) {
        // Besides caching, the non-null value is what makes pthreads run the destructor when this
        // thread ends.
        pthread_setspecific(s_envKey, env);
    }
    return env;
}

// Runs on the ending thread itself, which is what DetachCurrentThread needs.
void JNIHelper::DetachThreadFromJavaVM(void* env)
{
    JavaVM* vm = s_javaVM.load();
    if (vm != nullptr && env != nullptr) {
        vm->DetachCurrentThread();
    }
}

jclass JNIHelper::GetClassRef(JNIEnv* env, const char* name)
{
    // On a natively attached thread FindClass searches the system class loader, which finds
    // platform classes but not the application's own.
    LocalRef<jclass> local(env, env->FindClass(name));
    if (!local) {
        if (env->ExceptionCheck()) {
            env->ExceptionClear();
        }
        ThrowBridgeError(std::string("Couldn't get \"") + name + "\" in ", "GetClassRef");
    }
    jclass global = static_cast<jclass>(env->NewGlobalRef(local.get()));
    if (global == nullptr) {
        ThrowBridgeError(std::string("Couldn't get \"") + name + "\" in ", "GetClassRef");
    }
    return global;
}

jmethodID JNIHelper::GetMethodID(JNIEnv* env, jclass cls, const char* name, const char* signature)
{
    // A null class is treated like a missing method, because JNI must not be given one.
    jmethodID id = cls != nullptr ? env->GetMethodID(cls, name, signature) : nullptr;
    if (id == nullptr) {
        if (env->ExceptionCheck()) {
            env->ExceptionClear();
        }
        ThrowBridgeError(std::string("Couldn't get method \"") + name + "\" in ", "GetMethodID");
    }
    return id;
}

jmethodID JNIHelper::GetStaticMethodID(JNIEnv* env, jclass cls, const char* name, const char* signature)
{
    jmethodID id = cls != nullptr ? env->GetStaticMethodID(cls, name, signature) : nullptr;
    if (id == nullptr) {
        if (env->ExceptionCheck()) {
            env->ExceptionClear();
        }
        ThrowBridgeError(std::string("Couldn't get method \"") + name + "\" in ", "GetStaticMethodID");
    }
    return id;
}

void CheckForException(JNIEnv* env, const char* where)
{
    // Holding the throwable keeps it usable after the exception is cleared; clearing must come
    // first, since the lookups below are not allowed while it is pending.
    LocalRef<jthrowable> thrown(env, env->ExceptionOccurred());
    if (!thrown) {
        return;
    }
    env->ExceptionClear();
    std::string text = "(no text)";
    LocalRef<jclass> throwable(env, env->FindClass("java/lang/Throwable"));
    if (throwable) {
        jmethodID toString = env->GetMethodID(throwable.get(), "toString", "()Ljava/lang/String;");
        if (toString != nullptr) {
            LocalRef<jstring> message(env, static_cast<jstring>(env->CallObjectMethod(thrown.get(), toString)));
            // toString can itself throw; the placeholder text then stays.
            if (env->ExceptionCheck()) {
                env->ExceptionClear();
            } else if (message) {
                const char* chars = env->GetStringUTFChars(message.get(), nullptr);
                if (chars != nullptr) {
                    text = chars;
                    env->ReleaseStringUTFChars(message.get(), chars);
                }
            }
        }
    }
    // Catches what a failed class, method or character lookup above left behind, so nothing is
    // pending when the C++ exception leaves.
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
    }
    __android_log_print(ANDROID_LOG_ERROR, "bt_debug_tag", "Exception in %s: %s", where, text.c_str());
    throw std::runtime_error(std::string("Exception in ") + where + ": " + text);
}

}  // namespace Brantor
