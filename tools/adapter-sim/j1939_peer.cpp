#include "j1939_peer.h"

namespace velko_sim {
namespace {

constexpr uint8_t kPfData = 0xEB;
constexpr uint8_t kPfControl = 0xEC;
constexpr uint8_t kRts = 16, kCts = 17, kEom = 19, kBam = 32, kAbort = 255;

// Low byte first, 18 bits: 0xFECA gives CA FE 00.
Bytes PgnBytes(uint32_t pgn) {
    return Bytes{static_cast<uint8_t>(pgn & 0xFF), static_cast<uint8_t>((pgn >> 8) & 0xFF),
                 static_cast<uint8_t>((pgn >> 16) & 0x03)};
}

}  // namespace

J1939TransportPeer::J1939TransportPeer(SimContext& ctx, int nodeId, J1939PeerConfig config)
    : m_ctx(ctx), m_nodeId(nodeId), m_config(std::move(config)), m_timer(ctx) {}

void J1939TransportPeer::Put(uint8_t pf, uint8_t destination, const Bytes& data) {
    m_ctx.PutOnBus(m_config.channel, J1939Frame(7, static_cast<uint32_t>(pf) << 8, destination, m_config.address, data),
                   m_nodeId);
}

void J1939TransportPeer::Send(J1939Message message, J1939PeerFaults faults) {
    if (message.data.size() < 9 || message.data.size() > 1785) return;
    m_timer.Stop();
    message.source = m_config.address;
    m_message = std::move(message);
    m_faults = faults;
    m_packets = static_cast<uint8_t>((m_message.data.size() + 6) / 7);
    m_next = 1;
    m_windowLeft = 0;
    m_active = true;
    m_skipped = false;
    m_status = J1939PeerStatus{};
    const uint16_t size = static_cast<uint16_t>(m_message.data.size());
    const bool bam = m_message.destination == 0xFF;
    Bytes cm{bam ? kBam : kRts, static_cast<uint8_t>(size & 0xFF), static_cast<uint8_t>(size >> 8), m_packets,
             bam ? static_cast<uint8_t>(0xFF) : m_config.rtsMaxPackets};
    const Bytes pgn = PgnBytes(m_message.pgn);
    cm.insert(cm.end(), pgn.begin(), pgn.end());
    m_ctx.Log(m_config.name + ": " + (bam ? "BAM" : "RTS") + " of " + std::to_string(size) + " bytes to " +
              std::to_string(m_message.destination));
    Put(kPfControl, m_message.destination, cm);
    if (bam) m_timer.Arm(m_config.bamPacketGapMs == 0 ? 1 : m_config.bamPacketGapMs, [this] { SendBamNext(); });
}

void J1939TransportPeer::SendPacket(uint8_t sequence) {
    Bytes dt{sequence};
    const size_t from = static_cast<size_t>(sequence - 1) * 7;
    // The last packet is filled with 0xFF: of a 9-byte message, packet 2 carries bytes 7 and 8 and
    // five fillers.
    for (size_t i = 0; i < 7; ++i) dt.push_back(from + i < m_message.data.size() ? m_message.data[from + i] : 0xFF);
    Put(kPfData, m_message.destination, dt);
    ++m_status.packetsSent;
}

void J1939TransportPeer::Abort(uint8_t reason) {
    Bytes cm{kAbort, reason, 0xFF, 0xFF, 0xFF};
    const Bytes pgn = PgnBytes(m_message.pgn);
    cm.insert(cm.end(), pgn.begin(), pgn.end());
    Put(kPfControl, m_message.destination, cm);
}

void J1939TransportPeer::Abandon() {
    m_active = false;
    m_windowLeft = 0;
    m_status.abandoned = true;
    m_timer.Stop();
}

bool J1939TransportPeer::AfterPacket(uint8_t sequence) {
    if (m_faults.abortAfter != 0 && sequence == m_faults.abortAfter) Abort(3);
    if ((m_faults.abortAfter != 0 && sequence == m_faults.abortAfter) ||
        (m_faults.stopAfter != 0 && sequence == m_faults.stopAfter)) {
        m_ctx.Log(m_config.name + ": abandons its transfer after packet " + std::to_string(sequence));
        Abandon();
        return false;
    }
    return true;
}

bool J1939TransportPeer::SendDue(uint8_t sequence) {
    // m_skipped lets the packet through when it is asked for again. With skipPacket 3 and a window
    // of 1 to 5, packets 1, 2, 4 and 5 go out, and a later CTS from 3 gets packet 3.
    if (sequence == m_faults.skipPacket && !m_skipped) {
        m_skipped = true;
    } else {
        SendPacket(sequence);
        if (sequence == m_faults.repeatPacket) SendPacket(sequence);
    }
    return AfterPacket(sequence);
}

void J1939TransportPeer::SendBamNext() {
    if (!m_active) return;
    if (!SendDue(m_next++)) return;
    if (m_next > m_packets) {
        m_active = false;
        m_status.done = true;
        return;
    }
    m_timer.Arm(m_config.bamPacketGapMs == 0 ? 1 : m_config.bamPacketGapMs, [this] { SendBamNext(); });
}

void J1939TransportPeer::SendWindow(uint8_t from, uint8_t count) {
    if (m_config.rtsPacketGapMs == 0) {
        for (int i = 0; i < count && m_active; ++i) {
            const uint8_t sequence = static_cast<uint8_t>(from + i);
            if (sequence < 1 || sequence > m_packets || !SendDue(sequence)) return;
        }
        return;
    }
    m_next = from;
    m_windowLeft = count;
    SendWindowNext();
}

void J1939TransportPeer::SendWindowNext() {
    if (!m_active || m_windowLeft == 0) return;
    const uint8_t sequence = m_next++;
    --m_windowLeft;
    if (sequence < 1 || sequence > m_packets) {
        m_windowLeft = 0;
        return;
    }
    if (!SendDue(sequence)) return;
    if (m_windowLeft > 0) m_timer.Arm(m_config.rtsPacketGapMs, [this] { SendWindowNext(); });
}

void J1939TransportPeer::OnBusFrame(const CanFrame& f) {
    if (!f.extended || f.Pf() != kPfControl || f.Ps() != m_config.address || f.length < 8) return;
    const uint8_t control = f.data[0];
    if (control != kCts && control != kEom && control != kAbort) return;
    m_status.received.push_back(J1939PeerControl{m_ctx.NowMs(), f.Sa(), f.Bytes()});
    if (!m_active || m_message.destination == 0xFF || f.Sa() != m_message.destination) return;
    if (control == kCts) {
        if (m_windowLeft > 0) {
            // J1939-21: a clear-to-send while data of the last one is being
            // sent ends the connection (abort reason 4).
            m_ctx.Log(m_config.name + ": clear-to-send in the middle of a window, aborts");
            Abort(4);
            Abandon();
            m_status.ctsMidWindow = true;
            return;
        }
        SendWindow(f.data[2], f.data[1]);
    } else {
        m_active = false;
        m_status.done = control == kEom;
    }
}

}  // namespace velko_sim
