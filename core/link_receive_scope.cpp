/*
 * Keeps a per-thread pointer to the innermost scope's stop flag; each scope restores its
 * predecessor's, and the flag must outlive the scope.
 */
#include "core/link_receive_scope.h"

namespace velko_rp1210 {

namespace {

thread_local const std::atomic<bool>* t_linkStop = nullptr;

}  // namespace

LinkReceiveScope::LinkReceiveScope(const std::atomic<bool>& linkStop) : m_outer(t_linkStop)
{
    t_linkStop = &linkStop;
}

LinkReceiveScope::~LinkReceiveScope()
{
    t_linkStop = m_outer;
}

const std::atomic<bool>* LinkReceiveScope::CurrentLinkStop()
{
    return t_linkStop;
}

}  // namespace velko_rp1210
