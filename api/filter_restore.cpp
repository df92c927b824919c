/*
 * Runs one filter restore pass on a thread of its own.
 */
#include "api/filter_restore.h"

#include "api/client.h"

namespace velko_rp1210 {

CFilterRestore::CFilterRestore(CRp1210Client* client, CFilterRestore* previous)
    : DThread(nullptr, 20, 8192, 0), m_pClient(client), m_pPrevious(previous)
{
    // The thread starts only after both members are set, because Run uses them.
    Start();
}

CFilterRestore::~CFilterRestore() { WaitForThreadDeath(5000); }

void CFilterRestore::Run()
{
    delete m_pPrevious;
    m_pPrevious = nullptr;
    m_pClient->RestoreSavedJ1939Filters();
}

}  // namespace velko_rp1210
