// Splits the byte stream the driver sends into command-channel commands
// (05 05 n ...), the adapter messages of data packets (02 02 N count, each
// message behind its 16-bit big-endian size), and whatever fits neither.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wire_format.h"

namespace velko_sim {

struct DriverEvent {
    enum class Kind {
        kCommand,    // command-channel command: bytes = its body (01 reset, 02 identify)
        kMessage,    // one adapter message of a data packet: type, protocol, length, data
        kGarbage,    // bytes outside any packet
        kMalformed,  // a packet whose messages do not add up: bytes = the whole packet
    };
    Kind kind;
    Bytes bytes;
    size_t packet = 0;  // number of the packet the event came from (garbage: 0)
};

class DriverStreamParser {
public:
    // The largest packet body taken as a packet; a longer length field makes
    // the marker bytes garbage.
    static constexpr size_t kMaxBody = 8192;

    void Feed(const uint8_t* data, size_t length, std::vector<DriverEvent>& out);
    void Reset() {
        m_buffer.clear();
        m_packets = 0;
    }
    size_t Pending() const { return m_buffer.size(); }

private:
    bool ParsePacket(const Bytes& body, std::vector<DriverEvent>& out);

    Bytes m_buffer;
    size_t m_packets = 0;
};

}  // namespace velko_sim
