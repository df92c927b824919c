// DThreadImpl: the POSIX thread behind a DThread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <pthread.h>

#include "portability/dcritical_section.h"
#include "portability/devent.h"
#include "portability/dthread.h"

class DThreadImpl : public IThread {
public:
    static constexpr size_t kNameLength = 24;

    DThreadImpl(IThread* owner, const char* name, int priority, uint32_t stackSize, uint32_t flags);
    // A thread still recorded is ended: one never started passes the gate
    // without running; a started one is joined (detached only when this is
    // that thread).
    ~DThreadImpl() override;

    // Creates the OS thread, joinable, with the default attributes; 0 or the
    // error number.
    int Create(IThread* owner);

    void Start() override;
    int SetPriority(int priority) override;
    int GetPriority() override;
    void SetName(const char* name) override;
    const char* GetName() override;
    int32_t GetThreadId() override;
    int WaitForThreadDeath(int32_t ms) override;
    // Never called by the driver.
    void Run() override;
    void Kill() override;
    // Whether an OS thread was made and not yet collected.
    bool HasThread();

private:
    static void* Entry(void* argument);
    // Whether the recorded OS thread is the caller.
    bool IsCallingThread();

    // Set before the thread is created; read by the thread after the gate.
    IThread* m_owner;

    // Guards m_thread, m_hasThread and m_name.
    std::mutex m_state;
    pthread_t m_thread;
    bool m_hasThread;
    char m_name[kNameLength + 1];

    std::atomic<int> m_priority;
    // The kernel's id of the thread, stored by the thread when it begins.
    std::atomic<int32_t> m_threadId;

    // The start gate: manual reset, starts clear.
    DEvent m_continue;
    // Held by a caller collecting or detaching the thread, so exactly one
    // does it and a concurrent collector waits for the outcome.
    DCriticalSection m_joinLock;

    // Written before the gate is signalled or under m_joinLock.
    std::atomic<bool> m_started;
    std::atomic<bool> m_joined;
    std::atomic<bool> m_killed;
};
