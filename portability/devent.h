// DEvent: the driver's event, manual or auto reset.
//
// Wait results: 0 signalled, 1 time-out, 2 closing or failure; ms = -1 (any
// negative value) waits without limit. Time-outs run on the monotonic clock.
// A wake-up of the underlying condition variable that no Signal caused is
// never reported as signalled, and a Signal that meets a waiter timing out
// is not lost (see WaitableEvent).
#pragma once

#include <cstdint>

class WaitableEvent;

class IEvent {
public:
    virtual ~IEvent() = default;
    virtual void Signal() = 0;
    virtual void Reset() = 0;
    virtual int Wait(int32_t ms) = 0;
};

class DEventImpl : public IEvent {
public:
    DEventImpl(bool initialState, bool autoReset);
    // Closing: wakes every waiter (they return 0) and waits until none is
    // left inside Wait.
    ~DEventImpl() override;

    // Manual reset: signalled until Reset, every waiter woken. Auto reset:
    // wakes exactly one waiter, or stays signalled for the next Wait when no
    // waiter is there.
    void Signal() override;
    void Reset() override;
    int Wait(int32_t ms) override;

private:
    WaitableEvent* m_event;
};

class DEvent : public IEvent {
public:
    // The driver builds (false, false) manual-reset clear events, (false,
    // true) auto-reset clear events and (true, true) auto-reset set events.
    explicit DEvent(bool initialState = false, bool autoReset = false);
    ~DEvent() override;

    DEvent(const DEvent&) = delete;
    DEvent& operator=(const DEvent&) = delete;

    void Signal() override;
    void Reset() override;
    // 2 when the implementation is missing.
    int Wait(int32_t ms) override;

private:
    DEventImpl* m_impl;
};
