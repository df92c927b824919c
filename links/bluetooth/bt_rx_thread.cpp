// The Bluetooth link's receive thread "tRX_BT": the stream in, split into
// standard and condensed messages, resynchronised after a bad header,
// handed up; silence takes the link offline and reconnects it.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/link_receive_scope.h"
#include "links/bluetooth/bt_dev.h"
#include "portability/sleep_calls.h"
#include "portability/tick_count.h"
#include "portability/win32_events.h"

namespace velko_bt {

namespace {

constexpr int kReadWaitMs = 1000;
// How often a paused receive thread looks whether the update has ended.
constexpr uint32_t kUpdatePausePollMs = 10;
const uint8_t kResyncMarker[2] = {0xAA, 0x55};
constexpr uint32_t kMarkerTimeoutMs = 1000;

// Set once per process, by the first 30-byte hardware status any
// Bluetooth link receives.
std::atomic<bool> s_timestampOffsetSet{false};

}  // namespace

void CBTDev::SendResyncMarker()
{
    m_transmit->SendDataBlock(kResyncMarker, sizeof(kResyncMarker), kMarkerTimeoutMs, m_portState.load());
}

void CBTDev::Run()
{
    // A full device receive ring holds this thread (and so the reading of
    // the stream) until there is room again or the link stops.
    velko_rp1210::LinkReceiveScope holdWhenFull(m_stop);
    if (m_portState.load() == -1 || m_refused.load()) {
        return;
    }
    uint32_t silenceLimit = kSilenceLimitMs;
    DWORD lastByteTick = GetTickCount();
    m_busLoad.StartClock(lastByteTick);
    m_stream.Reset();
    m_resyncDeadline = 0;

    while (!m_stop.load()) {
        // 1. The firmware update owns the stream.
        // It is told so as soon as this thread has stopped reading, and this
        // thread reads again once the update has ended.
        while (m_updatePause.load() && !m_stop.load()) {
            m_pauseEvent.Signal();
            Sleep(kUpdatePausePollMs);
            lastByteTick = GetTickCount();
        }
        // 2. Silence.
        if (TickDifference(GetTickCount(), lastByteTick) > silenceLimit) {
            std::printf("No msg received since at least %d milliseconds, going offline\n",
                        static_cast<int>(silenceLimit));
            std::fflush(stdout);
            // Without a connection (an update's restart) there is nothing
            // to keep online: the link reconnects whatever the flag says.
            if (m_autoOffline.load() != 0 || m_connection.load() == nullptr) {
                Offline();
                if (m_stop.load()) {
                    break;
                }
                lastByteTick = GetTickCount();
                m_busLoad.ClearSums();
                m_busLoad.StartClock(lastByteTick);
                silenceLimit = kSilenceLimitMs;
                m_stream.Reset();
                m_resyncDeadline = 0;
            } else {
                uint8_t notification[sizeof(velko_link::kLinkNotification)];
                std::memcpy(notification, velko_link::kLinkNotification, sizeof(notification));
                if (m_callback != nullptr) {
                    m_callback(m_context, notification, sizeof(notification));
                }
                lastByteTick = GetTickCount();
            }
        }
        // While seeking the adapter's marker, AA 55 goes out again at every
        // deadline.
        if (m_stream.Seeking() && m_resyncDeadline != 0 &&
            static_cast<int32_t>(GetTickCount() - m_resyncDeadline) >= 0) {
            SendResyncMarker();
            m_resyncDeadline = GetTickCount() + kResyncResendMs;
            if (m_resyncDeadline == 0) m_resyncDeadline = 1;
        }
        // 3. Read.
        const int got = ReadPort(m_portState.load(), m_stream.FreeSpace(), static_cast<int>(m_stream.FreeSize()),
                                 kReadWaitMs);
        if (got <= 0) {
            Sleep(5);
            continue;
        }
        lastByteTick = GetTickCount();
        silenceLimit = m_slots.Count() > 0 ? kSilenceLimitConnectedMs : kSilenceLimitMs;
        // 4. Parse.
        const BtReceiveStream::Outcome outcome = m_stream.Received(static_cast<size_t>(got));
        if (outcome == BtReceiveStream::Outcome::kWaiting) {
            continue;
        }
        if (outcome == BtReceiveStream::Outcome::kBadHeader) {
            m_resyncDeadline = GetTickCount() + kResyncResendMs;
            if (m_resyncDeadline == 0) m_resyncDeadline = 1;
            SendResyncMarker();
        } else if (!m_stream.Seeking()) {
            m_resyncDeadline = 0;
        }
        // 5. Bus load.
        for (int channel = 1; channel <= velko_rp1210::BusLoadCounter::kChannels; ++channel) {
            m_busLoad.SetByteTime(channel, m_control.ByteTime(channel));
        }
        m_busLoad.OnPacketProcessed(m_BusLoad, GetTickCount());
    }
}

void CBTDev::OnMessage(uint8_t* message, size_t size)
{
    if (m_callback == nullptr) {
        return;
    }
    const uint8_t type = message[0];
    if (type == velko_link::kMsgVehicle) {
        m_rxAdapterProtocol = message[1];
    } else if (type == velko_link::kMsgHardwareStatus &&
               velko_link::MessageDataLength(message) == velko_link::kHardwareStatusData &&
               !s_timestampOffsetSet.exchange(true)) {
        m_receiver.SetTimestampOffset(static_cast<int32_t>(2u * (GetTickCount() - m_openTick.load())));
    }
    m_receiver.Dispatch(message, size);
}

void CBTDev::Offline()
{
    m_outages.fetch_add(1);
    m_online.store(false);
    m_slots.Clear();
    m_receiver.GoOffline();
    ResetEvent(m_adapterReady);
    bool first = true;
    while (!AdapterReady() && !m_stop.load()) {
        if (!first && !PauseUnlessStopping(kReconnectPauseMs)) {
            return;
        }
        first = false;
        VelkoBtClose();
        m_portState.store(ReopenPort(1, 0));
        int port = m_portState.load();
        if (!VerifyDeviceID(&port)) {
            continue;
        }
        if (!InitDevice()) {
            continue;
        }
        // An upload's check has passed and the adapter is ready.
        m_reflashPending.store(false);
        // Every active connection is asked for again; one whose connect
        // message does not go out whole is no longer active.
        std::vector<std::pair<size_t, velko_link::ConnectionEntry>> active;
        m_control.Table().ForEach([&](const velko_link::ConnectionEntry& row, size_t index) {
            if (row.active) active.emplace_back(index, row);
        });
        for (const auto& row : active) {
            uint8_t message[velko_link::kConnectionMessageSize];
            velko_link::BuildConnectMessage(row.second.connId, message);
            if (WriteConnectMessage(message, sizeof(message)) < static_cast<int>(sizeof(message))) {
                m_control.Table().SetActive(row.first, false);
            }
            m_slots.Append(row.second.adapterProtocol);
        }
        m_online.store(true);
    }
}

}  // namespace velko_bt
