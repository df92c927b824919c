// CBroadcastEntry: one periodic broadcast of a client, a thread of its own
// that sends a copy of the message through RP1210_SendMessage once per
// period, the first time at once, until the entry is deleted.
#pragma once

#include <cstdint>
#include <vector>

#include "portability/devent.h"
#include "portability/dthread.h"

namespace velko_rp1210 {

class CRp1210Client;

class CBroadcastEntry : public DThread {
public:
    // Copies the message and starts the thread; with a null message nothing
    // is copied and the thread is not started.
    CBroadcastEntry(CRp1210Client* client, const char* message, unsigned short length, unsigned short period);
    // Stops the thread and waits until it has ended.
    ~CBroadcastEntry() override;

    CBroadcastEntry(const CBroadcastEntry&) = delete;
    CBroadcastEntry& operator=(const CBroadcastEntry&) = delete;

    void Run() override;

    unsigned short Period() const { return m_nPeriod; }
    unsigned short Length() const { return m_nLength; }
    const std::vector<char>& Message() const { return m_Message; }

private:
    // Not reference-counted: the client destroys its entries before it
    // leaves the client table.
    CRp1210Client* const m_pClient;
    const unsigned short m_nPeriod;
    const unsigned short m_nLength;
    std::vector<char> m_Message;
    DEvent m_Stop;  // manual reset
};

}  // namespace velko_rp1210
