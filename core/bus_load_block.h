// Bus-load statistics of one CAN channel, as a link keeps them for its
// device (four of them in CPhysicalDevice::m_BusLoad, CAN channels 1 to 4).
//
// Loads are in tenths of a percent of the channel's capacity: 1000 is a
// fully busy bus. Every field is 0 when the link is built. The link's receive
// thread alone writes a block; the device reads it from its own threads and
// may see it between the updates of two fields.
#pragma once

#include <cstdint>

namespace velko_rp1210 {

struct BusLoadBlock {
    static constexpr int kClients = 128;

    int32_t total;                // others + clients
    int32_t clients;              // sum of the per-client loads of the last computation, truncated
    int32_t others;               // smoothed load of traffic not sent by a client of this driver
    int32_t perClient[kClients];  // smoothed load of each client ID's transmissions
};

static_assert(sizeof(BusLoadBlock) == (3 + BusLoadBlock::kClients) * 4, "BusLoadBlock is 131 signed 32-bit fields");

}  // namespace velko_rp1210
