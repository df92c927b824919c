// DThread: base of every worker thread of the driver.
//
// The OS thread is created when the object is constructed and waits at a
// start gate until Start(), so a subclass's constructor has finished before
// its Run() begins. The owner stops Run() by its own means (a stop flag, a
// stop event or a stop record) and then collects the thread with
// WaitForThreadDeath, which waits until Run() has returned, whatever time-out
// it is given: callers free what the thread uses as soon as it returns.
//
// Destroying a DThread whose thread was started and not collected waits for
// Run() to return (unless the destructor runs on that very thread), so the
// thread never runs on freed memory.
#pragma once

#include <cstdint>

class DThreadImpl;

class IThread {
public:
    virtual ~IThread() = default;
    virtual void Start() = 0;
    virtual int SetPriority(int priority) = 0;
    virtual int GetPriority() = 0;
    virtual void SetName(const char* name) = 0;
    virtual const char* GetName() = 0;
    virtual int32_t GetThreadId() = 0;
    virtual int WaitForThreadDeath(int32_t ms) = 0;
    virtual void Run() = 0;
    virtual void Kill() = 0;
};

class DThread : public IThread {
public:
    // Flag bit 0: the constructor does not create the OS thread (Create does).
    static constexpr uint32_t kCreateLater = 1;

    // name: narrow text or null ("UNKNOWN"); priority 1 to 99 (the
    // real-time priority requested when real-time scheduling is enabled);
    // stackSize is not applied: every thread gets the platform's default
    // stack.
    DThread(const char* name, int priority, uint32_t stackSize, uint32_t flags);
    ~DThread() override;

    DThread(const DThread&) = delete;
    DThread& operator=(const DThread&) = delete;

    // Opens the start gate; nothing without an OS thread.
    void Start() override;
    // Whether an OS thread was made for this object and not yet collected.
    bool HasThread();
    // p when accepted, -1 outside 1 to 99 or without an OS thread.
    int SetPriority(int priority) override;
    int GetPriority() override;
    // Keeps the first 24 characters, only while an OS thread exists.
    void SetName(const char* name) override;
    const char* GetName() override;
    int32_t GetThreadId() override;
    // 0: Run() has returned and the thread is collected (also for a caller
    // that waited while another collected it). 2: never started, already
    // collected, killed, or cannot be joined (a thread waiting for itself).
    // ms is not a limit.
    int WaitForThreadDeath(int32_t ms) override;
    // Not started: the thread ends without running Run(). Started: the
    // thread is detached and runs on to the end of Run().
    void Kill() override;

protected:
    // Creates the OS thread running thread->Run() after the gate; 0 on
    // success. For subclasses constructed with kCreateLater.
    int Create(IThread* thread, int priority, uint32_t stackSize, uint32_t flags);

private:
    DThreadImpl* m_impl;
};

// Stores -1 (no thread) into the integer p points to, when p is not null.
void thread_cleanup_func(void* p);
