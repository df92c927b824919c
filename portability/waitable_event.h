// WaitableEvent: the event mechanism behind DEvent and the Win32-style event
// handles.
//
// A wait is satisfied only by a signal, never by a spurious wake-up of the
// condition variable, and a signal is never lost when it meets a waiter that
// is timing out:
// - auto reset: Set with waiters hands out one pending wake (at most one per
//   waiter); a waiter leaving for any reason first takes a pending wake if
//   one is there, so a wake handed to a waiter that timed out at the same
//   moment is still reported as signalled. Set with no waiter not already
//   holding a wake leaves the event signalled for the next Wait.
// - manual reset: Set bumps a generation number; a waiter returns signalled
//   once the generation differs from the one it started with, even if the
//   event was Reset before it ran again.
#pragma once

#include <cstdint>
#include <pthread.h>

class WaitableEvent {
public:
    enum class Outcome { kSignalled, kTimedOut, kClosing, kFailed };

    WaitableEvent(bool manualReset, bool initialState);
    // Closes the event first when Close was not called.
    ~WaitableEvent();

    WaitableEvent(const WaitableEvent&) = delete;
    WaitableEvent& operator=(const WaitableEvent&) = delete;

    // False (and nothing done) once the event is closing.
    bool Set();
    bool Reset();
    // Wakes one waiter (if any) and clears the event, whatever its kind.
    bool Pulse();
    // ms < 0 waits without limit. kClosing when the event was closing at
    // the call; waiters woken by Close return kSignalled. A failed untimed
    // wait prints untimedFailureMessage (when not null).
    Outcome Wait(int64_t ms, const char* untimedFailureMessage);
    // Marks the event closing, wakes every waiter and returns once none is
    // left inside Wait. False when it was already closing.
    bool Close();

    bool IsManualReset() const { return m_manualReset; }

private:
    const bool m_manualReset;

    // m_mutex guards every field below; m_cond is waited on under it.
    pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
    bool m_signalled;
    bool m_closing;
    // Threads inside Wait.
    int32_t m_waiters;
    // Wakes handed to waiters and not yet taken; never more than m_waiters.
    int32_t m_pendingWakes;
    // Manual reset: bumped by every Set.
    uint64_t m_generation;
};
