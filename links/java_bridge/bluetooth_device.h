// Brantor::BluetoothDevice: one RFCOMM connection through the Java
// Bluetooth classes (device, socket and its two streams), with byte-wise or
// block writes and reads that never wait for data that has not arrived.
//
// Threads: the link's transmit thread writes (sendData) while its receive
// thread reads (recv); the Java streams allow that. CloseSocket may be called
// from a third thread while a write is blocked in Java: it closes the Java
// socket, which makes the blocked write fail, so the writer returns; the
// object itself is deleted only once no thread uses it any more (the link
// swaps its pointer under its send lock first).
//
// The class-wide references (classes and method IDs of the streams) are
// filled once per process under their own lock and never released.
#pragma once

#include <jni.h>

#include <atomic>
#include <cstdint>

namespace Brantor {

class BluetoothDevice {
public:
    // Opens an RFCOMM connection to the Java device object on the channel.
    // Takes over the caller's local reference to device (it is deleted). A
    // connect that fails leaves connected() 0 and no streams. Throws on any
    // other failure (after releasing what it made).
    BluetoothDevice(jobject device, uint8_t channel, bool byteWise);
    // Closes the socket (unless CloseSocket did) and drops every reference.
    ~BluetoothDevice();

    BluetoothDevice(const BluetoothDevice&) = delete;
    BluetoothDevice& operator=(const BluetoothDevice&) = delete;

    // Fills the class-wide references once.
    static void SetupJNIObjects();

    // Writes count bytes to the output stream; throws on failure.
    void sendData(const uint8_t* data, int count);
    // Bytes readable without blocking.
    int available(JNIEnv* env);
    // Reads up to n bytes; the stream's count (-1 at its end).
    int read(JNIEnv* env, uint8_t* buffer, int n);
    // At most length bytes of what has arrived; 0 when nothing has. The
    // time-out is not used.
    int recv(uint8_t* buffer, int length, int timeoutMs);

    // Closes the Java socket once; any thread, also during a write.
    void CloseSocket();

    int connected() const { return m_connected; }
    uint8_t channel() const { return m_channel; }
    bool byteWise() const { return m_byteWise; }

private:
    void Release(JNIEnv* env);

    const bool m_byteWise;
    int m_connected;
    jobject m_device;
    const uint8_t m_channel;
    jobject m_socket;
    jobject m_inputStream;
    jobject m_outputStream;
    std::atomic<bool> m_socketClosed;

    static jclass _javaBluetoothDeviceClassRef;
    static jclass _javaBluetoothSocketClassRef;
    static jclass _javaInputStreamClassRef;
    static jclass _javaOutputStreamClassRef;
    static jmethodID _writeMethodId;
    static jmethodID _flushMethodId;
    static jmethodID _availableMethodId;
    static jmethodID _readMethodId;
    static jmethodID _createRfcommSocketMethodId;
    static jmethodID _connectMethodId;
    static jmethodID _closeMethodId;
    static jmethodID _getInputStreamMethodId;
    static jmethodID _getOutputStreamMethodId;
};

}  // namespace Brantor
