/*
 * Runs one Java VM inside the test process and drives a Java control class through JNI. The first
 * request for the VM creates it under a once-flag and passes it to JNI_OnLoad; later requests from
 * any thread get the same one. The rig functions go through CallRig, which finds the static method
 * by name and signature, runs a lambda that makes the call, and aborts the process on a Java
 * exception. What the VM prints is collected in a locked buffer, which the fixture searches for
 * warnings when a test ends.
 */
#include "java_vm.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

extern "C" jint JNICALL JNI_OnLoad(JavaVM* vm, void* reserved);

// The VM takes its signals (SIGSEGV for its own null checks and safepoints)
// for itself: AddressSanitizer must leave them to it. Options given in
// ASAN_OPTIONS still win over these.
extern "C" const char* __asan_default_options()
{
    return "handle_segv=0:allow_user_segv_handler=1";
}

// The VM keeps what it allocates at start-up for its whole life, in places
// LeakSanitizer does not scan (its code cache, its own metadata), and the
// test process ends without destroying it: those blocks are not the driver's.
// A block the driver leaks has no VM frame on its allocation stack.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libjvm.so\n"
           "leak:libjava.so\n"
           "leak:libjli.so\n"
           "leak:libnet.so\n"
           "leak:libnio.so\n"
           "leak:libzip.so\n";
}

// ThreadSanitizer sees only the driver's side of the VM's locks (the VM and
// its libraries are not instrumented): races and lock reports inside the
// VM's own code (its sockets closed by one Java thread while another reads)
// are not the driver's.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libjvm.so\n"
           "race:libjava.so\n"
           "race:libnio.so\n"
           "race:libnet.so\n"
           "deadlock:libjvm.so\n"
           "mutex:libjvm.so\n"
           "signal:libjvm.so\n"
           "called_from_lib:libjvm.so\n"
           "called_from_lib:libjava.so\n"
           "called_from_lib:libnio.so\n"
           "called_from_lib:libnet.so\n";
}

namespace velko_test {

namespace {

// Guards s_output, because the VM may print from its own threads while a test reads the text.
std::mutex s_outputLock;
std::string s_output;
// Written only inside the once-guarded CreateVm, so read it through TestJavaVM, which waits for
// that to finish.
JavaVM* s_vm = nullptr;
std::once_flag s_once;

jint JNICALL PrintHook(FILE* stream, const char* format, va_list args)
{
    // A longer message is cut in the buffer and on the stream, but the return value is the full
    // length, as vfprintf callers expect: 5000 characters keep 4095 and return 5000.
    char line[4096];
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(line, sizeof line, format, copy);
    va_end(copy);
    {
        std::lock_guard<std::mutex> hold(s_outputLock);
        s_output += line;
    }
    std::fputs(line, stream != nullptr ? stream : stderr);
    return n;
}

void CreateVm()
{
    // The option array holds only a pointer into this string, so it has to live until
    // JNI_CreateJavaVM returns.
    const std::string classPath = std::string("-Djava.class.path=") + VELKO_TEST_JAVA_CLASSES;
    // Seven of the eight slots are filled below; more than one further option needs a larger
    // array.
    JavaVMOption options[8];
    int n = 0;
    options[n++].optionString = const_cast<char*>(classPath.c_str());
    // Makes the VM check the JNI calls and print the warnings that JvmWarned searches for.
    options[n++].optionString = const_cast<char*>("-Xcheck:jni");
    options[n++].optionString = const_cast<char*>("-Xint");
    options[n++].optionString = const_cast<char*>("-Xmx64m");
    options[n++].optionString = const_cast<char*>("-XX:+UseSerialGC");
    // Keeps the VM from installing handlers for termination signals such as SIGINT and SIGTERM,
    // which stay with the test process.
    options[n++].optionString = const_cast<char*>("-Xrs");
    // The hook takes one slot, its name in optionString and its address in extraInfo, so n
    // advances only on the second line.
    options[n].optionString = const_cast<char*>("vfprintf");
    options[n++].extraInfo = reinterpret_cast<void*>(&PrintHook);
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = n;
    args.options = options;
    // An option this VM does not know makes creation fail rather than being dropped silently.
    args.ignoreUnrecognized = JNI_FALSE;
    JNIEnv* env = nullptr;
    if (JNI_CreateJavaVM(&s_vm, reinterpret_cast<void**>(&env), &args) != JNI_OK) {
        std::fprintf(stderr, "JNI_CreateJavaVM failed\n");
        std::abort();
    }
    // 0x10004 is JNI_VERSION_1_4, the version TestEnv asks for. The VM calls JNI_OnLoad itself
    // only for libraries loaded from Java, hence the direct call.
    if (JNI_OnLoad(s_vm, nullptr) != 0x10004) {
        std::fprintf(stderr, "JNI_OnLoad refused the VM\n");
        std::abort();
    }
}

// With no Java method on the stack, FindClass uses the system class loader, which searches the
// class path set in CreateVm. The result is a local reference that the caller deletes.
jclass RigClass(JNIEnv* env)
{
    jclass cls = env->FindClass("com/velko/rp1210/test/BluetoothRig");
    if (cls == nullptr) {
        env->ExceptionDescribe();
        std::abort();
    }
    return cls;
}

// The lambda has to return a value, since the result is stored before the exception check; lambdas
// for void methods therefore return 0. A natively attached thread has no Java frame to return to,
// so local references would pile up until it detaches unless they are deleted here and in the
// lambdas.
template <typename F>
auto CallRig(const char* name, const char* signature, F call)
{
    JNIEnv* env = TestEnv();
    jclass cls = RigClass(env);
    jmethodID id = env->GetStaticMethodID(cls, name, signature);
    if (id == nullptr) {
        env->ExceptionDescribe();
        std::abort();
    }
    auto result = call(env, cls, id);
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        std::abort();
    }
    env->DeleteLocalRef(cls);
    return result;
}

// Keeps a null pointer as a Java null, so AddBonded can pass a missing name or address.
jstring Text(JNIEnv* env, const char* text) { return text != nullptr ? env->NewStringUTF(text) : nullptr; }

}  // namespace

JavaVM* TestJavaVM()
{
    // Threads arriving during creation wait here. Nothing that CreateVm runs may call TestJavaVM,
    // or it would wait for itself.
    std::call_once(s_once, CreateVm);
    return s_vm;
}

JNIEnv* TestEnv()
{
    JavaVM* vm = TestJavaVM();
    JNIEnv* env = nullptr;
    // A thread already attached, such as the one that created the VM, gets its existing
    // environment and is not attached again.
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) == JNI_EDETACHED) {
        vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr);
    }
    return env;
}

std::string JvmOutput()
{
    std::lock_guard<std::mutex> hold(s_outputLock);
    return s_output;
}

bool JvmWarned()
{
    const std::string out = JvmOutput();
    // Searches everything printed since the VM started, so one warning also fails later JvmFixture
    // tests in the same process.
    return out.find("WARNING") != std::string::npos;
}

namespace rig {

namespace {
void BoolCall(const char* name, bool value)
{
    CallRig(name, "(Z)V", [&](JNIEnv* env, jclass cls, jmethodID id) {
        env->CallStaticVoidMethod(cls, id, static_cast<jboolean>(value));
        return 0;
    });
}
}  // namespace

void SetAdapter(bool present) { BoolCall("setAdapter", present); }
void SetEnabled(bool on) { BoolCall("setEnabled", on); }
void SetFailLookups(bool fail) { BoolCall("setFailLookups", fail); }
void SetReadsStalled(bool stalled) { BoolCall("setReadsStalled", stalled); }
void SetClosesStalled(bool stalled) { BoolCall("setClosesStalled", stalled); }

void Route(const std::string& address, int channel, const std::string& host, int port)
{
    CallRig("route", "(Ljava/lang/String;ILjava/lang/String;I)V", [&](JNIEnv* env, jclass cls, jmethodID id) {
        jstring a = Text(env, address.c_str());
        jstring h = Text(env, host.c_str());
        env->CallStaticVoidMethod(cls, id, a, static_cast<jint>(channel), h, static_cast<jint>(port));
        env->DeleteLocalRef(a);
        env->DeleteLocalRef(h);
        return 0;
    });
}

void ClearRoutes()
{
    CallRig("clearRoutes", "()V", [&](JNIEnv* env, jclass cls, jmethodID id) {
        env->CallStaticVoidMethod(cls, id);
        return 0;
    });
}

void AddBonded(const char* name, const char* address)
{
    CallRig("addBonded", "(Ljava/lang/String;Ljava/lang/String;)V", [&](JNIEnv* env, jclass cls, jmethodID id) {
        jstring n = Text(env, name);
        jstring a = Text(env, address);
        env->CallStaticVoidMethod(cls, id, n, a);
        if (n != nullptr) env->DeleteLocalRef(n);
        if (a != nullptr) env->DeleteLocalRef(a);
        return 0;
    });
}

namespace {
int IntCall(const char* name)
{
    return CallRig(name, "()I", [&](JNIEnv* env, jclass cls, jmethodID id) {
        return static_cast<int>(env->CallStaticIntMethod(cls, id));
    });
}
}  // namespace

int ConnectCount() { return IntCall("connectCount"); }
int CloseCount() { return IntCall("closeCount"); }
int WriteCount() { return IntCall("writeCount"); }
int FlushCount() { return IntCall("flushCount"); }
int ThreadCount() { return IntCall("threadCount"); }
int StalledReaders() { return IntCall("stalledReaders"); }
int StalledClosers() { return IntCall("stalledClosers"); }

std::vector<int> WriteSizes(size_t from)
{
    return CallRig("writeSizes", "(I)[I", [&](JNIEnv* env, jclass cls, jmethodID id) {
        std::vector<int> sizes;
        auto* array = static_cast<jintArray>(env->CallStaticObjectMethod(cls, id, static_cast<jint>(from)));
        // With an exception pending, hardly any JNI call is allowed, so the lambda leaves at once
        // and CallRig reports the exception and aborts. A null array gives an empty list.
        if (env->ExceptionCheck() || array == nullptr) return sizes;
        sizes.resize(static_cast<size_t>(env->GetArrayLength(array)));
        if (!sizes.empty()) {
            std::vector<jint> values(sizes.size());
            env->GetIntArrayRegion(array, 0, static_cast<jsize>(values.size()), values.data());
            sizes.assign(values.begin(), values.end());
        }
        env->DeleteLocalRef(array);
        return sizes;
    });
}

std::string LastConnect()
{
    return CallRig("lastConnect", "()Ljava/lang/String;", [&](JNIEnv* env, jclass cls, jmethodID id) {
        jstring s = static_cast<jstring>(env->CallStaticObjectMethod(cls, id));
        std::string text;
        if (env->ExceptionCheck()) return text;
        if (s != nullptr) {
            const char* chars = env->GetStringUTFChars(s, nullptr);
            // Copies the characters before they are released; a Java null leaves the text empty.
            text = chars;
            env->ReleaseStringUTFChars(s, chars);
            env->DeleteLocalRef(s);
        }
        return text;
    });
}

}  // namespace rig

void JvmFixture::SetUp()
{
    TestJavaVM();
    // Valid only on the thread that ran SetUp; another thread has to call TestEnv for its own.
    env = TestEnv();
}

void JvmFixture::TearDown()
{
    EXPECT_FALSE(JvmWarned()) << "the Java VM warned:\n" << JvmOutput();
}

}  // namespace velko_test
