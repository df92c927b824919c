// The Bluetooth link's connection and identification: opening the RFCOMM
// connection through the Java bridge, reading and checking the adapter's
// identity, and waiting until the adapter says it is ready.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "links/bluetooth/bt_dev.h"
#include "links/bluetooth/bt_identity.h"
#include "links/java_bridge/bluetooth_adapter_calls.h"
#include "links/java_bridge/bluetooth_device.h"
#include "links/java_bridge/jni_helper.h"
#include "portability/debug_output.h"
#include "portability/dmonitor.h"
#include "portability/platform_log.h"
#include "portability/sleep_calls.h"
#include "portability/tick_count.h"
#include "portability/win32_events.h"
#include "rp1210/bluetooth_address.h"
#include "rp1210/discovery_address.h"
#include "rp1210/firmware_number.h"
#include "rp1210/vci_type.h"

namespace velko_bt {

namespace {

// Includes the terminator, so one read takes at most 254 identity bytes.
constexpr int kIdentityBufferSize = 255;
constexpr int kIdentityReadMs = 1000;
constexpr int kIdentityRereads = 4;
constexpr uint32_t kIdentityRequestTimeoutMs = 1000;
constexpr int kReadPollMs = 10;

void Say(const char* text)
{
    std::printf("%s\n", text);
    std::fflush(stdout);
}

void CloseQuietly(Brantor::BluetoothDevice* connection)
{
    try {
        connection->CloseSocket();
    } catch (...) {
    }
}

}  // namespace

int CBTDev::VelkoBtOpen()
{
    if (m_stop.load()) {
        return -1;
    }
    try {
        JNIEnv* env = Brantor::JNIHelper::GetJNIEnv();
        uint8_t address[6];
        if (velko_rp1210::GetDiscoveryMacAddress(address) == 0) {
            velko_rp1210::CopyBluetoothAddress(address);
        }
        jobject device = Brantor::GetBluetoothDevice(env, address, 0);
        if (device == nullptr) {
            Sleep(100);
            return -1;
        }
        auto* connection = new Brantor::BluetoothDevice(device, RfcommChannel(velko_rp1210::VciType()), false);
        if (connection->connected() != 1) {
            delete connection;
            return -1;
        }
        {
            DMonitor send(m_transmit->SendLock());
            DMonitor hold(m_connectionLock);
            // A link that is closing keeps no new connection: its closer
            // would not see it.
            if (!m_stop.load()) {
                m_connectionClosing.store(false);
                m_connection.store(connection);
                m_readAhead.clear();
                connection = nullptr;
            }
        }
        if (connection != nullptr) {
            delete connection;
            return -1;
        }
        return 0;
    } catch (const std::exception& e) {
        __android_log_print(ANDROID_LOG_INFO, "debug_tag", "Bluetooth open failed: %s", e.what());
        return -1;
    }
}

int CBTDev::VelkoBtClose()
{
    m_readAhead.clear();
    Brantor::BluetoothDevice* connection = nullptr;
    {
        // Closing the socket first ends a write blocked in Java, which then
        // lets the send lock go.
        DMonitor hold(m_connectionLock);
        connection = m_connection.load();
        if (connection == nullptr) {
            return 0;
        }
        m_connectionClosing.store(true);
        CloseQuietly(connection);
    }
    {
        DMonitor send(m_transmit->SendLock());
        DMonitor hold(m_connectionLock);
        m_connection.store(nullptr);
    }
    // No writer and no closer can reach it any more.
    delete connection;
    return 0;
}

void CBTDev::CloseConnectionSocket()
{
    DMonitor hold(m_connectionLock);
    Brantor::BluetoothDevice* connection = m_connection.load();
    if (connection != nullptr) {
        m_connectionClosing.store(true);
        CloseQuietly(connection);
    }
}

int CBTDev::ReopenPort(int attempts, uint32_t waitMs)
{
    for (int i = 0; i < attempts; ++i) {
        // Waits between attempts but not before the first: 3 attempts pause twice. A stop request
        // during a pause ends the loop with -1.
        if (i > 0 && !PauseUnlessStopping(waitMs)) {
            return -1;
        }
        if (VelkoBtOpen() == 0) {
            return 0;
        }
    }
    return -1;
}

int CBTDev::OpenPort()
{
    // -1 marks a closed port. The result 1 means that this call opened and verified the port; an
    // already open port gives 0, as a failure does.
    if (m_portState.load() != -1) {
        return 0;
    }
    Say("Open port");
    const int opened = VelkoBtOpen();
    std::printf("Opened port %d\n", opened);
    std::fflush(stdout);
    if (opened < 0) {
        Say("Could not open Bluetooth port");
        std::perror("open_port");
        return 0;
    }
    int port = 0;
    if (VerifyDeviceID(&port)) {
        // Published only after the identity check has passed; a failed check closes the connection
        // again and leaves the state at -1.
        m_portState.store(0);
        return 1;
    }
    Say("Close port");
    VelkoBtClose();
    Say("Closed port");
    return 0;
}

// Errors, exceptions and a missing connection all come back as 0, so callers see them as no data
// yet.
int CBTDev::VelkoBtRead(uint8_t* buffer, int length)
{
    Brantor::BluetoothDevice* connection = m_connection.load();
    if (connection == nullptr || length <= 0) {
        return 0;
    }
    try {
        const int got = connection->recv(buffer, length, 0);
        return got > 0 ? got : 0;
    } catch (...) {
        return 0;
    }
}

int CBTDev::ReadPort(int /*port*/, uint8_t* buffer, int length, int timeoutMs)
{
    if (length > 0 && !m_readAhead.empty()) {
        const size_t count = std::min(static_cast<size_t>(length), m_readAhead.size());
        std::memcpy(buffer, m_readAhead.data(), count);
        m_readAhead.erase(m_readAhead.begin(), m_readAhead.begin() + static_cast<std::ptrdiff_t>(count));
        return static_cast<int>(count);
    }
    const DWORD start = GetTickCount();
    for (;;) {
        const int got = VelkoBtRead(buffer, length);
        if (got > 0) {
            return got;
        }
        if (m_stop.load() || TickDifference(GetTickCount(), start) >= static_cast<DWORD>(timeoutMs)) {
            return 0;
        }
        Sleep(kReadPollMs);
    }
}

void CBTDev::KeepReadAhead(const uint8_t* bytes, size_t count)
{
    m_readAhead.insert(m_readAhead.begin(), bytes, bytes + count);
}

int CBTDev::ReadDeviceID(int port, char* buffer, int length)
{
    if (length < 2) {
        return 0;
    }
    // The last byte of the buffer stays for the terminator. The answer must
    // begin within kIdentityReadMs; it may come in pieces, each within
    // kIdentityReadMs of the one before, until its end.
    uint8_t* bytes = reinterpret_cast<uint8_t*>(buffer);
    const size_t room = static_cast<size_t>(length - 1);
    int got = ReadPort(port, bytes, static_cast<int>(room), kIdentityReadMs);
    if (got <= 0) {
        return 0;
    }
    size_t count = static_cast<size_t>(got);
    size_t end = BtAnswerEnd(bytes, count);
    while (end == 0 && count < room) {
        got = ReadPort(port, bytes + count, static_cast<int>(room - count), kIdentityReadMs);
        if (got <= 0) {
            break;
        }
        count += static_cast<size_t>(got);
        end = BtAnswerEnd(bytes, count);
    }
    if (end == 0) {
        end = count;
    }
    // What followed the answer (the adapter-ready message, the first
    // messages) is the next reads'.
    KeepReadAhead(bytes + end, count - end);
    buffer[end] = '\0';
    if (end == sizeof(kRefusalBytes) && std::memcmp(buffer, kRefusalBytes, sizeof(kRefusalBytes)) == 0) {
        return static_cast<int>(sizeof(kRefusalBytes));
    }
    const int family = velko_rp1210::VciType();
    const BtIdentity identity = ParseBtIdentity(buffer, end, family);
    if (!identity.valid) {
        return 0;
    }
    m_identifiedFamily.store(family);
    // Client threads copy the fields meanwhile: both sides take the
    // identity lock.
    if (identity.hasVersion) {
        char version[kFirmwareVersionSize] = {};
        if (velko_rp1210::FormatFirmwareNumber(identity.firmwareVersion, version, sizeof(version))) {
            SetFirmwareVersionText(version);
        }
    }
    if (identity.hasSerial) {
        SetSerialNumberText(identity.serial);
    }
    return static_cast<int>(end);
}

int CBTDev::VerifyDeviceID(int* port)
{
    if (port == nullptr || *port == -1) {
        return 0;
    }
    char buffer[kIdentityBufferSize] = {};
    // The offset is twice the milliseconds since m_openTick: 1500 ms gives 3000. The unsigned
    // subtraction stays right when the tick count wraps.
    m_receiver.SetTimestampOffset(static_cast<int32_t>(2u * (GetTickCount() - m_openTick.load())));
    m_refused.store(false);
    int got = ReadDeviceID(*port, buffer, kIdentityBufferSize);
    if (got == 0) {
        // An adapter that has just reported ready may not have sent an identity. In that case it
        // is asked for one and read up to four more times, each with a one-second timeout.
        if (std::memcmp(buffer, kAdapterReadyBytes, sizeof(kAdapterReadyBytes)) != 0) {
            return 0;
        }
        if (m_transmit->SendDataBlock(kIdentityRequestBytes, sizeof(kIdentityRequestBytes), kIdentityRequestTimeoutMs,
                                      *port) < static_cast<int>(sizeof(kIdentityRequestBytes))) {
            return 0;
        }
        for (int i = 0; i < kIdentityRereads && got == 0; ++i) {
            std::memset(buffer, 0, sizeof(buffer));
            got = ReadDeviceID(*port, buffer, kIdentityBufferSize);
        }
        if (got == 0) {
            return 0;
        }
    }
    if (got == static_cast<int>(sizeof(kRefusalBytes)) &&
        std::memcmp(buffer, kRefusalBytes, sizeof(kRefusalBytes)) == 0) {
        m_refused.store(true);
        OutputDebugString(L"bluetooth PNP NAK resp received\n");
        return 0;
    }
    // exchange tests and clears the flag in one step, so two concurrent callers cannot both take
    // the first-time path. That path also goes ahead of a pending reflash.
    if (g_bVerifyDeviceFirstInit.exchange(false)) {
        return VerifyFirmware(port, buffer, static_cast<size_t>(got));
    }
    if (m_reflashPending.load()) {
        return VerifyReflash(buffer, static_cast<size_t>(got));
    }
    return 1;
}

int CBTDev::InitDevice()
{
    const bool firstInit = g_bInitDeviceFirstInit.exchange(false);
    if (firstInit || m_reflashPending.load()) {
        const DWORD start = GetTickCount();
        size_t matched = 0;
        uint8_t bytes[sizeof(kAdapterReadyBytes)];
        while (matched < sizeof(kAdapterReadyBytes)) {
            if (m_stop.load() || TickDifference(GetTickCount(), start) >= kAdapterReadyWaitMs) {
                if (firstInit) {
                    g_bInitDeviceFirstInit.store(true);  // the next open waits again
                }
                __android_log_print(ANDROID_LOG_INFO, "debug_tag", "Bluetooth adapter never reported ready");
                return 0;
            }
            const int got = ReadPort(m_portState.load(), bytes, static_cast<int>(sizeof(bytes)), 1000);
            int used = 0;
            while (used < got && matched < sizeof(kAdapterReadyBytes)) {
                matched = bytes[used] == kAdapterReadyBytes[matched] ? matched + 1 : 0;
                ++used;
            }
            // The bytes after the ready message are the receive thread's.
            KeepReadAhead(bytes + used, static_cast<size_t>(got - used));
        }
    }
    SetEvent(m_adapterReady);
    return 1;
}

// A timeout of 0 makes this a poll that does not block; the result 0 means the event is signalled.
bool CBTDev::AdapterReady() const { return WaitForSingleObject(m_adapterReady, 0) == 0; }

// Sleeps in 10 ms slices so that a stop request is noticed quickly. Returns false if a stop is
// pending at the end, even when the full time has passed.
bool CBTDev::PauseUnlessStopping(uint32_t ms)
{
    const DWORD start = GetTickCount();
    while (!m_stop.load() && TickDifference(GetTickCount(), start) < ms) {
        Sleep(10);
    }
    return !m_stop.load();
}

}  // namespace velko_bt
