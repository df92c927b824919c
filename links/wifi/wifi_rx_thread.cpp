// The WiFi link's receive thread "tWIFI_DEV": packets in, messages up,
// heartbeats out, resynchronisation after framing errors, and the
// offline/reconnect cycle.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/link_receive_batch.h"
#include "core/link_receive_scope.h"
#include "links/wifi/wifi_dev.h"
#include "links/wifi/wifi_packet.h"
#include "portability/platform_log.h"
#include "portability/tick_count.h"

namespace velko_wifi {

namespace {

const char kTag[] = "debug_tag";

constexpr int32_t kReadWaitMs = 5000;
constexpr int32_t kReadWaitConnectedMs = 1000;
constexpr DWORD kSilenceLimitMs = 4000;
constexpr uint32_t kReconnectPauseMs = 500;

// The timestamp offset is set once per process, by the first WiFi link
// that receives a hardware-status message of 30 data bytes.
std::atomic<bool> s_timestampOffsetSet{false};

bool IsConnectionLost(int error)
{
    return error == 103 || error == 104 || error == 107 || error == 108;
}

}  // namespace

bool CWIFIDev::PauseUnlessStopping(uint32_t ms)
{
    if (m_stop.load()) {
        return false;
    }
    m_stopEvent.Wait(static_cast<int32_t>(ms));
    return !m_stop.load();
}

void CWIFIDev::HandUpLinkNotification()
{
    if (m_callback != nullptr) {
        uint8_t notification[sizeof(velko_link::kLinkNotification)];
        std::memcpy(notification, velko_link::kLinkNotification, sizeof(notification));
        m_callback(m_context, notification, sizeof(notification));
    }
}

void CWIFIDev::SendHBToAdapter()
{
    WritePacketOfMessage(velko_link::kWifiHeartbeatMessage, sizeof(velko_link::kWifiHeartbeatMessage));
}

void CWIFIDev::Run()
{
    // A full device receive ring holds this thread (and so the reading of
    // the socket) until there is room again or the link stops.
    velko_rp1210::LinkReceiveScope holdWhenFull(m_stop);
    m_lastPacketTick = GetTickCount();
    m_busLoad.StartClock(m_lastPacketTick);
    while (!m_stop.load()) {
        if (m_stopEvent.Wait(0) == 0) {
            break;
        }
        SetLastError(0);
        size_t got = 0;
        const int32_t wait = m_control.ProtocolConnected() ? kReadWaitConnectedMs : kReadWaitMs;
        int result = read_client_msg(m_nSocket.load(), m_rxBuffer, kReceiveBufferSize, kDataMarker, kDataMarker, got,
                                     wait);
        if (result != 0) {
            const int error = LastError();
            if (!m_stop.load()) {  // a closing link's read is meant to end
                __android_log_print(ANDROID_LOG_INFO, kTag, "read_client_msg error() = %d, 0x%x", error, error);
            }
            if (error == 13) {
                result = ReSynchRx(m_nSocket.load(), m_rxBuffer, got) ? 0 : -1;
                if (m_stopEvent.Wait(0) == 0) {
                    break;
                }
            } else if (IsConnectionLost(error)) {
                Offline();
                if (m_stopEvent.Wait(0) == 0) {
                    break;
                }
                continue;
            } else if (error == 110) {
                if (m_heartbeatCheck.load() == 0 ||
                    TickDifference(GetTickCount(), m_lastPacketTick) < kSilenceLimitMs) {
                    HandUpLinkNotification();
                    continue;
                }
                printf("No msg received since at least %d milliseconds, going offline\n",
                       static_cast<int>(kSilenceLimitMs));
                fflush(stdout);
                Offline();
                if (m_stopEvent.Wait(0) == 0) {
                    break;
                }
                continue;
            } else {
                if (m_heartbeatCheck.load() == 0) {
                    HandUpLinkNotification();
                    continue;
                }
                Offline();
                if (m_stopEvent.Wait(0) == 0) {
                    break;
                }
                continue;
            }
        }
        if (result == 0 && got > 0) {
            const DWORD now = GetTickCount();
            m_lastPacketTick = now;
            ProcessMessage(got);
            for (int channel = 1; channel <= velko_rp1210::BusLoadCounter::kChannels; ++channel) {
                m_busLoad.SetByteTime(channel, m_control.ByteTime(channel));
            }
            m_busLoad.OnPacketProcessed(m_BusLoad, now);
        }
    }
}

void CWIFIDev::ProcessMessage(size_t bodyLength)
{
    if (bodyLength == 0) {
        return;
    }
    // The frames of consecutive vehicle messages go into the device's ring
    // together; everything else first puts what was gathered.
    velko_rp1210::LinkReceiveBatch frames;
    uint8_t* body = m_rxBuffer;
    const unsigned count = body[0];
    size_t offset = 1;
    for (unsigned i = 0; i < count; ++i) {
        if (offset + velko_link::kMessageHeaderSize > bodyLength) {
            break;
        }
        uint8_t* message = body + offset;
        const uint16_t dataLength = velko_link::MessageDataLength(message);
        const size_t size = velko_link::kMessageHeaderSize + dataLength;
        if (size > bodyLength - offset) {
            break;  // the message does not lie within the packet
        }
        const uint8_t type = message[0];
        if (type != velko_link::kMsgVehicle) {
            frames.Flush();
        }
        if (type == velko_link::kMsgVehicle) {
            m_rxAdapterProtocol = message[1];
        } else if (type == velko_link::kMsgHardwareStatus && dataLength == velko_link::kHardwareStatusData &&
                   !s_timestampOffsetSet.exchange(true)) {
            const uint32_t since = GetTickCount() - m_openTick.load();
            m_receiver.SetTimestampOffset(static_cast<int32_t>(since * 2u));
        }
        const velko_link::AdapterMessageReceiver::Handled handled = m_receiver.Dispatch(message, size);
        using Handled = velko_link::AdapterMessageReceiver::Handled;
        if (handled == Handled::kHardwareStatus || handled == Handled::kOtherStatus) {
            SendHBToAdapter();
        } else if (handled == Handled::kHeartbeat && !m_control.ProtocolConnected()) {
            SendHBToAdapter();
        }
        offset += size;
    }
}

void CWIFIDev::Offline()
{
    const bool protocolConnected = m_control.ProtocolConnected();
    m_control.SetProtocolConnected(false);
    if (m_online.exchange(false)) {
        // The transmit thread must wait from now on, before the connection
        // goes away under it.
        m_onlineEvent.Reset();
        m_receiver.GoOffline();
    }
    if (m_nUSBCommandSocket.load() >= 0) {
        CloseOpenSockets();
    }
    PauseUnlessStopping(kReconnectPauseMs);
    while (!m_stop.load()) {
        if (!OpenSocket(m_nUSBCommandSocket)) {
            // Also a connect refused at once waits before the next attempt.
            PauseUnlessStopping(kReconnectPauseMs);
            continue;
        }
        m_nSocket.store(m_nUSBCommandSocket.load());
        if (ReconnectDevice()) {
            // Every active connection is asked for again; one whose connect
            // packet did not go out whole is no longer active.
            std::vector<std::pair<size_t, uint8_t>> active;
            m_control.Table().ForEach([&](const velko_link::ConnectionEntry& row, size_t index) {
                if (row.active) {
                    active.emplace_back(index, row.connId);
                }
            });
            for (const auto& row : active) {
                uint8_t message[velko_link::kConnectionMessageSize];
                velko_link::BuildConnectMessage(row.second, message);
                if (WriteConnectMessage(message, sizeof(message)) != static_cast<int>(sizeof(message))) {
                    m_control.Table().SetActive(row.first, false);
                }
            }
            m_control.SetProtocolConnected(protocolConnected);
            m_online.store(true);
            m_onlineEvent.Signal();
            return;
        }
        PauseUnlessStopping(kReconnectPauseMs);
        CloseOpenSockets();
    }
}

}  // namespace velko_wifi
