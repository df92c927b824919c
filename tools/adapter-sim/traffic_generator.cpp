/*
 * Sends CAN frames that carry a running counter, at a configured average rate. Start notes the
 * clock and calls Tick, which works out how many frames should have left by now, sends the
 * shortfall and re-arms the timer, until a nonzero count is reached. Because the target is
 * computed from the start time, a late timer leads to a larger burst, not to a lower rate.
 */
#include "traffic_generator.h"

#include <algorithm>
#include <cmath>

namespace velko_sim {

TrafficGenerator::TrafficGenerator(SimContext& ctx, int nodeId, TrafficConfig config)
    : m_ctx(ctx), m_nodeId(nodeId), m_config(config), m_timer(ctx) {
    m_config.length = std::min<uint8_t>(m_config.length, 8);
}

void TrafficGenerator::Start() {
    if (m_config.framesPerSecond <= 0) return;
    m_startMs = m_ctx.NowMs();
    Tick();
}

void TrafficGenerator::Tick() {
    // Frames due since the start; sent in bursts of whole milliseconds.
    const uint64_t elapsed = m_ctx.NowMs() - m_startMs;
    // The + 1 makes the first frame due at once: at 100 a second, 25 ms give floor(2.5) + 1 = 3.
    uint64_t due = static_cast<uint64_t>(std::floor(static_cast<double>(elapsed) * m_config.framesPerSecond / 1000.0)) + 1;
    if (m_config.count != 0) due = std::min(due, m_config.count);
    CanFrame burst[256];
    size_t held = 0;
    while (m_sent < due) {
        CanFrame& f = burst[held++];
        f.id = m_config.id;
        f.extended = m_config.extended;
        f.length = m_config.length;
        for (uint8_t i = 0; i < f.length; ++i) f.data[i] = i < 4 ? static_cast<uint8_t>(m_sent >> (8 * i)) : 0xFF;
        ++m_sent;
        if (!m_config.direct) {
            m_ctx.PutOnBus(m_config.channel, f, m_nodeId);
            // This frame has already left, so nothing may remain for HandUpDirect.
            held = 0;
        } else if (held == sizeof burst / sizeof burst[0]) {
            m_ctx.HandUpDirect(m_config.channel, burst, held);
            held = 0;
        }
    }
    if (held != 0) m_ctx.HandUpDirect(m_config.channel, burst, held);
    if (m_config.count != 0 && m_sent >= m_config.count) return;
    // The next frame's due time.
    const double nextAt = static_cast<double>(m_sent) * 1000.0 / m_config.framesPerSecond;
    const double wait = nextAt - static_cast<double>(m_ctx.NowMs() - m_startMs);
    m_timer.Arm(static_cast<uint32_t>(std::max(1.0, std::ceil(wait))), [this] { Tick(); });
}

}  // namespace velko_sim
