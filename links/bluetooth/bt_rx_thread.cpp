// The Bluetooth link's receive thread "tRX_BT": the stream in, split into
// standard and condensed messages, resynchronised after a bad header,
// handed up; silence takes the link offline and reconnects it.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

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
// The condensed timestamp kept between messages, one for the process.
std::atomic<uint32_t> s_keptTimestamp{0};

}  // namespace

void CBTDev::SendResyncMarker()
{
    m_transmit->SendDataBlock(kResyncMarker, sizeof(kResyncMarker), kMarkerTimeoutMs, m_portState.load());
}

void CBTDev::Run()
{
    if (m_portState.load() == -1 || m_refused.load()) {
        return;
    }
    size_t n = 0;
    bool pending = false;
    bool pendingCondensed = false;
    size_t pendingLength = 0;
    uint32_t silenceLimit = kSilenceLimitMs;
    DWORD lastByteTick = GetTickCount();
    m_busLoad.StartClock(lastByteTick);
    m_resync.Reset();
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
            if (m_autoOffline.load() != 0) {
                Offline();
                if (m_stop.load()) {
                    break;
                }
                lastByteTick = GetTickCount();
                m_busLoad.ClearSums();
                m_busLoad.StartClock(lastByteTick);
                n = 0;
                pending = false;
                silenceLimit = kSilenceLimitMs;
                m_resync.Reset();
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
        if (m_resync.state() != Resynchroniser::kInStep && m_resyncDeadline != 0 &&
            static_cast<int32_t>(GetTickCount() - m_resyncDeadline) >= 0) {
            SendResyncMarker();
            m_resyncDeadline = GetTickCount() + kResyncResendMs;
            if (m_resyncDeadline == 0) m_resyncDeadline = 1;
        }
        // 3. Read.
        const int got = ReadPort(m_portState.load(), m_rxBuffer + n, static_cast<int>(kReceiveBufferSize - n),
                                 kReadWaitMs);
        if (got <= 0) {
            Sleep(5);
            continue;
        }
        // 4.
        n += static_cast<size_t>(got);
        lastByteTick = GetTickCount();
        silenceLimit = m_slots.Count() > 0 ? kSilenceLimitConnectedMs : kSilenceLimitMs;
        size_t pos = 0;
        // 5. A message whose header came earlier.
        if (pending) {
            const size_t need = pendingCondensed ? pendingLength : pendingLength + velko_link::kMessageHeaderSize;
            if (n < need) {
                continue;
            }
            if (!pendingCondensed) {
                ProcessMsg(m_rxBuffer, need, false);
            } else if (m_slots.Count() > 0 && !m_unknownSlot) {
                ProcessMsg(m_rxBuffer, need, true);
            }
            pos = need;
            pending = false;
        }
        // 6. Parse.
        bool bad = false;
        for (;;) {
            const size_t avail = n - pos;
            uint8_t* at = m_rxBuffer + pos;
            if (m_resync.state() != Resynchroniser::kInStep) {
                if (avail == 0) break;
                pos += m_resync.Consume(at, avail);
                if (m_resync.state() == Resynchroniser::kInStep) m_resyncDeadline = 0;
                continue;
            }
            if (avail < velko_link::kMessageHeaderSize) break;
            if (at[0] & 0x80) {
                const CondensedCheck check = VerifyCondensedHeader(at, m_slots, m_dictionary,
                                                                   m_control.ConnectPending());
                if (check.length == 0) {
                    bad = true;
                    break;
                }
                m_unknownSlot = check.unknownSlot;
                if (avail >= check.length) {
                    if (m_slots.Count() > 0 && !m_unknownSlot) ProcessMsg(at, check.length, true);
                    pos += check.length;
                    continue;
                }
                pending = true;
                pendingCondensed = true;
                pendingLength = check.length;
                break;
            }
            if (!VerifyHeader(at, avail)) {
                std::printf("trk: bt_frame_format_error\n");
                std::fflush(stdout);
                bad = true;
                break;
            }
            const size_t length = velko_link::MessageDataLength(at);
            if (avail >= length + velko_link::kMessageHeaderSize) {
                ProcessMsg(at, length + velko_link::kMessageHeaderSize, false);
                pos += length + velko_link::kMessageHeaderSize;
                continue;
            }
            std::printf("trk: bt_frame_valid, waiting for more data\n");
            std::fflush(stdout);
            pending = true;
            pendingCondensed = false;
            pendingLength = length;
            break;
        }
        if (bad) {
            m_resync.Start();
            m_resyncDeadline = GetTickCount() + kResyncResendMs;
            if (m_resyncDeadline == 0) m_resyncDeadline = 1;
            n = 0;
            pending = false;
            SendResyncMarker();
        } else if (pos > 0) {
            std::memmove(m_rxBuffer, m_rxBuffer + pos, n - pos);
            n -= pos;
        }
        // 7. Bus load.
        for (int channel = 1; channel <= velko_rp1210::BusLoadCounter::kChannels; ++channel) {
            m_busLoad.SetByteTime(channel, m_control.ByteTime(channel));
        }
        m_busLoad.OnPacketProcessed(m_BusLoad, GetTickCount());
    }
}

void CBTDev::ProcessMsg(uint8_t* message, size_t size, bool condensed)
{
    if (m_callback == nullptr) {
        return;
    }
    if (condensed) {
        uint32_t kept = s_keptTimestamp.load();
        const size_t expanded =
            TranslateCondensedMsg(message, m_slots, m_dictionary, &kept, m_expanded, kExpandedBufferSize);
        s_keptTimestamp.store(kept);
        if (expanded == 0) {
            return;
        }
        message = m_expanded;
        size = expanded;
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
