/*
 * Passes calls through two layers to a semaphore node obtained from CSemaphoreList. If either the
 * implementation or its node is absent, Release does nothing and Wait returns 2.
 */
#include "portability/dsemaphore.h"

#include <new>

#include "portability/semaphore_list.h"

DSemaphoreImpl::DSemaphoreImpl(uint32_t initial, uint32_t maximum, const wchar_t* name)
    : m_node(CSemaphoreList::Instance().Create(initial, maximum, name))
{
}

DSemaphoreImpl::~DSemaphoreImpl()
{
    if (m_node != nullptr) {
        // Gives up this object's use of the node instead of deleting it, since semaphores of the
        // same name may share it.
        m_node->Release();
    }
}

void DSemaphoreImpl::Release(int32_t n)
{
    if (m_node != nullptr) {
        m_node->Post(n);
    }
}

int DSemaphoreImpl::Wait(int32_t ms)
{
    return m_node != nullptr ? m_node->Wait(ms) : 2;
}

DSemaphore::DSemaphore(uint32_t initial, uint32_t maximum, const wchar_t* name)
    : m_impl(new (std::nothrow) DSemaphoreImpl(initial, maximum, name))
{
}

DSemaphore::~DSemaphore()
{
    delete m_impl;
}

void DSemaphore::Release(int32_t n)
{
    if (m_impl != nullptr) {
        m_impl->Release(n);
    }
}

int DSemaphore::Wait(int32_t ms)
{
    return m_impl != nullptr ? m_impl->Wait(ms) : 2;
}
