// What the parts of the simulated vehicle (ECUs, transport sessions, traffic
// generators) need from the simulator: its clock, its timers, the bus and the
// log. Every call is made on the simulator's own thread with the simulator
// lock held, so nothing behind this interface needs a lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "can_frame.h"

namespace velko_sim {

using TimerId = uint64_t;

class SimContext {
public:
    virtual ~SimContext() = default;
    // Milliseconds since the simulator started.
    virtual uint64_t NowMs() const = 0;
    // Runs fn once, delayMs from now, on the simulator thread. Never 0.
    virtual TimerId After(uint32_t delayMs, std::function<void()> fn) = 0;
    virtual void Cancel(TimerId id) = 0;
    // Puts a frame on the bus of channel 1 to 4; sender is the node id of the
    // sending node, which does not see its own frame.
    virtual void PutOnBus(int channel, const CanFrame& frame, int sender) = 0;
    // Hands frames of channel 1 to 4 straight to the driver as if they had
    // come off the bus, without the bus: no bus log, no other node sees them.
    // For traffic far above what a real bus carries.
    virtual void HandUpDirect(int channel, const CanFrame* frames, size_t count) = 0;
    virtual void Log(const std::string& line) = 0;
};

// A node on the simulated bus.
class BusNode {
public:
    virtual ~BusNode() = default;
    virtual int Channel() const = 0;
    // Called once when the simulator starts (or when the node is added to a
    // running simulator).
    virtual void Start() {}
    // Every frame of the node's channel sent by another node.
    virtual void OnBusFrame(const CanFrame& frame) = 0;
};

// A timer slot that cancels its pending timer when re-armed or destroyed.
class TimerSlot {
public:
    explicit TimerSlot(SimContext& ctx) : m_ctx(ctx) {}
    ~TimerSlot() { Stop(); }
    TimerSlot(const TimerSlot&) = delete;
    TimerSlot& operator=(const TimerSlot&) = delete;
    void Arm(uint32_t delayMs, std::function<void()> fn) {
        Stop();
        m_id = m_ctx.After(delayMs, [this, fn = std::move(fn)] { m_id = 0; fn(); });
    }
    void Stop() {
        if (m_id != 0) m_ctx.Cancel(m_id);
        m_id = 0;
    }
    bool Armed() const { return m_id != 0; }

private:
    SimContext& m_ctx;
    TimerId m_id = 0;
};

}  // namespace velko_sim
