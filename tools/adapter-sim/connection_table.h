// The connections the simulated adapter offers: connection ID, the RP1210
// protocol it carries, its adapter protocol, its baud rate, and the autobaud
// connections with the fixed-rate connection each one resolves to.
#pragma once

#include <cstdint>

namespace velko_sim {

struct ConnectionInfo {
    uint8_t connId;
    uint8_t protocol;         // RP1210 protocol number
    uint8_t adapterProtocol;  // byte 1 of the connection's messages
    uint32_t baud;            // bit/s; 0 for an autobaud connection or a link without one
    bool autobaud;
};

// The row of a connection ID, or null when the adapter has none.
const ConnectionInfo* FindConnection(uint8_t connId);

// CAN channel 1 to 4 of a CAN or ISO 15765 adapter protocol, 0 for others.
int ChannelOfAdapterProtocol(uint8_t adapterProtocol);
bool IsCanAdapterProtocol(uint8_t adapterProtocol);
bool IsIso15765AdapterProtocol(uint8_t adapterProtocol);

// Connect-response status of a found baud rate: 1 = 125000, 2 = 250000,
// 3 = 500000, 4 = 1000000, 5 = 666666; 0 when the rate has no status.
uint8_t BaudStatus(uint32_t baud);

// The fixed-rate connection an autobaud connection resolves to for a status
// of 1 to 5; 0 when there is none.
uint8_t ResolvedConnection(uint8_t autobaudId, uint8_t status);

// The CAN channel an autobaud connection searches, 0 for other IDs.
int AutobaudChannel(uint8_t connId);

}  // namespace velko_sim
