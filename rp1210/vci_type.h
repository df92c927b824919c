// g_velko_vci_type: the adapter family number of the process (1 to 6), stored
// by every family export before it does anything else; 0 from load until the
// first such export has run. The INI names, the vendor ioctls, the links and
// the firmware update read it to pick their files, ports and checks.
//
// One value serves the whole process and the last writer wins: a host that
// calls the exports of two families on two threads changes it under both.
// It is atomic so that those writes and every reader's load are well defined.
#pragma once
#include <atomic>

extern std::atomic<int> g_velko_vci_type;

namespace velko_rp1210 {

// The family number as it stands now (0 when no family export has run).
inline int VciType() { return g_velko_vci_type.load(std::memory_order_relaxed); }

// Stores the family number of a family export.
inline void StoreVciType(int family) { g_velko_vci_type.store(family, std::memory_order_relaxed); }

}  // namespace velko_rp1210
