// The J1939-21 transport protocol of one station on the simulated bus:
// sending long messages by BAM or RTS/CTS, receiving BAM transfers and
// RTS/CTS transfers addressed to the station, with the standard's timers.
// The adapter uses one per channel to carry out the driver's long messages;
// every J1939 ECU has its own.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>

#include "sim_context.h"
#include "wire_format.h"

namespace velko_sim {

struct J1939TransportTiming {
    uint32_t bamPacketGapMs = 50;    // BAM: announcement to first packet and between packets (50-200)
    uint32_t rtsPacketGapMs = 0;     // RTS/CTS: between the packets of a window (0: back to back)
    uint8_t maxPacketsPerCts = 255;  // receiving side: the most packets one clear-to-send grants
    uint8_t rtsMaxPackets = 255;     // sending side: byte 4 of the RTS
};

class J1939Transport {
public:
    static constexpr uint32_t kPgnCm = 0xEC00;
    static constexpr uint32_t kPgnDt = 0xEB00;
    static constexpr uint8_t kRts = 16, kCts = 17, kEom = 19, kBam = 32, kAbort = 255;
    static constexpr uint32_t kT1 = 750, kT2 = 1250, kT3 = 1250, kT4 = 1050;

    struct Hooks {
        // A reassembled message (bam: it came by broadcast).
        std::function<void(const J1939Message& message, bool bam)> deliver;
        // A message sent with Send is done (ok) or was aborted or timed out.
        std::function<void(const J1939Message& message, bool ok)> sent;
        // Whether an RTS to this address is answered by this station.
        std::function<bool(uint8_t address)> isOwnAddress;
        // Whether BAM transfers are reassembled.
        bool receiveBam = true;
    };

    J1939Transport(SimContext& ctx, int channel, int nodeId, Hooks hooks, J1939TransportTiming timing = {});
    ~J1939Transport();

    // Sends a message of 9 to 1785 data bytes: by BAM to destination 255,
    // else by RTS/CTS to the destination (whatever the PGN's PDU format). A second message between the same addresses waits for
    // the first.
    void Send(const J1939Message& message);
    // Handles a transport frame (PGN 0xEC00 or 0xEB00) addressed to or
    // concerning this station; returns whether the frame was a transport frame.
    bool OnFrame(const CanFrame& frame);

    J1939TransportTiming& Timing() { return m_timing; }
    size_t ActiveTransmits() const { return m_tx.size(); }

private:
    enum class TxState { kBam, kWaitCts, kSending, kWaitEom };
    struct Tx {
        explicit Tx(SimContext& ctx) : timer(ctx) {}
        std::deque<J1939Message> queue;  // front: being sent
        bool active = false;
        TxState state = TxState::kBam;
        uint8_t packets = 0;
        uint8_t next = 1;       // next sequence number to send
        uint8_t windowEnd = 0;  // last sequence number of the granted window
        TimerSlot timer;
    };
    struct Rx {
        explicit Rx(SimContext& ctx) : timer(ctx) {}
        J1939Message message;
        bool bam = false;
        uint16_t size = 0;
        uint8_t packets = 0;
        uint8_t received = 0;   // packets received in order
        uint8_t windowEnd = 0;  // RTS/CTS: last packet of the granted window
        uint8_t rtsLimit = 255;
        TimerSlot timer;
    };

    static uint16_t Key(uint8_t source, uint8_t destination) {
        return static_cast<uint16_t>((source << 8) | destination);
    }
    void Put(uint8_t priority, uint32_t pgn, uint8_t destination, uint8_t source, const Bytes& data);
    void StartNext(uint16_t key);
    void SendBamPacket(uint16_t key);
    void SendWindow(uint16_t key);
    void SendDataPacket(const J1939Message& m, uint8_t sequence);
    void EndTx(uint16_t key, bool ok, bool abort);
    void SendAbort(uint8_t source, uint8_t destination, uint32_t pgn, uint8_t reason);
    void SendCts(uint16_t key);
    void DropRx(uint16_t key, bool abort);
    static Bytes PgnBytes(uint32_t pgn);
    static uint32_t PgnOf(const CanFrame& f, int offset);

    SimContext& m_ctx;
    int m_channel;
    int m_nodeId;
    Hooks m_hooks;
    J1939TransportTiming m_timing;
    std::map<uint16_t, std::unique_ptr<Tx>> m_tx;  // by (source, destination)
    std::map<uint16_t, std::unique_ptr<Rx>> m_rx;  // by (source, destination)
};

}  // namespace velko_sim
