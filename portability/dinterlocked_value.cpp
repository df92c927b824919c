/*
 * Every change to the integer is made under one lock: stepping up or down goes through Add with 1
 * or -1, and SetValue takes the same section. The outer class forwards to an implementation
 * allocated without exceptions, so a failed allocation leaves a null pointer that its methods
 * test.
 */
#include "portability/dinterlocked_value.h"

#include <new>

#include "portability/dmonitor.h"

namespace {

// Wraps like the 32-bit machine arithmetic the driver was written for,
// without signed-overflow undefined behaviour.
int32_t WrappingAdd(int32_t a, int32_t b)
{
    // Unsigned addition has defined overflow, so 2147483647 plus 1 gives -2147483648.
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace

int32_t DInterlockedValueImpl::Increment()
{
    return Add(1);
}

int32_t DInterlockedValueImpl::Decrement()
{
    return Add(-1);
}

int32_t DInterlockedValueImpl::Add(int32_t n)
{
    DMonitor hold(m_section);
    // Load and store are separate steps; without the lock, two concurrent Adds could read the same
    // value and lose one update.
    int32_t value = WrappingAdd(m_value.load(std::memory_order_relaxed), n);
    m_value.store(value, std::memory_order_relaxed);
    return value;
}

int32_t DInterlockedValueImpl::SetValue(int32_t v)
{
    DMonitor hold(m_section);
    m_value.store(v, std::memory_order_relaxed);
    return v;
}

int32_t DInterlockedValueImpl::GetValue()
{
    return m_value.load(std::memory_order_relaxed);
}

DInterlockedValue::DInterlockedValue(int32_t initial)
    : m_impl(new (std::nothrow) DInterlockedValueImpl(initial))
{
}

DInterlockedValue::~DInterlockedValue()
{
    delete m_impl;
}

int32_t DInterlockedValue::Increment()
{
    return m_impl != nullptr ? m_impl->Increment() : 0;
}

int32_t DInterlockedValue::Decrement()
{
    return m_impl != nullptr ? m_impl->Decrement() : 0;
}

int32_t DInterlockedValue::Add(int32_t n)
{
    return m_impl != nullptr ? m_impl->Add(n) : 0;
}

int32_t DInterlockedValue::SetValue(int32_t v)
{
    return m_impl != nullptr ? m_impl->SetValue(v) : 0;
}

int32_t DInterlockedValue::GetValue()
{
    return m_impl != nullptr ? m_impl->GetValue() : 0;
}
