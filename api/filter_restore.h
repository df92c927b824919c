// CFilterRestore: the one-pass thread that gives the adapter a client's
// saved J1939 filters again after the adapter has come back. The device's
// receive thread starts it (the pass waits for replies that thread
// delivers); it first collects the restore it replaces, so the receive
// thread never waits for a restore. The client deletes the latest one
// first thing in its destructor, which waits until the whole line of
// restores has ended.
#pragma once

#include "portability/dthread.h"

namespace velko_rp1210 {

class CRp1210Client;

class CFilterRestore : public DThread {
public:
    // Starts the thread; previous (may be null) is collected by it.
    CFilterRestore(CRp1210Client* client, CFilterRestore* previous);
    // Waits until the thread has ended.
    ~CFilterRestore() override;

    CFilterRestore(const CFilterRestore&) = delete;
    CFilterRestore& operator=(const CFilterRestore&) = delete;

    void Run() override;

private:
    CRp1210Client* const m_pClient;
    CFilterRestore* m_pPrevious;
};

}  // namespace velko_rp1210
