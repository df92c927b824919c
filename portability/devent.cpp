/*
 * Provides an event in two layers: DEvent forwards to DEventImpl, which forwards to a
 * WaitableEvent. Both allocate without throwing, so after a failed allocation Signal and Reset do
 * nothing and Wait returns 2.
 */
#include "portability/devent.h"

#include <new>

#include "portability/waitable_event.h"

// WaitableEvent takes the manual-reset flag first, so autoReset is inverted and the two arguments
// change places.
DEventImpl::DEventImpl(bool initialState, bool autoReset)
    : m_event(new (std::nothrow) WaitableEvent(!autoReset, initialState))
{
}

DEventImpl::~DEventImpl()
{
    delete m_event;
}

void DEventImpl::Signal()
{
    if (m_event != nullptr) {
        m_event->Set();
    }
}

void DEventImpl::Reset()
{
    if (m_event != nullptr) {
        m_event->Reset();
    }
}

int DEventImpl::Wait(int32_t ms)
{
    if (m_event == nullptr) {
        return 2;
    }
    switch (m_event->Wait(ms, "sem_wait returned error (other than EINTR)")) {
    case WaitableEvent::Outcome::kSignalled:
        return 0;
    case WaitableEvent::Outcome::kTimedOut:
        return 1;
    // Any outcome other than signalled or timed out is reported as 2.
    default:
        return 2;
    }
}

DEvent::DEvent(bool initialState, bool autoReset)
    : m_impl(new (std::nothrow) DEventImpl(initialState, autoReset))
{
}

DEvent::~DEvent()
{
    delete m_impl;
}

void DEvent::Signal()
{
    if (m_impl != nullptr) {
        m_impl->Signal();
    }
}

void DEvent::Reset()
{
    if (m_impl != nullptr) {
        m_impl->Reset();
    }
}

int DEvent::Wait(int32_t ms)
{
    return m_impl != nullptr ? m_impl->Wait(ms) : 2;
}
