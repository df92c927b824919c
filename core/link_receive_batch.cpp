/*
 * Gathers frames in batches chained per thread through t_batch and m_outer, and hands them to the
 * target's PutFramesWaiting in one call. Add flushes first when the target changes or room runs
 * out. Opening an inner batch flushes the outer one, and destruction flushes the batch itself, so
 * frames keep their order.
 */
#include "core/link_receive_batch.h"

#include <cstring>

#include "core/device_rx_dispatcher.h"
#include "core/link_receive_scope.h"

namespace velko_rp1210 {

namespace {

thread_local LinkReceiveBatch* t_batch = nullptr;

}  // namespace

LinkReceiveBatch::LinkReceiveBatch() : m_outer(t_batch), m_stop(LinkReceiveScope::CurrentLinkStop())
{
    if (m_outer != nullptr) {
        m_outer->Flush();
    }
    t_batch = this;
}

LinkReceiveBatch::~LinkReceiveBatch()
{
    Flush();
    t_batch = m_outer;
}

LinkReceiveBatch* LinkReceiveBatch::Current()
{
    LinkReceiveBatch* batch = t_batch;
    return batch != nullptr && batch->m_stop != nullptr ? batch : nullptr;
}

bool LinkReceiveBatch::Add(CDeviceRxQ* target, const void* frame, unsigned short length)
{
    // m_used never exceeds kBytes, so the subtraction cannot wrap. With 4000 bytes used, a 97-byte
    // frame forces a flush.
    if (target != m_target || m_count == kFrames || length > kBytes - m_used) {
        Flush();
    }
    if (length > kBytes) {
        return false;
    }
    m_target = target;
    if (length != 0) {
        std::memcpy(m_bytes + m_used, frame, length);
    }
    m_used += length;
    m_lengths[m_count++] = length;
    return true;
}

void LinkReceiveBatch::Flush()
{
    if (m_count != 0 && m_target != nullptr && m_stop != nullptr) {
        m_target->PutFramesWaiting(m_bytes, m_lengths, m_count, *m_stop);
    }
    m_count = 0;
    m_used = 0;
}

}  // namespace velko_rp1210
