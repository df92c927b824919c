// A bus node that sends frames at a fixed rate (for benchmarks): a counter in
// the first data bytes so that a receiver can spot a lost or repeated frame.
#pragma once

#include <cstdint>

#include "sim_context.h"

namespace velko_sim {

struct TrafficConfig {
    int channel = 1;
    double framesPerSecond = 100.0;
    uint32_t id = 0x18FEF100;   // 29-bit: PGN 0xFEF1 from 0x00
    bool extended = true;
    uint8_t length = 8;
    uint64_t count = 0;         // frames to send; 0 without end
    // The frames go straight to the driver, not on the bus (SimContext::
    // HandUpDirect): for rates of millions of frames a second.
    bool direct = false;
};

class TrafficGenerator : public BusNode {
public:
    TrafficGenerator(SimContext& ctx, int nodeId, TrafficConfig config);
    int Channel() const override { return m_config.channel; }
    void Start() override;
    void OnBusFrame(const CanFrame&) override {}
    uint64_t Sent() const { return m_sent; }
    const TrafficConfig& Config() const { return m_config; }
    void Stop() { m_timer.Stop(); }

private:
    void Tick();

    SimContext& m_ctx;
    int m_nodeId;
    TrafficConfig m_config;
    TimerSlot m_timer;
    uint64_t m_startMs = 0;
    uint64_t m_sent = 0;
};

}  // namespace velko_sim
