/*
 * Forwards thread control to an implementation that owns the OS thread, and supplies fixed answers
 * when that could not be allocated. Creation, whether from the constructor or later from a
 * subclass, goes through Create, which reports failure on stdout.
 */
#include "portability/dthread.h"

#include <cstdio>
#include <new>

#include "portability/dthread_impl.h"

DThread::DThread(const char* name, int priority, uint32_t stackSize, uint32_t flags)
    : m_impl(new (std::nothrow) DThreadImpl(this, name, priority, stackSize, flags | kCreateLater))
{
    if ((flags & kCreateLater) == 0) {
        // The thread is made here, once m_impl is set, because Create reaches the implementation
        // through that pointer.
        Create(this, priority, stackSize, flags);
    }
}

DThread::~DThread()
{
    delete m_impl;
}

int DThread::Create(IThread* thread, int /*priority*/, uint32_t /*stackSize*/, uint32_t /*flags*/)
{
    // Returns 0, -1 without an implementation, EBUSY if a thread is already held, or the
    // pthread_create error. The priority used is the one given to the constructor.
    int result = m_impl != nullptr ? m_impl->Create(thread) : -1;
    if (result != 0) {
        puts("DThread::Failed to create the thread.");
        fflush(stdout);
    }
    return result;
}

void DThread::Start()
{
    if (m_impl != nullptr) {
        m_impl->Start();
    }
}

bool DThread::HasThread()
{
    return m_impl != nullptr && m_impl->HasThread();
}

int DThread::SetPriority(int priority)
{
    return m_impl != nullptr ? m_impl->SetPriority(priority) : 1;
}

int DThread::GetPriority()
{
    return m_impl != nullptr ? m_impl->GetPriority() : 1;
}

void DThread::SetName(const char* name)
{
    if (m_impl != nullptr) {
        m_impl->SetName(name);
    }
}

const char* DThread::GetName()
{
    return m_impl != nullptr ? m_impl->GetName() : "THREAD_UNIMPLEMENTED";
}

int32_t DThread::GetThreadId()
{
    return m_impl != nullptr ? m_impl->GetThreadId() : -1;
}

int DThread::WaitForThreadDeath(int32_t ms)
{
    return m_impl != nullptr ? m_impl->WaitForThreadDeath(ms) : 2;
}

void DThread::Kill()
{
    if (m_impl != nullptr) {
        m_impl->Kill();
    }
}

void thread_cleanup_func(void* p)
{
    if (p != nullptr) {
        *static_cast<int32_t*>(p) = -1;
    }
}
