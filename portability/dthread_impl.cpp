#include "portability/dthread_impl.h"

#include <cstdio>
#include <cstring>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "portability/dmonitor.h"

namespace {

void CopyName(char* destination, const char* name)
{
    strncpy(destination, name, DThreadImpl::kNameLength);
    destination[DThreadImpl::kNameLength] = '\0';
}

void PrintLine(const char* text)
{
    puts(text);
    fflush(stdout);
}

}  // namespace

DThreadImpl::DThreadImpl(IThread* owner, const char* name, int priority, uint32_t /*stackSize*/,
                         uint32_t /*flags*/)
    : m_owner(owner),
      m_thread(),
      m_hasThread(false),
      m_priority(priority),
      m_threadId(-1),
      m_continue(false, false),
      m_started(false),
      m_joined(false),
      m_killed(false)
{
    CopyName(m_name, name != nullptr ? name : "UNKNOWN");
}

DThreadImpl::~DThreadImpl()
{
    DMonitor hold(m_joinLock);
    if (!HasThread()) {
        return;
    }
    if (!m_started.load()) {
        Kill();
        return;
    }
    pthread_t thread;
    {
        std::lock_guard<std::mutex> state(m_state);
        thread = m_thread;
    }
    // m_state is not held while waiting: Run() may still call operations
    // that take it (a Kill() of its own, SetName) before it returns.
    if (pthread_equal(thread, pthread_self())) {
        // Destroyed from its own Run(): nobody else can wait for it.
        pthread_detach(thread);
    } else {
        pthread_join(thread, nullptr);
        m_joined = true;
    }
    std::lock_guard<std::mutex> state(m_state);
    m_hasThread = false;
}

int DThreadImpl::Create(IThread* owner)
{
    DMonitor hold(m_joinLock);
    std::lock_guard<std::mutex> state(m_state);
    if (m_hasThread) {
        return EBUSY;
    }
    m_owner = owner;
    // Default attributes: the platform's stack size (thread bodies need more
    // than some of them request) and the creator's scheduling.
    int result = pthread_create(&m_thread, nullptr, &DThreadImpl::Entry, this);
    m_hasThread = result == 0;
    return result;
}

void* DThreadImpl::Entry(void* argument)
{
    DThreadImpl* self = static_cast<DThreadImpl*>(argument);
    self->m_threadId = static_cast<int32_t>(syscall(SYS_gettid));
#if defined(VELKO_RT_SCHED)
    sched_param parameters{};
    parameters.sched_priority = self->m_priority.load();
    // Refused without the privilege; the thread then keeps the default.
    pthread_setschedparam(pthread_self(), SCHED_RR, &parameters);
#endif
    if (self->m_continue.Wait(-1) != 0) {
        PrintLine("m_continue.Wait failed. DThreadImpl->PreRun returning");
        return nullptr;
    }
    if (!self->m_killed.load()) {
        // Nothing of self is touched after Run(): Run() may destroy it.
        self->m_owner->Run();
    }
    return nullptr;
}

bool DThreadImpl::IsCallingThread()
{
    std::lock_guard<std::mutex> state(m_state);
    return m_hasThread && pthread_equal(m_thread, pthread_self());
}

bool DThreadImpl::HasThread()
{
    std::lock_guard<std::mutex> state(m_state);
    return m_hasThread;
}

void DThreadImpl::Start()
{
    if (!HasThread()) {
        return;
    }
    m_started = true;
    m_continue.Signal();
}

int DThreadImpl::SetPriority(int priority)
{
    if (priority < 1 || priority > 99) {
        return -1;
    }
    DMonitor hold(m_joinLock);
    std::lock_guard<std::mutex> state(m_state);
    if (!m_hasThread) {
        return -1;
    }
    int policy = 0;
    sched_param parameters{};
    pthread_getschedparam(m_thread, &policy, &parameters);
    m_priority = priority;
    parameters.sched_priority = priority;
    // The answer is ignored: the default policy has no priorities, and
    // real-time ones need a privilege.
    pthread_setschedparam(m_thread, policy, &parameters);
    m_priority = priority;
    return priority;
}

int DThreadImpl::GetPriority()
{
    return m_priority.load();
}

void DThreadImpl::SetName(const char* name)
{
    std::lock_guard<std::mutex> state(m_state);
    if (m_hasThread && name != nullptr) {
        CopyName(m_name, name);
    }
}

const char* DThreadImpl::GetName()
{
    return m_name;
}

int32_t DThreadImpl::GetThreadId()
{
    return m_threadId.load();
}

int DThreadImpl::WaitForThreadDeath(int32_t /*ms*/)
{
    // The time-out does not shorten the wait: callers rely on the thread
    // having ended when this returns.
    if (!HasThread() || !m_started.load()) {
        if (!m_started.load()) {
            PrintLine("WaitForThreadDeath::Run not started. or invalid thread handle");
        }
        return 2;
    }
    if (IsCallingThread()) {
        return 2;  // a thread cannot wait for its own end
    }
    DMonitor hold(m_joinLock);
    pthread_t thread;
    {
        std::lock_guard<std::mutex> state(m_state);
        if (!m_hasThread) {
            // Collected by a caller we waited for (0), or detached by Kill,
            // in which case it may still run (2).
            return m_joined.load() ? 0 : 2;
        }
        thread = m_thread;
    }
    if (pthread_join(thread, nullptr) != 0) {
        return 2;
    }
    std::lock_guard<std::mutex> state(m_state);
    m_joined = true;
    m_hasThread = false;
    return 0;
}

void DThreadImpl::Run()
{
    PrintLine("DThreadImpl::Default Run called (Should not be called).");
}

void DThreadImpl::Kill()
{
    const bool self = IsCallingThread();
    if (self && pthread_mutex_trylock(m_joinLock.NativeHandle()) != 0) {
        // Killed from its own Run() while another thread collects it: that
        // collector joins it when Run() returns.
        m_killed = true;
        return;
    }
    DMonitor hold(m_joinLock);
    if (self) {
        // The hold taken by the try above is given back only now that the
        // monitor holds the lock too: letting go in between would let a
        // collector in to join this very thread while it waits for the lock.
        m_joinLock.Leave();
    }
    pthread_t thread;
    {
        std::lock_guard<std::mutex> state(m_state);
        if (!m_hasThread) {
            return;
        }
        thread = m_thread;
    }
    m_killed = true;
    if (!m_started.load()) {
        // The thread passes the gate, sees killed and ends without Run().
        m_continue.Signal();
        if (!pthread_equal(thread, pthread_self())) {
            pthread_join(thread, nullptr);
        } else {
            pthread_detach(thread);
        }
    } else {
        char name[kNameLength + 1];
        {
            std::lock_guard<std::mutex> state(m_state);
            memcpy(name, m_name, sizeof(name));
        }
        if (pthread_detach(thread) == 0) {
            printf("pthread_detached successfull for thread (%s).\n", name);
        } else {
            printf("pthread_detached failed for thread (%s).\n", name);
        }
        fflush(stdout);
    }
    std::lock_guard<std::mutex> state(m_state);
    m_hasThread = false;
}
