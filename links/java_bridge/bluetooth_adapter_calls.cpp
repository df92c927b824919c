#include "links/java_bridge/bluetooth_adapter_calls.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "links/java_bridge/jni_helper.h"

namespace Brantor {

namespace {

const char kAdapterClass[] = "android/bluetooth/BluetoothAdapter";
const char kDefaultAdapterSignature[] = "()Landroid/bluetooth/BluetoothAdapter;";

// The default adapter as a new global reference; throws when there is none.
jobject DefaultAdapter(JNIEnv* env, jclass adapterClass, const char* where)
{
    jmethodID getDefault =
        JNIHelper::GetStaticMethodID(env, adapterClass, "getDefaultAdapter", kDefaultAdapterSignature);
    LocalRef<jobject> adapter(env, env->CallStaticObjectMethod(adapterClass, getDefault));
    // Comes before the null test, so that a Java exception is reported with its own text and not
    // as a missing adapter.
    CheckForException(env, where);
    if (!adapter) {
        ThrowBridgeError("Couldn't get default adapter object in ", where);
    }
    // The holder deletes the local reference on return; only a global one may be kept across calls
    // and used from other threads.
    return env->NewGlobalRef(adapter.get());
}

// The adapter class and the default adapter of a cache, as global
// references; kept once obtained, the rest of the set-up is tried again.
struct AdapterRefs {
    jclass adapterClass = nullptr;
    jobject adapter = nullptr;

    void SetUp(JNIEnv* env, const char* where)
    {
        // The class must come first, because the adapter is obtained through a static method on
        // it. If the second step throws, the next call finds the class set and resumes at the
        // adapter, without making a second global reference.
        if (adapterClass == nullptr) adapterClass = JNIHelper::GetClassRef(env, kAdapterClass);
        if (adapter == nullptr) adapter = DefaultAdapter(env, adapterClass, where);
    }
};

struct DeviceLookup : AdapterRefs {
    std::mutex lock;  // guards the fields while the cache is filled and read
    // Set last, so a set-up that throws halfway leaves it false and the next call looks up the
    // method IDs again. Method IDs are not references, so repeating that leaks nothing.
    bool ready = false;
    jmethodID getRemoteDevice = nullptr;
    jmethodID cancelDiscovery = nullptr;
    jmethodID isEnabled = nullptr;
};
DeviceLookup s_lookup;

struct BondedListing : AdapterRefs {
    std::mutex lock;
    bool ready = false;
    jmethodID iterator = nullptr;
    jmethodID hasNext = nullptr;
    jmethodID next = nullptr;
    jmethodID getName = nullptr;
    jmethodID getAddress = nullptr;
    jmethodID getBondedDevices = nullptr;
};
BondedListing s_listing;

// The UTF-8 text of a Java string, released when the holder goes.
class UtfText {
public:
    UtfText(JNIEnv* env, jstring text) : m_env(env), m_text(text), m_chars(nullptr)
    {
        // GetStringUTFChars must not be given a null string. get() returns null both for a null
        // string and for a failed conversion, so callers test it once for both.
        if (text != nullptr) m_chars = env->GetStringUTFChars(text, nullptr);
    }
    ~UtfText()
    {
        if (m_chars != nullptr) m_env->ReleaseStringUTFChars(m_text, m_chars);
    }
    // A copy would release the same characters twice.
    UtfText(const UtfText&) = delete;
    UtfText& operator=(const UtfText&) = delete;
    const char* get() const { return m_chars; }

private:
    JNIEnv* m_env;
    jstring m_text;
    const char* m_chars;
};

}  // namespace

std::string ConvertBluetoothAddressToString(const uint8_t* address)
{
    // Six pairs of digits, five colons and the terminator: 12 + 5 + 1 = 18. The bytes 00 1A 7D DA
    // 71 0B become "00:1A:7D:DA:71:0B"; the digits are upper case because getRemoteDevice rejects
    // lower-case ones.
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", address[0], address[1], address[2],
                  address[3], address[4], address[5]);
    return text;
}

jobject GetBluetoothDevice(JNIEnv* env, const uint8_t* address, int /*flags*/)
{
    const char* const where = "GetBluetoothDevice";
    if (env == nullptr) {
        ThrowBridgeError("Java env is null in ", where);
    }
    // Held until the return, so lookups from several threads run one after another.
    std::lock_guard<std::mutex> hold(s_lookup.lock);
    if (!s_lookup.ready) {
        s_lookup.SetUp(env, where);
        s_lookup.getRemoteDevice = JNIHelper::GetMethodID(env, s_lookup.adapterClass, "getRemoteDevice",
                                                          "(Ljava/lang/String;)Landroid/bluetooth/BluetoothDevice;");
        s_lookup.cancelDiscovery = JNIHelper::GetMethodID(env, s_lookup.adapterClass, "cancelDiscovery", "()Z");
        s_lookup.isEnabled = JNIHelper::GetMethodID(env, s_lookup.adapterClass, "isEnabled", "()Z");
        s_lookup.ready = true;
    }
    // Asked on each call and not cached, since Bluetooth can be switched on or off between calls.
    // Switched off is an ordinary result (null), unlike the failures, which throw.
    const jboolean enabled = env->CallBooleanMethod(s_lookup.adapter, s_lookup.isEnabled);
    CheckForException(env, where);
    if (!enabled) {
        return nullptr;
    }
    // A running discovery slows down or breaks a connection attempt, so it is stopped before the
    // device is handed out. The boolean result is ignored; only an exception counts.
    env->CallBooleanMethod(s_lookup.adapter, s_lookup.cancelDiscovery);
    CheckForException(env, where);
    const std::string text = ConvertBluetoothAddressToString(address);
    LocalRef<jstring> javaText(env, env->NewStringUTF(text.c_str()));
    CheckForException(env, where);
    LocalRef<jobject> device(env, env->CallObjectMethod(s_lookup.adapter, s_lookup.getRemoteDevice, javaText.get()));
    CheckForException(env, where);
    // Giving up ownership keeps the holder from deleting the reference that the caller receives.
    return device.release();
}

int EnumBluetoothDevices(JNIEnv* env, const char* pattern, char* out, size_t stride, int max)
{
    const char* const where = "EnumBluetoothDevices";
    if (env == nullptr) {
        ThrowBridgeError("Java env is null in ", where);
    }
    if (out == nullptr || stride == 0 || max <= 0 || pattern == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(s_listing.lock);
    if (!s_listing.ready) {
        s_listing.SetUp(env, where);
        LocalRef<jclass> setClass(env, env->FindClass("java/util/Set"));
        CheckForException(env, where);
        LocalRef<jclass> iteratorClass(env, env->FindClass("java/util/Iterator"));
        CheckForException(env, where);
        LocalRef<jclass> deviceClass(env, env->FindClass("android/bluetooth/BluetoothDevice"));
        CheckForException(env, where);
        s_listing.iterator = JNIHelper::GetMethodID(env, setClass.get(), "iterator", "()Ljava/util/Iterator;");
        s_listing.hasNext = JNIHelper::GetMethodID(env, iteratorClass.get(), "hasNext", "()Z");
        s_listing.next = JNIHelper::GetMethodID(env, iteratorClass.get(), "next", "()Ljava/lang/Object;");
        s_listing.getName = JNIHelper::GetMethodID(env, deviceClass.get(), "getName", "()Ljava/lang/String;");
        s_listing.getAddress = JNIHelper::GetMethodID(env, deviceClass.get(), "getAddress", "()Ljava/lang/String;");
        s_listing.getBondedDevices =
            JNIHelper::GetMethodID(env, s_listing.adapterClass, "getBondedDevices", "()Ljava/util/Set;");
        s_listing.ready = true;
    }
    LocalRef<jobject> bonded(env, env->CallObjectMethod(s_listing.adapter, s_listing.getBondedDevices));
    CheckForException(env, where);
    if (!bonded) {
        return 0;
    }
    LocalRef<jobject> it(env, env->CallObjectMethod(bonded.get(), s_listing.iterator));
    CheckForException(env, where);
    if (!it) {
        return 0;
    }
    int written = 0;
    while (written < max) {
        const jboolean more = env->CallBooleanMethod(it.get(), s_listing.hasNext);
        CheckForException(env, where);
        if (!more) {
            break;
        }
        LocalRef<jobject> device(env, env->CallObjectMethod(it.get(), s_listing.next));
        CheckForException(env, where);
        if (!device) {
            continue;
        }
        LocalRef<jstring> name(env, static_cast<jstring>(env->CallObjectMethod(device.get(), s_listing.getName)));
        CheckForException(env, where);
        LocalRef<jstring> address(env,
                                  static_cast<jstring>(env->CallObjectMethod(device.get(), s_listing.getAddress)));
        CheckForException(env, where);
        if (!name || !address) {
            continue;  // an entry needs both
        }
        // A text the VM cannot give (it is out of memory) ends the listing:
        // its pending error is raised, and no Java call follows it.
        UtfText nameText(env, name.get());
        if (nameText.get() == nullptr) {
            CheckForException(env, where);
            break;
        }
        UtfText addressText(env, address.get());
        if (addressText.get() == nullptr) {
            CheckForException(env, where);
            break;
        }
        if (std::strstr(nameText.get(), pattern) == nullptr) {
            continue;
        }
        char* entry = out + stride * static_cast<size_t>(written);
        std::snprintf(entry, stride, "%s,0,%s", nameText.get(), addressText.get());
        ++written;
    }
    return written;
}

}  // namespace Brantor
