// The RP1210 natives of com.velko.rp1210.VelkoRp1210Library, ten for each
// family prefix (px2, kv7, fq3, osr, tvx, osr16). Each converts the Java
// strings and byte arrays into the driver's buffers, calls its family's
// export of the same name (the connect and ioctl wrappers, with their path
// set-up and device check) and copies the results back.
//
// Every native checks its arrays before it calls: a null array, a negative
// 16-bit size or a size above the array's length gives -1 and calls
// nothing, so the driver never reads or writes past what Java handed in. The
// driver's buffers are at least as large as what the driver writes into
// them; only what the array has room for is copied back.
#include "com_velko_rp1210_VelkoRp1210Library.h"

#include <cstdint>
#include <cstring>

#include "api/version_info.h"
#include "bindings/family_exports.h"
#include "bindings/jni_arguments.h"
#include "bindings/jni_ioctl_records.h"
#include "portability/platform_log.h"
#include "rp1210/result_codes.h"

namespace {

using velko_jni::JavaText;
using velko_jni::kRefused;
using velko_jni::Low16;
using velko_jni::NativeBytes;

constexpr const char* kTraceTag = "RP1210_TEST";

// The protocol string of a connect: at most 255 bytes of text.
constexpr size_t kProtocolSize = 256;
// The error name (the longest has 40 characters).
constexpr size_t kErrorNameSize = 80;
// The hardware status the exports write.
constexpr size_t kHardwareStatusSize = 64;
// Bytes of each detailed version text that reach Java.
constexpr size_t kDetailedVersionCopied = 17;
// The longest detailed version text is the adapter's firmware field.
constexpr size_t kDetailedVersionSize = velko_rp1210::kFirmwareVersionFieldSize;
// Bytes given to the export for a command without data.
constexpr size_t kEmptyCommandSize = 2;

// One family's exports, as the natives call them.
struct FamilyExports {
    short (*connect)(void*, short, char*, long, long, short);
    short (*disconnect)(short);
    short (*send)(short, char*, short, short, short);
    short (*read)(short, char*, short, short);
    short (*command)(short, short, char*, short);
    short (*ioctl)(short, unsigned long, void*, void*);
    short (*errorMsg)(short, char*);
    short (*hardwareStatus)(short, char*, short, short);
    void (*readVersion)(char*, char*, char*, char*);
    short (*detailedVersion)(short, char*, char*, char*);
};

// A size from Java for an array: its 16-bit value, or -1 when that is
// negative or above the array's length (a null array included).
int CheckedSize(JNIEnv* env, jbyteArray array, jint size)
{
    const short n = Low16(size);
    if (n < 0 || !velko_jni::ArrayHolds(env, array, n)) return -1;
    return n;
}

jint Connect(const FamilyExports& family, JNIEnv* env, jint hwnd, jint device, jstring protocol, jint txSize,
             jint rxSize, jint packetize)
{
    JavaText text(env, protocol);
    // A protocol with no C text (a U+0000, a lone surrogate) names no protocol.
    if (text.unrepresentable()) return velko_rp1210::kErrInvalidProtocol;
    if (text.given() && text.get() == nullptr) return kRefused;
    // A protocol that does not fit is refused rather than cut to another name.
    if (text.get() == nullptr || strlen(text.get()) >= kProtocolSize) return velko_rp1210::kErrInvalidProtocol;
    char name[kProtocolSize] = {};
    strcpy(name, text.get());
    __android_log_print(ANDROID_LOG_INFO, kTraceTag, "prot_string = \"%s\"", name);
    void* window = reinterpret_cast<void*>(static_cast<intptr_t>(hwnd));
    return family.connect(window, Low16(device), name, txSize, rxSize, Low16(packetize));
}

jint SendMessage(const FamilyExports& family, JNIEnv* env, jint client, jbyteArray message, jint size, jint notify,
                 jint block)
{
    const int n = CheckedSize(env, message, size);
    if (n < 0) return kRefused;
    NativeBytes bytes(static_cast<size_t>(n));
    if (!bytes.ok() || !velko_jni::CopyFromArray(env, message, bytes.data(), bytes.size())) return kRefused;
    return family.send(Low16(client), bytes.data(), static_cast<short>(n), Low16(notify), Low16(block));
}

jint ReadMessage(const FamilyExports& family, JNIEnv* env, jint client, jbyteArray buffer, jint size, jint block)
{
    const int n = CheckedSize(env, buffer, size);
    if (n < 0) return kRefused;
    NativeBytes bytes(static_cast<size_t>(n));
    if (!bytes.ok()) return kRefused;
    const short result = family.read(Low16(client), bytes.data(), static_cast<short>(n), Low16(block));
    // The whole buffer goes back: the bytes after the record carry no meaning.
    if (result >= 0 && result <= n) velko_jni::CopyToArray(env, buffer, bytes.data(), bytes.size());
    return result;
}

jint SendCommand(const FamilyExports& family, JNIEnv* env, jint command, jint client, jbyteArray data, jint size)
{
    if (Low16(size) == 0) {
        char none[kEmptyCommandSize] = {};
        return family.command(Low16(command), Low16(client), none, 0);
    }
    const int n = CheckedSize(env, data, size);
    if (n < 0) return kRefused;
    NativeBytes bytes(static_cast<size_t>(n));
    if (!bytes.ok() || !velko_jni::CopyFromArray(env, data, bytes.data(), bytes.size())) return kRefused;
    const short result = family.command(Low16(command), Low16(client), bytes.data(), static_cast<short>(n));
    // Commands answer in their record (a broadcast's result byte and index).
    velko_jni::CopyToArray(env, data, bytes.data(), bytes.size());
    return result;
}

jint Ioctl(const FamilyExports& family, JNIEnv* env, jint client, jint id, jbyteArray input, jbyteArray output)
{
    const uint32_t ioctlId = static_cast<uint32_t>(id);
    const jsize inputLength = velko_jni::ArrayLength(env, input);
    const jsize outputLength = velko_jni::ArrayLength(env, output);
    if (inputLength < 0 || outputLength < 0) return kRefused;
    if (velko_jni::IoctlCarriesPointers(ioctlId)) return velko_rp1210::kErrInvalidIoctlId;

    const size_t inputRecord = velko_jni::IoctlInputSize(ioctlId);
    NativeBytes in(static_cast<size_t>(inputLength) > inputRecord ? static_cast<size_t>(inputLength) : inputRecord);
    if (!in.ok() || !velko_jni::CopyFromArray(env, input, in.data(), static_cast<size_t>(inputLength))) {
        return kRefused;
    }
    velko_jni::FitEntriesToOutput(ioctlId, in.data(), static_cast<size_t>(outputLength));
    const size_t outputRecord = velko_jni::IoctlOutputSize(ioctlId, in.data());
    NativeBytes out(static_cast<size_t>(outputLength) > outputRecord ? static_cast<size_t>(outputLength)
                                                                      : outputRecord);
    if (!out.ok()) return kRefused;
    const short result = family.ioctl(Low16(client), ioctlId, in.data(), out.data());
    // The input record is not copied back: changes the ioctl makes to it
    // stay in the driver.
    velko_jni::CopyToArray(env, output, out.data(), static_cast<size_t>(outputLength));
    return result;
}

jint GetErrorMsg(const FamilyExports& family, JNIEnv* env, jint code, jbyteArray text)
{
    if (text == nullptr) return kRefused;
    char name[kErrorNameSize] = {};
    const short result = family.errorMsg(Low16(code), name);
    velko_jni::CopyToArray(env, text, name, sizeof name);
    return result;
}

jint GetHardwareStatus(const FamilyExports& family, JNIEnv* env, jint client, jbyteArray status, jint size,
                       jint block)
{
    const int n = CheckedSize(env, status, size);
    if (n < 0) return kRefused;
    // Room for the size asked for too, though the driver writes at most 64.
    NativeBytes bytes(static_cast<size_t>(n) > kHardwareStatusSize ? static_cast<size_t>(n) : kHardwareStatusSize);
    if (!bytes.ok()) return kRefused;
    const short result = family.hardwareStatus(Low16(client), bytes.data(), static_cast<short>(n), Low16(block));
    velko_jni::CopyToArray(env, status, bytes.data(),
                           static_cast<size_t>(n) < kHardwareStatusSize ? static_cast<size_t>(n) : kHardwareStatusSize);
    return result;
}

void ReadVersion(const FamilyExports& family, JNIEnv* env, jbyteArray libraryMajor, jbyteArray libraryMinor,
                 jbyteArray apiMajor, jbyteArray apiMinor)
{
    jbyteArray arrays[] = {libraryMajor, libraryMinor, apiMajor, apiMinor};
    for (jbyteArray array : arrays) {
        if (!velko_jni::ArrayHolds(env, array, 1)) return;
    }
    char version[4] = {};
    family.readVersion(&version[0], &version[1], &version[2], &version[3]);
    for (size_t i = 0; i < 4; ++i) velko_jni::CopyToArray(env, arrays[i], &version[i], 1);
}

jint ReadDetailedVersion(const FamilyExports& family, JNIEnv* env, jint client, jbyteArray api, jbyteArray library,
                         jbyteArray firmware)
{
    jbyteArray arrays[] = {api, library, firmware};
    for (jbyteArray array : arrays) {
        if (!velko_jni::ArrayHolds(env, array, kDetailedVersionCopied)) return kRefused;
    }
    char texts[3][kDetailedVersionSize] = {};
    const short result = family.detailedVersion(Low16(client), texts[0], texts[1], texts[2]);
    // The same bytes whatever the result: after a failure they are zeros.
    for (size_t i = 0; i < 3; ++i) velko_jni::CopyToArray(env, arrays[i], texts[i], kDetailedVersionCopied);
    return result;
}

}  // namespace

#define VELKO_JNI_NATIVE(P, FN) Java_com_velko_rp1210_VelkoRp1210Library_##P##_1RP1210_1##FN

// The ten natives of prefix P, calling the exports of driver name D.
#define VELKO_DEFINE_FAMILY_NATIVES(P, D)                                                                       \
    static const FamilyExports k_##P##_exports = {                                                              \
        D##_RP1210_ClientConnect, D##_RP1210_ClientDisconnect, D##_RP1210_SendMessage,                          \
        D##_RP1210_ReadMessage,   D##_RP1210_SendCommand,      D##_RP1210_Ioctl,                                \
        D##_RP1210_GetErrorMsg,   D##_RP1210_GetHardwareStatus, D##_RP1210_ReadVersion,                         \
        D##_RP1210_ReadDetailedVersion};                                                                        \
    JNIEXPORT jint JNICALL VELKO_JNI_NATIVE(P, ClientConnect)(JNIEnv * env, jobject, jint hwnd, jint device,    \
                                                              jstring protocol, jint txSize, jint rxSize,       \
                                                              jint packetize)                                   \
    {                                                                                                           \
        return Connect(k_##P##_exports, env, hwnd, device, protocol, txSize, rxSize, packetize);                \
    }                                                                                                           \
    JNIEXPORT jint JNICALL VELKO_JNI_NATIVE(P, ClientDisconnect)(JNIEnv*, jobject, jint client)                 \
    {                                                                                                           \
        return k_##P##_exports.disconnect(Low16(client));                                                       \
    }                                                                                                           \
    JNIEXPORT jint JNICALL VELKO_JNI_NATIVE(P, SendMessage)(JNIEnv * env, jobject, jint client,                 \
                                                            jbyteArray message, jint size, jint notify,         \
                                                            jint block)                                         \
    {                                                                                                           \
        return SendMessage(k_##P##_exports, env, client, message, size, notify, block);                         \
    }                                                                                                           \
    JNIEXPORT jint JNICALL VELKO_JNI_NATIVE(P, ReadMessage)(JNIEnv * env, jobject, jint client,                 \
                                                            jbyteArray buffer, jint size, jint block)           \
    {                                                                                                           \
        return ReadMessage(k_##P##_exports, env, client, buffer, size, block);                                  \
    }                                                                                                           \
    JNIEXPORT jint JNICALL VELKO_JNI_NATIVE(P, SendCommand)(JNIEnv * env, jobject, jint command, jint client,   \
                                                            jbyteArray data, jint size)                         \
    {                                                                                                           \
        return SendCommand(k_##P##_exports, env, command, client, data, size);                                  \
    }                                                                                                           \
    JNIEXPORT jint JNICALL VELKO_JNI_NATIVE(P, Ioctl)(JNIEnv * env, jobject, jint client, jint id,              \
                                                      jbyteArray input, jbyteArray output)                      \
    {                                                                                                           \
        return Ioctl(k_##P##_exports, env, client, id, input, output);                                          \
    }                                                                                                           \
    JNIEXPORT jint JNICALL VELKO_JNI_NATIVE(P, GetErrorMsg)(JNIEnv * env, jobject, jint code, jbyteArray text)  \
    {                                                                                                           \
        return GetErrorMsg(k_##P##_exports, env, code, text);                                                   \
    }                                                                                                           \
    JNIEXPORT jint JNICALL VELKO_JNI_NATIVE(P, GetHardwareStatus)(JNIEnv * env, jobject, jint client,           \
                                                                  jbyteArray status, jint size, jint block)     \
    {                                                                                                           \
        return GetHardwareStatus(k_##P##_exports, env, client, status, size, block);                            \
    }                                                                                                           \
    JNIEXPORT void JNICALL VELKO_JNI_NATIVE(P, ReadVersion)(JNIEnv * env, jobject, jbyteArray libraryMajor,     \
                                                            jbyteArray libraryMinor, jbyteArray apiMajor,       \
                                                            jbyteArray apiMinor)                                \
    {                                                                                                           \
        ReadVersion(k_##P##_exports, env, libraryMajor, libraryMinor, apiMajor, apiMinor);                      \
    }                                                                                                           \
    JNIEXPORT jint JNICALL VELKO_JNI_NATIVE(P, ReadDetailedVersion)(JNIEnv * env, jobject, jint client,         \
                                                                    jbyteArray api, jbyteArray library,         \
                                                                    jbyteArray firmware)                        \
    {                                                                                                           \
        return ReadDetailedVersion(k_##P##_exports, env, client, api, library, firmware);                       \
    }

extern "C" {

VELKO_DEFINE_FAMILY_NATIVES(px2, pxdr32)
VELKO_DEFINE_FAMILY_NATIVES(kv7, kov7r32)
VELKO_DEFINE_FAMILY_NATIVES(fq3, frdr32)
VELKO_DEFINE_FAMILY_NATIVES(osr, osrr32)
VELKO_DEFINE_FAMILY_NATIVES(tvx, tvxr32)
VELKO_DEFINE_FAMILY_NATIVES(osr16, osr16r32)

}  // extern "C"
