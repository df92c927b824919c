// velko_rp1210::CConnections: the process's table of clients. A client's
// RP1210 client ID (0 to 127) is its index here. The table holds one
// reference to each client it lists and every look-up hands out one more,
// so a client being disconnected stays alive until every thread that found
// it has let it go.
//
// Locks: the table lock (CLock, recursive) guards the slots and the count.
// It is never held while a client is called, except for AddRef under
// look-up, and a client is never released under it, so a client destructor
// never runs under the table lock. Order: a client's lock, then the table
// lock (disconnect); device threads drop the table lock before they take a
// client's lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/client_interface.h"
#include "portability/lock.h"
#include "rp1210/result_codes.h"

namespace velko_rp1210 {

class CConnections : public CLock {
public:
    static constexpr int kMaxClients = 128;

    // Window messages a client posts to its notification handle.
    static constexpr long WM_RP1210_MESSAGE = 0x0400 + 0x1210;
    static constexpr long WM_RP1210_ERROR_MESSAGE = 0x0400 + 0x1211;

    // How Shutdown disconnects a client: the API core's RP1210_ClientDisconnect
    // once the core installs it; until then the table disconnects through
    // the client itself in the same way (look-up, Disconnect, wait until the
    // look-up's reference is the last, release).
    using DisconnectFunction = short (*)(short clientId);

    // 128 free slots, count 0, open.
    CConnections();
    // Shutdown, then the lock is destroyed.
    ~CConnections() override;

    // The lowest-numbered free or released slot takes the client, which gets
    // the table's reference; its ID, or 131 when the table is closed or full.
    short AddClient(CClient* client);
    // The client of a listed slot whose client bears the signature, with one
    // reference added for the caller (who gives it back with Release); null
    // for an ID outside 0 to 127, a free or released slot, or a client
    // without the signature.
    CClient* GetClient(short id);
    // Unlists a client and drops the table's reference: 0, or 129 when the
    // ID holds no listed client. When the count returns to 0 every released
    // slot becomes free.
    short RemoveClient(short id);
    // A released slot becomes free; a free or listed slot, or an ID outside
    // 0 to 127, is left alone. The client's destructor calls it.
    void ReleaseClient(short id);
    // Closes the table, then disconnects every slot that is not free, in ID
    // order.
    void Shutdown();

    // Number of listed clients; a plain read without the table lock.
    uint16_t Count() const { return m_nCount.load(std::memory_order_relaxed); }
    bool IsOpen() const { return m_bOpen.load(std::memory_order_acquire) != 0; }

    // Installs the disconnect Shutdown uses (null: the built-in one).
    static void SetDisconnectFunction(DisconnectFunction function);

private:
    // Slot states: null is free, the released marker (all bits set) a client
    // that has left the table and may still be referenced, anything else a
    // listed client.
    static CClient* Released() { return reinterpret_cast<CClient*>(~static_cast<uintptr_t>(0)); }
    bool IsListed(int id) const { return m_pSlots[id] != nullptr && m_pSlots[id] != Released(); }

    short Disconnect(short clientId);
    short DisconnectThroughClient(short clientId);

    // 1 from construction, 0 after Shutdown; written under the table lock.
    std::atomic<int32_t> m_bOpen;
    // Listed clients; written under the table lock, read without it.
    std::atomic<uint16_t> m_nCount;
    // Guarded by the table lock.
    CClient* m_pSlots[kMaxClients];

    static std::atomic<DisconnectFunction> s_disconnect;
};

// The process's client table. It is built when the library is loaded and is
// never destroyed: unloading shuts it down (every client left is
// disconnected), after which it stays valid, closed, for the destructors of
// the library's other static objects.
extern CConnections& g_Connections;

}  // namespace velko_rp1210
