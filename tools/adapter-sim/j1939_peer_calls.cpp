// The public calls of AdapterSim for its J1939 transport peers.
#include "adapter_sim.h"
#include "adapter_sim_impl.h"

namespace velko_sim {

int AdapterSim::AddJ1939Peer(const J1939PeerConfig& config) {
    std::unique_lock<std::mutex> lock(m_impl->m_mutex);
    // Node count plus one, so the first node gets 1; the peer also uses it as its node id on the
    // bus.
    const int id = static_cast<int>(m_impl->m_nodes.size()) + 1;
    auto peer = std::make_unique<J1939TransportPeer>(*m_impl, id, config);
    // The map keeps a plain pointer, taken before AddNode receives the ownership.
    m_impl->m_j1939Peers[id] = peer.get();
    m_impl->AddNode(std::move(peer));
    m_impl->Wake();
    return id;
}

void AdapterSim::J1939PeerSend(int id, const J1939Message& message, const J1939PeerFaults& faults) {
    std::unique_lock<std::mutex> lock(m_impl->m_mutex);
    auto it = m_impl->m_j1939Peers.find(id);
    // An unknown id is ignored.
    if (it == m_impl->m_j1939Peers.end()) return;
    it->second->Send(message, faults);
    m_impl->Wake();
}

J1939PeerStatus AdapterSim::J1939PeerState(int id) const {
    std::unique_lock<std::mutex> lock(m_impl->m_mutex);
    auto it = m_impl->m_j1939Peers.find(id);
    // Returns a copy made under the lock, so the caller can read it while the simulation goes on;
    // an unknown id gives an empty status.
    return it == m_impl->m_j1939Peers.end() ? J1939PeerStatus{} : it->second->Status();
}

}  // namespace velko_sim
