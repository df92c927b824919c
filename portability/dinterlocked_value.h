// DInterlockedValue: a lock-guarded signed 32-bit integer.
//
// Each changing operation enters the value's section, changes the value and
// returns the new value. Reference counts of the driver treat a Decrement
// result of 0 as the last reference gone. GetValue reads without the lock: it
// may see a value another thread is about to change.
#pragma once

#include <atomic>
#include <cstdint>

#include "portability/dcritical_section.h"

class IInterlockedValue {
public:
    virtual ~IInterlockedValue() = default;
    virtual int32_t Increment() = 0;
    virtual int32_t Decrement() = 0;
    virtual int32_t Add(int32_t n) = 0;
    virtual int32_t SetValue(int32_t v) = 0;
    virtual int32_t GetValue() = 0;
};

class DInterlockedValueImpl : public IInterlockedValue {
public:
    explicit DInterlockedValueImpl(int32_t initial) : m_value(initial) {}

    int32_t Increment() override;
    int32_t Decrement() override;
    int32_t Add(int32_t n) override;
    int32_t SetValue(int32_t v) override;
    int32_t GetValue() override;

private:
    // Serialises the changing operations.
    DCriticalSection m_section;
    // Changed only under m_section; atomic so that the lock-free GetValue is
    // a well-defined (possibly stale) read.
    std::atomic<int32_t> m_value;
};

class DInterlockedValue : public IInterlockedValue {
public:
    explicit DInterlockedValue(int32_t initial = 0);
    ~DInterlockedValue() override;

    DInterlockedValue(const DInterlockedValue&) = delete;
    DInterlockedValue& operator=(const DInterlockedValue&) = delete;

    // Without an implementation every operation returns 0.
    int32_t Increment() override;
    int32_t Decrement() override;
    int32_t Add(int32_t n) override;
    int32_t SetValue(int32_t v) override;
    int32_t GetValue() override;

private:
    DInterlockedValueImpl* m_impl;
};
