// A J1939 station on the simulated bus that sends long messages by the
// transport protocol of J1939-21 (BAM to 255, RTS/CTS to one address) and
// misbehaves on request: a packet left out, a packet sent twice, a transfer
// abandoned or aborted after a given packet. It claims no address and
// answers nothing else; it records every connection-management frame sent
// to it (clear-to-send, end-of-message acknowledgement, abort), so a test
// sees how the receiving side answered. With its packets of a window paced,
// it aborts a transfer (reason 4) on a clear-to-send that comes while it is
// still sending the window before, as J1939-21 has it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_context.h"
#include "wire_format.h"

namespace velko_sim {

struct J1939PeerConfig {
    std::string name = "j1939-peer";
    int channel = 1;
    uint8_t address = 0x30;
    uint8_t rtsMaxPackets = 255;   // byte 4 of the RTS
    uint32_t bamPacketGapMs = 50;  // BAM: announcement to first packet and between packets
    // RTS/CTS: between the packets of a window; 0: the window at once (a
    // clear-to-send can then never come in the middle of one).
    uint32_t rtsPacketGapMs = 0;
};

// What goes wrong in one transfer (sequence numbers from 1; 0: nothing).
struct J1939PeerFaults {
    uint8_t skipPacket = 0;    // left out the first time it is due (a gap)
    uint8_t repeatPacket = 0;  // sent twice in a row
    uint8_t stopAfter = 0;     // nothing more after this packet (the receiver's time-out)
    uint8_t abortAfter = 0;    // TP.Conn_Abort after this packet
};

// A connection-management frame the peer received.
struct J1939PeerControl {
    uint64_t timeMs = 0;
    uint8_t source = 0;
    Bytes data;
};

struct J1939PeerStatus {
    std::vector<J1939PeerControl> received;  // CTS, EOMA and aborts addressed to the peer
    size_t packetsSent = 0;
    bool done = false;        // the receiver acknowledged the end of the message (BAM: all sent)
    bool abandoned = false;   // stopped or aborted as the faults said, or aborted for a clear-to-send mid-window
    bool ctsMidWindow = false;  // aborted: a clear-to-send came while a window was being sent
};

class J1939TransportPeer : public BusNode {
public:
    J1939TransportPeer(SimContext& ctx, int nodeId, J1939PeerConfig config);

    int Channel() const override { return m_config.channel; }
    void OnBusFrame(const CanFrame& frame) override;

    // Starts a transfer of 9 to 1785 data bytes from the peer's address
    // (destination 255: BAM); an unfinished one is dropped.
    void Send(J1939Message message, J1939PeerFaults faults);
    J1939PeerStatus Status() const { return m_status; }

private:
    void SendPacket(uint8_t sequence);
    void SendBamNext();
    // Sends a window of packets from `from`, `count` of them: at once, or
    // one every rtsPacketGapMs.
    void SendWindow(uint8_t from, uint8_t count);
    void SendWindowNext();
    void Abort(uint8_t reason);
    // Ends the transfer here, reported as abandoned; no more packets.
    void Abandon();
    // Sends packet `sequence` as the faults say (left out once, or twice);
    // whether the transfer goes on after it.
    bool SendDue(uint8_t sequence);
    // Whether the transfer goes on after packet `sequence`.
    bool AfterPacket(uint8_t sequence);
    void Put(uint8_t pf, uint8_t destination, const Bytes& data);

    SimContext& m_ctx;
    int m_nodeId;
    J1939PeerConfig m_config;
    J1939Message m_message;
    J1939PeerFaults m_faults;
    uint8_t m_packets = 0;
    uint8_t m_next = 1;  // BAM: the next packet; RTS/CTS: the next packet of the window
    uint8_t m_windowLeft = 0;  // RTS/CTS: packets of the granted window still to send
    bool m_active = false;
    bool m_skipped = false;
    TimerSlot m_timer;
    J1939PeerStatus m_status;
};

}  // namespace velko_sim
