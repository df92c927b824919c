// ReplyExchange: one "await a reply, send, wait" exchange of a client with
// its adapter. Every adapter reply reaches every client of the device and a
// client keeps one only while it awaits one, so the exchanges of a device's
// clients must not overlap: the exchange holds the device's reply-exchange
// lock from before the client starts awaiting until its wait has ended, and
// then clears the client's awaited flag. Replies left from an earlier
// exchange (one that ran out of time) are dropped first.
//
// Never made while the client lock or a device lock is held, nor on a
// device's own threads.
#pragma once

#include "api/client.h"
#include "core/device.h"

namespace velko_rp1210 {

class ReplyExchange {
public:
    explicit ReplyExchange(CRp1210Client& client) : m_client(client), m_device(client.Device())
    {
        if (m_device != nullptr) m_device->m_ReplyExchangeLock.Enter();
        m_client.DropReplies();
        m_client.SetReplyAwaited(1);
    }
    ~ReplyExchange()
    {
        m_client.SetReplyAwaited(0);
        if (m_device != nullptr) m_device->m_ReplyExchangeLock.Leave();
    }

    ReplyExchange(const ReplyExchange&) = delete;
    ReplyExchange& operator=(const ReplyExchange&) = delete;

private:
    CRp1210Client& m_client;
    CDevice* const m_device;
};

}  // namespace velko_rp1210
