/*
 * Builds an event from a mutex, a condition variable and flags that record why a waiter may leave.
 * Set and Pulse change those records under the mutex and broadcast; each waiter in Wait then
 * decides from the records, not from having woken, whether it is released. Close turns new calls
 * away and stays until the waiters have left, which is what lets the destructor destroy the mutex
 * and condition afterwards.
 */
#include "portability/waitable_event.h"

#include <cerrno>
#include <cstdio>

#include "portability/monotonic_deadline.h"

WaitableEvent::WaitableEvent(bool manualReset, bool initialState)
    : m_manualReset(manualReset),
      m_signalled(initialState),
      m_closing(false),
      m_waiters(0),
      m_pendingWakes(0),
      m_generation(0)
{
    pthread_mutex_init(&m_mutex, nullptr);
    MonotonicConditionInit(&m_cond);
}

WaitableEvent::~WaitableEvent()
{
    // Must come before the destruction below, so that no waiter is still using the condition or
    // mutex. After an earlier Close it returns at once.
    Close();
    pthread_cond_destroy(&m_cond);
    pthread_mutex_destroy(&m_mutex);
}

bool WaitableEvent::Set()
{
    pthread_mutex_lock(&m_mutex);
    if (m_closing) {
        pthread_mutex_unlock(&m_mutex);
        return false;
    }
    int result = 0;
    if (m_manualReset) {
        m_signalled = true;
        ++m_generation;
        result = pthread_cond_broadcast(&m_cond);
    } else if (m_waiters > m_pendingWakes) {
        // A waiter without a wake gets this one; the event stays clear.
        ++m_pendingWakes;
        // A wake belongs to no particular thread: the first waiter to get the mutex takes it and
        // the others sleep again. With two waiters asleep, three quick Sets give two wakes and
        // leave the event signalled.
        result = pthread_cond_broadcast(&m_cond);
    } else {
        m_signalled = true;
    }
    pthread_mutex_unlock(&m_mutex);
    return result == 0;
}

bool WaitableEvent::Reset()
{
    pthread_mutex_lock(&m_mutex);
    bool open = !m_closing;
    if (open) {
        // Pending wakes are left alone, so a wake already handed out still releases a waiter.
        m_signalled = false;
    }
    pthread_mutex_unlock(&m_mutex);
    return open;
}

bool WaitableEvent::Pulse()
{
    pthread_mutex_lock(&m_mutex);
    if (m_closing) {
        pthread_mutex_unlock(&m_mutex);
        return false;
    }
    int result = 0;
    // A manual-reset event also uses a pending wake here and keeps its generation, so one waiter
    // is released rather than all.
    if (m_waiters > m_pendingWakes) {
        ++m_pendingWakes;
        result = pthread_cond_broadcast(&m_cond);
    }
    m_signalled = false;
    pthread_mutex_unlock(&m_mutex);
    return result == 0;
}

WaitableEvent::Outcome WaitableEvent::Wait(int64_t ms, const char* untimedFailureMessage)
{
    pthread_mutex_lock(&m_mutex);
    // Checked before the signalled flag, so a closing event reports kClosing even if it was set.
    if (m_closing) {
        pthread_mutex_unlock(&m_mutex);
        return Outcome::kClosing;
    }
    if (m_signalled) {
        if (!m_manualReset) {
            m_signalled = false;
        }
        pthread_mutex_unlock(&m_mutex);
        return Outcome::kSignalled;
    }
    if (ms == 0) {
        pthread_mutex_unlock(&m_mutex);
        return Outcome::kTimedOut;
    }

    const bool untimed = ms < 0;
    const timespec deadline = untimed ? timespec{} : MonotonicDeadline(ms);
    // Taken under the mutex, so only a Set made after this point counts as a change.
    const uint64_t generation = m_generation;
    ++m_waiters;
    Outcome outcome = Outcome::kFailed;
    for (;;) {
        // Checked first, so a waiter leaving for another reason does not leave a wake behind.
        if (m_pendingWakes > 0) {
            --m_pendingWakes;
            outcome = Outcome::kSignalled;
            break;
        }
        if (m_manualReset && m_generation != generation) {
            outcome = Outcome::kSignalled;
            break;
        }
        if (m_closing) {
            outcome = Outcome::kSignalled;
            break;
        }
        int result = untimed ? pthread_cond_wait(&m_cond, &m_mutex)
                             : pthread_cond_timedwait(&m_cond, &m_mutex, &deadline);
        if (result == 0 || result == EINTR) {
            continue;  // re-check: a wake-up alone is not a signal
        }
        // A signal that arrived together with the time-out still counts.
        if (m_pendingWakes > 0) {
            --m_pendingWakes;
            outcome = Outcome::kSignalled;
        } else if ((m_manualReset && m_generation != generation) || m_closing) {
            outcome = Outcome::kSignalled;
        } else if (result == ETIMEDOUT) {
            outcome = Outcome::kTimedOut;
        } else {
            if (untimed && untimedFailureMessage != nullptr) {
                puts(untimedFailureMessage);
                fflush(stdout);
            }
            outcome = Outcome::kFailed;
        }
        break;
    }
    --m_waiters;
    // Holds wakes to the number of waiters, so none is left over to release a later Wait.
    if (m_pendingWakes > m_waiters) {
        m_pendingWakes = m_waiters;
    }
    pthread_mutex_unlock(&m_mutex);
    return outcome;
}

bool WaitableEvent::Close()
{
    pthread_mutex_lock(&m_mutex);
    if (m_closing) {
        pthread_mutex_unlock(&m_mutex);
        return false;
    }
    m_closing = true;
    pthread_cond_broadcast(&m_cond);
    while (m_waiters > 0) {
        // Waiters need the mutex to leave Wait, so it is released while this thread sleeps between
        // checks.
        pthread_mutex_unlock(&m_mutex);
        MonotonicSleep(5);
        pthread_mutex_lock(&m_mutex);
    }
    pthread_mutex_unlock(&m_mutex);
    return true;
}
