// ISO 15765-2 segmentation on the simulated bus: single frames, first and
// consecutive frames, flow control with block size and separation time.
// One endpoint serves many identifiers; the adapter uses one per channel for
// the driver's ISO 15765 connections and every OBD ECU has its own.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "sim_context.h"
#include "wire_format.h"

namespace velko_sim {

struct IsoTpFlow {
    uint8_t blockSize = 0;  // 0: no further flow control
    uint8_t stMin = 0;      // 0x00-0x7F ms; 0xF1-0xF9 100-900 us (sent without a pause)
};

class IsoTpEndpoint {
public:
    struct Hooks {
        // A whole message received on identifier id.
        std::function<void(const CanFrame& id, const Bytes& data)> deliver;
        // A first frame arrived (a segmented message is under way); may be empty.
        std::function<void(const CanFrame& id, uint16_t length)> firstFrame;
        // A message sent with Send is done (ok) or was given up; may be empty.
        std::function<void(const CanFrame& id, size_t length, bool ok)> sent;
        // Whether frames on rx identifier id are for this endpoint, and if so
        // the identifier of the flow control to send and its parameters.
        std::function<bool(const CanFrame& id, CanFrame* fcId, IsoTpFlow* flow)> accept;
        // The identifier on which the peer's flow control for a transmission
        // on id arrives.
        std::function<CanFrame(const CanFrame& id)> flowControlSource;
    };

    IsoTpEndpoint(SimContext& ctx, int channel, int nodeId, Hooks hooks);
    ~IsoTpEndpoint();

    // Sends data (1 to 4095 bytes) on identifier id; messages on the same
    // identifier go one after the other.
    void Send(const CanFrame& id, const Bytes& data);
    void OnFrame(const CanFrame& frame);

    // The partner identifier of the usual OBD pairs: 0x7E0+n <-> 0x7E8+n,
    // 0x18DAxxyy <-> 0x18DAyyxx.
    static CanFrame Partner(const CanFrame& id);

    static constexpr uint32_t kFlowControlTimeoutMs = 1000;   // N_Bs
    static constexpr uint32_t kConsecutiveTimeoutMs = 1000;   // N_Cr
    static constexpr uint8_t kPadding = 0xAA;

private:
    struct Tx {
        explicit Tx(SimContext& ctx) : timer(ctx) {}
        CanFrame id;
        std::deque<Bytes> queue;  // front: the message being sent
        size_t offset = 0;
        uint8_t sequence = 1;
        uint8_t blockLeft = 0;
        uint8_t blockSize = 0;
        uint32_t gapMs = 0;
        bool waitingForFlow = false;
        TimerSlot timer;
    };
    struct Rx {
        explicit Rx(SimContext& ctx) : timer(ctx) {}
        CanFrame id;
        Bytes data;
        uint16_t expected = 0;
        uint8_t sequence = 1;
        uint8_t blockLeft = 0;
        CanFrame fcId;
        IsoTpFlow flow;
        TimerSlot timer;
    };

    static uint32_t Key(const CanFrame& id) { return id.id | (id.extended ? 0x80000000u : 0); }
    void StartNext(Tx& tx);
    void SendConsecutive(Tx& tx);
    void FinishTx(Tx& tx, bool ok);
    void OnFlowControl(Tx& tx, const CanFrame& frame);
    void SendFlowControl(const Rx& rx);
    void Put(const CanFrame& id, const Bytes& bytes);

    SimContext& m_ctx;
    int m_channel;
    int m_nodeId;
    Hooks m_hooks;
    std::map<uint32_t, std::unique_ptr<Tx>> m_tx;
    std::map<uint32_t, std::unique_ptr<Rx>> m_rx;
};

}  // namespace velko_sim
