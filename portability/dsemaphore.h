// DSemaphore: the driver's counting semaphore, private or named.
//
// Wait results: 0 taken, 1 time-out, 2 failure; ms = -1 (any negative value)
// waits without limit, on the monotonic clock. A Release beyond the maximum
// is not an error: the surplus is dropped. Semaphores whose names differ only
// in case are one semaphore in the process.
#pragma once

#include <cstdint>

class CSemaphoreNode;

class ISemaphore {
public:
    virtual ~ISemaphore() = default;
    virtual void Release(int32_t n) = 0;
    virtual int Wait(int32_t ms) = 0;
};

class DSemaphoreImpl : public ISemaphore {
public:
    DSemaphoreImpl(uint32_t initial, uint32_t maximum, const wchar_t* name);
    ~DSemaphoreImpl() override;

    void Release(int32_t n) override;
    int Wait(int32_t ms) override;

private:
    // Shared with other DSemaphores of the same name; null when creation
    // failed.
    CSemaphoreNode* m_node;
};

class DSemaphore : public ISemaphore {
public:
    // name is wide text or null (private).
    DSemaphore(uint32_t initial, uint32_t maximum, const wchar_t* name = nullptr);
    ~DSemaphore() override;

    DSemaphore(const DSemaphore&) = delete;
    DSemaphore& operator=(const DSemaphore&) = delete;

    void Release(int32_t n = 1) override;
    // 2 when the implementation is missing.
    int Wait(int32_t ms) override;

private:
    DSemaphoreImpl* m_impl;
};
