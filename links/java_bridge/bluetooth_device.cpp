/*
 * Opens, uses and closes one RFCOMM socket by calling the Java Bluetooth and stream classes
 * through JNI. Construction connects: the class-wide references are filled, the device gives a
 * socket and the socket its two streams, each held as a global reference so that other threads can
 * use it. Sending copies the bytes into a Java array and writes that; receiving asks how much has
 * arrived and reads no more. One atomic flag lets early closing and destruction share a single
 * Java close. Java exceptions become C++ ones, except those of connect and close, which are
 * cleared.
 */
#include "links/java_bridge/bluetooth_device.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "links/java_bridge/jni_helper.h"

namespace Brantor {

namespace {

// Guards the one-time filling of the class-wide references: the link's
// connect runs on the opening thread and, for a reconnection, on the
// receive thread of another link at the same time.
std::mutex& SetupLock()
{
    // A function-local static is constructed on the first call, and the language makes that
    // construction thread-safe.
    static std::mutex lock;
    return lock;
}
// Read without the lock on the quick path. A thread that sees true also sees every reference and
// ID stored before it.
std::atomic<bool> s_setUp{false};

}  // namespace

// Null until SetupJNIObjects has run; the sending and reading methods test for that before they
// use the matching IDs.
jclass BluetoothDevice::_javaBluetoothDeviceClassRef = nullptr;
jclass BluetoothDevice::_javaBluetoothSocketClassRef = nullptr;
jclass BluetoothDevice::_javaInputStreamClassRef = nullptr;
jclass BluetoothDevice::_javaOutputStreamClassRef = nullptr;
jmethodID BluetoothDevice::_writeMethodId = nullptr;
jmethodID BluetoothDevice::_flushMethodId = nullptr;
jmethodID BluetoothDevice::_availableMethodId = nullptr;
jmethodID BluetoothDevice::_readMethodId = nullptr;
jmethodID BluetoothDevice::_createRfcommSocketMethodId = nullptr;
jmethodID BluetoothDevice::_connectMethodId = nullptr;
jmethodID BluetoothDevice::_closeMethodId = nullptr;
jmethodID BluetoothDevice::_getInputStreamMethodId = nullptr;
jmethodID BluetoothDevice::_getOutputStreamMethodId = nullptr;

void BluetoothDevice::SetupJNIObjects()
{
    if (s_setUp.load()) {
        return;
    }
    std::lock_guard<std::mutex> hold(SetupLock());
    // Tested again because another thread may have completed the filling while this one waited for
    // the lock.
    if (s_setUp.load()) {
        return;
    }
    JNIEnv* env = JNIHelper::GetJNIEnv();
    const char* const where = "SetupJNIObjects";
    // Each reference is kept right when obtained.
    const struct {
        jclass* ref;
        const char* name;
        const char* missing;
    } classes[] = {
        {&_javaBluetoothDeviceClassRef, "android/bluetooth/BluetoothDevice",
         "Couldn't get BluetoothDevice class reference in "},
        {&_javaBluetoothSocketClassRef, "android/bluetooth/BluetoothSocket",
         "Couldn't get BluetoothSocket class reference in "},
        {&_javaInputStreamClassRef, "java/io/InputStream", "Couldn't get InputStream class reference in "},
        {&_javaOutputStreamClassRef, "java/io/OutputStream", "Couldn't get OutputStream class reference in "},
    };
    // After a failed attempt the classes already obtained are skipped, so a retry makes no second
    // global reference to them. The method IDs below are simply looked up again.
    for (const auto& c : classes) {
        if (*c.ref == nullptr) {
            *c.ref = JNIHelper::GetClassRef(env, c.name);
            if (*c.ref == nullptr) ThrowBridgeError(c.missing, where);
        }
    }
    // The signature means a byte array, an offset and a length, returning nothing. The ID comes
    // from the abstract OutputStream, and the call still reaches the override in the socket's own
    // stream class.
    _writeMethodId = JNIHelper::GetMethodID(env, _javaOutputStreamClassRef, "write", "([BII)V");
    if (_writeMethodId == nullptr) ThrowBridgeError("Couldn't get write method ID for class OutputStream in ", where);
    _flushMethodId = JNIHelper::GetMethodID(env, _javaOutputStreamClassRef, "flush", "()V");
    if (_flushMethodId == nullptr) ThrowBridgeError("Couldn't get flush method ID for class OutputStream in ", where);
    _availableMethodId = JNIHelper::GetMethodID(env, _javaInputStreamClassRef, "available", "()I");
    if (_availableMethodId == nullptr)
        ThrowBridgeError("Couldn't get available method ID for class InputStream in ", where);
    _readMethodId = JNIHelper::GetMethodID(env, _javaInputStreamClassRef, "read", "([BII)I");
    if (_readMethodId == nullptr) ThrowBridgeError("Couldn't get read method ID for class InputStream in ", where);
    // Takes the channel number directly, whereas createRfcommSocketToServiceRecord takes a service
    // UUID.
    _createRfcommSocketMethodId = JNIHelper::GetMethodID(env, _javaBluetoothDeviceClassRef, "createRfcommSocket",
                                                         "(I)Landroid/bluetooth/BluetoothSocket;");
    _connectMethodId = JNIHelper::GetMethodID(env, _javaBluetoothSocketClassRef, "connect", "()V");
    _closeMethodId = JNIHelper::GetMethodID(env, _javaBluetoothSocketClassRef, "close", "()V");
    _getInputStreamMethodId =
        JNIHelper::GetMethodID(env, _javaBluetoothSocketClassRef, "getInputStream", "()Ljava/io/InputStream;");
    _getOutputStreamMethodId =
        JNIHelper::GetMethodID(env, _javaBluetoothSocketClassRef, "getOutputStream", "()Ljava/io/OutputStream;");
    // Must stay the last step: set earlier, it would let other threads past the first test while
    // IDs are still null.
    s_setUp.store(true);
}

// The references start as null, so Release can run after a failure at whichever step and drops
// just what was made.
BluetoothDevice::BluetoothDevice(jobject device, uint8_t channel, bool byteWise)
    : m_byteWise(byteWise),
      m_connected(0),
      m_device(nullptr),
      m_channel(channel),
      m_socket(nullptr),
      m_inputStream(nullptr),
      m_outputStream(nullptr),
      m_socketClosed(false)
{
    const char* const where = "BluetoothDevice";
    JNIEnv* env = JNIHelper::GetJNIEnv();
    // A local reference is valid only on this thread and until its native call returns, so the
    // object keeps a global one. A null device skips this and is reported inside the try block.
    if (device != nullptr) {
        m_device = env->NewGlobalRef(device);
        env->DeleteLocalRef(device);
    }
    try {
        if (m_device == nullptr) {
            ThrowBridgeError("Couldn't get BluetoothDevice object in ", where);
        }
        SetupJNIObjects();
        LocalRef<jobject> socket(env, env->CallObjectMethod(m_device, _createRfcommSocketMethodId,
                                                            static_cast<jint>(channel)));
        CheckForException(env, where);
        if (!socket) {
            ThrowBridgeError("Couldn't get BluetoothDevice object in ", where);
        }
        // Stored in the member before connect, so that Release finds it and closes the socket if a
        // later step fails.
        m_socket = env->NewGlobalRef(socket.get());
        env->CallVoidMethod(m_socket, _connectMethodId);
        // Handled here because CheckForException would throw. The socket and device references
        // stay until destruction, while the streams remain null, which makes a later sendData,
        // available or read throw.
        if (env->ExceptionCheck()) {
            // Refused or unreachable: the object exists, not connected.
            env->ExceptionClear();
            return;
        }
        LocalRef<jobject> input(env, env->CallObjectMethod(m_socket, _getInputStreamMethodId));
        CheckForException(env, where);
        if (!input) {
            ThrowBridgeError("Couldn't get InputStream object in ", where);
        }
        m_inputStream = env->NewGlobalRef(input.get());
        LocalRef<jobject> output(env, env->CallObjectMethod(m_socket, _getOutputStreamMethodId));
        CheckForException(env, where);
        if (!output) {
            ThrowBridgeError("Couldn't get OutputStream object in ", where);
        }
        m_outputStream = env->NewGlobalRef(output.get());
        // Set only once both streams are held, so 1 means that sending and receiving are possible.
        m_connected = 1;
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the references
        // must be dropped here.
        Release(env);
        throw;
    }
}

BluetoothDevice::~BluetoothDevice()
{
    // GetJNIEnv can throw, and an exception leaving a destructor would end the process. The
    // environment is fetched anew because the destroying thread may not be the one that
    // constructed the object.
    try {
        Release(JNIHelper::GetJNIEnv());
    } catch (...) {
        // No environment: the references cannot be dropped.
    }
}

void BluetoothDevice::CloseSocket()
{
    // exchange returns the old value, so of several callers just one sees false and goes on to
    // close.
    if (m_socket == nullptr || m_socketClosed.exchange(true)) {
        return;
    }
    JNIEnv* env = JNIHelper::GetJNIEnv();
    // Only closes: the global references stay, because another thread may be inside a call on the
    // streams at this moment.
    env->CallVoidMethod(m_socket, _closeMethodId);
    // A failed close is not reported, but its exception must be cleared, since most JNI calls are
    // not allowed while one is pending.
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
    }
}

// Closes the socket before dropping its reference, and sets each field to null so that a second
// run does nothing. It takes no lock, so no other thread may still be using the object.
void BluetoothDevice::Release(JNIEnv* env)
{
    if (m_socket != nullptr) {
        if (!m_socketClosed.exchange(true)) {
            env->CallVoidMethod(m_socket, _closeMethodId);
            if (env->ExceptionCheck()) {
                env->ExceptionClear();
            }
        }
        env->DeleteGlobalRef(m_socket);
        m_socket = nullptr;
    }
    if (m_inputStream != nullptr) {
        env->DeleteGlobalRef(m_inputStream);
        m_inputStream = nullptr;
    }
    if (m_outputStream != nullptr) {
        env->DeleteGlobalRef(m_outputStream);
        m_outputStream = nullptr;
    }
    if (m_device != nullptr) {
        env->DeleteGlobalRef(m_device);
        m_device = nullptr;
    }
    m_connected = 0;
}

void BluetoothDevice::sendData(const uint8_t* data, int count)
{
    const char* const where = "sendData";
    // Tested before the count, so an object that never connected throws even when there is nothing
    // to send.
    if (m_outputStream == nullptr || _javaOutputStreamClassRef == nullptr || _writeMethodId == nullptr ||
        _flushMethodId == nullptr) {
        ThrowBridgeError("Missing JNI variables in ", where);
    }
    if (count <= 0 || data == nullptr) {
        return;
    }
    JNIEnv* env = JNIHelper::GetJNIEnv();
    LocalRef<jbyteArray> array(env, env->NewByteArray(count));
    CheckForException(env, where);
    if (!array) {
        ThrowBridgeError("Missing JNI variables in ", where);
    }
    // Copies the bytes into the Java array; the write calls below no longer touch the caller's
    // buffer.
    env->SetByteArrayRegion(array.get(), 0, count, reinterpret_cast<const jbyte*>(data));
    CheckForException(env, where);
    // For a count of 3, byte-wise mode makes three one-byte writes from offsets 0, 1 and 2 of the
    // same array, each followed by a flush. Block mode makes one write of 3 bytes and no flush.
    if (m_byteWise) {
        for (int i = 0; i < count; ++i) {
            env->CallVoidMethod(m_outputStream, _writeMethodId, array.get(), static_cast<jint>(i), 1);
            CheckForException(env, where);
            env->CallVoidMethod(m_outputStream, _flushMethodId);
            CheckForException(env, where);
        }
    } else {
        env->CallVoidMethod(m_outputStream, _writeMethodId, array.get(), 0, static_cast<jint>(count));
        CheckForException(env, where);
    }
    array.Reset();
    CheckForException(env, where);
}

int BluetoothDevice::available(JNIEnv* env)
{
    if (m_inputStream == nullptr || _javaInputStreamClassRef == nullptr || _availableMethodId == nullptr) {
        ThrowBridgeError("Missing JNI variables in ", "available");
    }
    // Needs an environment belonging to the calling thread; recv passes on the one it has just
    // fetched.
    const jint count = env->CallIntMethod(m_inputStream, _availableMethodId);
    CheckForException(env, "available");
    return count;
}

int BluetoothDevice::read(JNIEnv* env, uint8_t* buffer, int n)
{
    const char* const where = "read";
    if (m_inputStream == nullptr || _javaInputStreamClassRef == nullptr || _readMethodId == nullptr) {
        ThrowBridgeError("Missing JNI variables in ", where);
    }
    if (n <= 0 || buffer == nullptr) {
        return 0;
    }
    LocalRef<jbyteArray> array(env, env->NewByteArray(n));
    CheckForException(env, where);
    if (!array) {
        ThrowBridgeError("Missing JNI variables in ", where);
    }
    // Java's read blocks while no data is there. recv avoids this by asking for no more than
    // available() reported; a direct caller has to do the same or accept the wait.
    const jint r = env->CallIntMethod(m_inputStream, _readMethodId, array.get(), 0, static_cast<jint>(n));
    CheckForException(env, where);
    // Only the bytes actually read are copied. At the end of the stream r is -1, the buffer stays
    // untouched and -1 is returned.
    if (r > 0) {
        env->GetByteArrayRegion(array.get(), 0, std::min<jint>(r, n), reinterpret_cast<jbyte*>(buffer));
        CheckForException(env, where);
    }
    return r > n ? n : r;
}

int BluetoothDevice::recv(uint8_t* buffer, int length, int /*timeoutMs*/)
{
    JNIEnv* env = JNIHelper::GetJNIEnv();
    const int a = available(env);
    // With a length of 512 and 20 bytes waiting, 20 are read. With none waiting the method returns
    // 0 without calling read, which would block.
    const int take = std::min(length, a);
    if (take <= 0) {
        return 0;
    }
    return read(env, buffer, take);
}

}  // namespace Brantor
