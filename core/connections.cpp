#include "core/connections.h"

#include <new>
#include <time.h>

#include "core/device_release_threads.h"
#include "portability/dmonitor.h"

namespace velko_rp1210 {

namespace {

constexpr long kDisconnectPollMs = 20;

void SleepMs(long ms)
{
    timespec delay{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&delay, &delay) != 0) {
    }
}

bool IsClientId(short id)
{
    return id >= 0 && id < CConnections::kMaxClients;
}

}  // namespace

std::atomic<CConnections::DisconnectFunction> CConnections::s_disconnect{nullptr};

CConnections::CConnections() : m_bOpen(1), m_nCount(0), m_pSlots{} {}

CConnections::~CConnections()
{
    Shutdown();
}

short CConnections::AddClient(CClient* client)
{
    if (client == nullptr) {
        return kErrClientAreaFull;
    }
    DMonitor lock(Section());
    if (m_bOpen.load(std::memory_order_relaxed) == 0) {
        return kErrClientAreaFull;
    }
    for (int id = 0; id < kMaxClients; ++id) {
        if (!IsListed(id)) {
            m_pSlots[id] = client;
            m_nCount.store(static_cast<uint16_t>(m_nCount.load(std::memory_order_relaxed) + 1),
                           std::memory_order_relaxed);
            client->AddRef();
            return static_cast<short>(id);
        }
    }
    return kErrClientAreaFull;
}

CClient* CConnections::GetClient(short id)
{
    if (!IsClientId(id)) {
        return nullptr;
    }
    DMonitor lock(Section());
    if (!IsListed(id)) {
        return nullptr;
    }
    CClient* client = m_pSlots[id];
    if (!client->HasSignature()) {
        return nullptr;
    }
    // The reference is taken before the lock goes: while the slot is listed
    // the table's own reference keeps the client alive.
    client->AddRef();
    return client;
}

short CConnections::RemoveClient(short id)
{
    CClient* client;
    {
        // One hold for the look-up and the unlisting, so that of two removals
        // of the same ID only one finds the client listed and drops the
        // table's reference.
        DMonitor lock(Section());
        client = GetClient(id);
        if (client == nullptr) {
            return kErrInvalidClientId;
        }
        m_pSlots[id] = Released();
        const uint16_t count = static_cast<uint16_t>(m_nCount.load(std::memory_order_relaxed) - 1);
        m_nCount.store(count, std::memory_order_relaxed);
        if (count == 0) {
            for (CClient*& slot : m_pSlots) {
                if (slot == Released()) {
                    slot = nullptr;
                }
            }
        }
    }
    // Outside the table lock: the second release may delete the client.
    client->Release();  // the look-up's reference
    client->Release();  // the table's reference
    return 0;
}

void CConnections::ReleaseClient(short id)
{
    if (!IsClientId(id)) {
        return;
    }
    DMonitor lock(Section());
    if (m_pSlots[id] == Released()) {
        m_pSlots[id] = nullptr;
    }
}

void CConnections::Shutdown()
{
    {
        DMonitor lock(Section());
        m_bOpen.store(0, std::memory_order_release);
    }
    for (short id = 0; id < kMaxClients; ++id) {
        bool taken;
        {
            DMonitor lock(Section());
            taken = m_pSlots[id] != nullptr;
        }
        // The disconnect takes the client's lock and then the table lock, so
        // the table lock is not held across it.
        if (taken) {
            Disconnect(id);
        }
    }
    // A device whose last client let go on one of its own threads is
    // released on a helper thread: none may outlive the shutdown.
    CollectDeviceReleases();
}

void CConnections::SetDisconnectFunction(DisconnectFunction function)
{
    s_disconnect.store(function, std::memory_order_release);
}

short CConnections::Disconnect(short clientId)
{
    const DisconnectFunction function = s_disconnect.load(std::memory_order_acquire);
    if (function != nullptr && this == &g_Connections) {
        return function(clientId);
    }
    return DisconnectThroughClient(clientId);
}

short CConnections::DisconnectThroughClient(short clientId)
{
    CClient* client = GetClient(clientId);
    if (client == nullptr) {
        return kErrInvalidClientId;
    }
    const short result = client->Disconnect();
    if (result == 0) {
        // Every other holder (a device thread delivering to it, say) lets go
        // before the look-up's reference, the last, is released.
        while (client->RefCount() > 1) {
            SleepMs(kDisconnectPollMs);
        }
    }
    client->Release();
    return result;
}

namespace {

// The table lives in static storage and is never destroyed, so that the
// destructors of other static objects may still reach it (closed) whatever
// order they run in. The guard below shuts it down at unload.
alignas(CConnections) unsigned char s_connectionsStorage[sizeof(CConnections)];

struct ConnectionsShutdown {
    ~ConnectionsShutdown() { g_Connections.Shutdown(); }
};

}  // namespace

CConnections& g_Connections = *new (s_connectionsStorage) CConnections();

namespace {
ConnectionsShutdown s_connectionsShutdown;
}  // namespace

}  // namespace velko_rp1210
