// The set-up natives of com.velko.rp1210.VelkoRp1210Library, shared by all
// families: the data directory, the adapter's Bluetooth address, file sizes
// in the data directory, the package directory of the Java host, and two
// natives kept for hosts that call them (openIni, LoadIniFile), and the
// Bluetooth device object of the host (setBluetoothObject).
//
// Texts that do not fit their buffers are refused whole, never cut: a cut
// directory or path would name another file.
#include "com_velko_rp1210_VelkoRp1210Library.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "bindings/bluetooth_address_setter.h"
#include "bindings/jni_arguments.h"
#include "bindings/path_setup.h"
#include "links/bluetooth/bt_host_exports.h"
#include "portability/platform_log.h"
#include "rp1210/bluetooth_address.h"

namespace {

using velko_jni::JavaText;

constexpr const char* kTraceTag = "RP1210_TEST";
// The path getLength opens: directory, "/" and name, at most 511 bytes.
constexpr size_t kLengthPathSize = 512;
// g_APKName: at most 1023 bytes of text.
constexpr size_t kApkNameSize = 1024;
constexpr const char* kPairKitIni = "pair_kit.ini";

// g_APKName: the package directory of the Java host, empty from load; set by
// onCreateNative, read by getAPKName. Guarded by ApkNameLock().
char g_APKName[kApkNameSize] = {};

std::mutex& ApkNameLock()
{
    static std::mutex lock;
    return lock;
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_velko_rp1210_VelkoRp1210Library_setPath(JNIEnv* env, jobject, jstring dir)
{
    JavaText text(env, dir);
    // Refuses (and logs) a missing directory or one that does not fit.
    VelkoSetDataPath(text.get());
}

JNIEXPORT jint JNICALL Java_com_velko_rp1210_VelkoRp1210Library_setBluetoothAddress(JNIEnv* env, jobject,
                                                                                     jstring mac)
{
    JavaText text(env, mac);
    const jint stored = velko_rp1210::StoreBluetoothAddress(text.get());
    velko_bindings::LogBluetoothAddressText(text.get());
    return stored;
}

JNIEXPORT jint JNICALL Java_com_velko_rp1210_VelkoRp1210Library_getLength(JNIEnv* env, jobject, jstring name)
{
    JavaText text(env, name);
    if (text.get() == nullptr) return velko_jni::kRefused;
    char directory[kVelkoDataPathSize];
    {
        std::lock_guard<std::mutex> hold(g_velko_path_setup_lock);
        memcpy(directory, g_velko_data_path, sizeof directory);
    }
    directory[sizeof directory - 1] = '\0';
    char path[kLengthPathSize];
    const int length = snprintf(path, sizeof path, "%s/%s", directory, text.get());
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) return velko_jni::kRefused;
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return velko_jni::kRefused;
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0) size = ftell(file);
    fclose(file);
    return size >= 0 && size <= INT_MAX ? static_cast<jint>(size) : velko_jni::kRefused;
}

JNIEXPORT jint JNICALL Java_com_velko_rp1210_VelkoRp1210Library_openIni(JNIEnv*, jobject)
{
    __android_log_print(ANDROID_LOG_INFO, kTraceTag, "\n---Test rp1210 client connect to J1708\n");
    return 0;
}

JNIEXPORT void JNICALL Java_com_velko_rp1210_VelkoRp1210Library_onCreateNative(JNIEnv* env, jobject, jstring dir)
{
    JavaText text(env, dir);
    if (text.given() && text.get() == nullptr) return;
    const char* value = text.get() != nullptr ? text.get() : "";
    const size_t length = strlen(value);
    if (length >= kApkNameSize) {
        __android_log_print(ANDROID_LOG_ERROR, kTraceTag,
                            "onCreateNative: directory refused (more than %zu bytes), nothing changed",
                            kApkNameSize - 1);
        return;
    }
    std::lock_guard<std::mutex> hold(ApkNameLock());
    memcpy(g_APKName, value, length + 1);
}

JNIEXPORT jstring JNICALL Java_com_velko_rp1210_VelkoRp1210Library_getAPKName(JNIEnv* env, jobject)
{
    std::string name;
    {
        std::lock_guard<std::mutex> hold(ApkNameLock());
        name = g_APKName;
    }
    name += "/";
    name += kPairKitIni;
    return velko_jni::NewJavaString(env, name.c_str());
}

// The global reference is logged and handed on, and kept by nothing: the
// object stays alive for the rest of the process.
JNIEXPORT void JNICALL Java_com_velko_rp1210_VelkoRp1210Library_setBluetoothObject(JNIEnv* env, jobject,
                                                                                    jobject device)
{
    jobject object = device != nullptr ? env->NewGlobalRef(device) : nullptr;
    __android_log_print(ANDROID_LOG_INFO, kTraceTag, "g_bt_object = %p", static_cast<void*>(object));
    velko_SetBtObject(object);
}

JNIEXPORT jint JNICALL Java_com_velko_rp1210_VelkoRp1210Library_LoadIniFile(JNIEnv*, jobject, jobject)
{
    return 0;
}

}  // extern "C"
