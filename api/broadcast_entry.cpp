/*
 * Repeats one stored message from its own thread, using the stop event both as the period timer
 * and as the signal that ends the loop, so deletion need not sit out a long period.
 */
#include "api/broadcast_entry.h"

#include "api/client.h"
#include "api/rp1210_api.h"

namespace velko_rp1210 {

CBroadcastEntry::CBroadcastEntry(CRp1210Client* client, const char* message, unsigned short length,
                                 unsigned short period)
    : DThread(nullptr, 98, 4096, 0), m_pClient(client), m_nPeriod(period), m_nLength(length), m_Stop(false, false)
{
    if (message == nullptr) return;
    // Copied before Start, so the thread finds the message complete and needs no lock.
    m_Message.assign(message, message + length);
    Start();
}

CBroadcastEntry::~CBroadcastEntry()
{
    m_Stop.Signal();
    WaitForThreadDeath(5000);
}

void CBroadcastEntry::Run()
{
    const short id = m_pClient->ClientId();
    do {
        // A message the send path refuses is refused again next period.
        RP1210_SendMessage(id, m_Message.data(), static_cast<short>(m_nLength), 0, 0);
    } while (m_Stop.Wait(m_nPeriod) == 1);
}

}  // namespace velko_rp1210
