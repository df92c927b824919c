// A frame on the simulated CAN bus and the J1939 view of its identifier.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace velko_sim {

struct CanFrame {
    uint32_t id = 0;        // 29-bit identifier when extended, else 11-bit
    bool extended = true;
    uint8_t length = 0;     // 0 to 8
    std::array<uint8_t, 8> data{};

    static CanFrame Make(uint32_t id, bool extended, const std::vector<uint8_t>& bytes) {
        CanFrame f;
        f.id = extended ? (id & 0x1FFFFFFFu) : (id & 0x7FFu);
        f.extended = extended;
        f.length = static_cast<uint8_t>(bytes.size() > 8 ? 8 : bytes.size());
        for (uint8_t i = 0; i < f.length; ++i) f.data[i] = bytes[i];
        return f;
    }
    std::vector<uint8_t> Bytes() const { return std::vector<uint8_t>(data.begin(), data.begin() + length); }

    // J1939 fields of a 29-bit identifier.
    uint8_t Priority() const { return static_cast<uint8_t>((id >> 26) & 0x7); }
    uint8_t DataPage() const { return static_cast<uint8_t>((id >> 24) & 0x3); }
    uint8_t Pf() const { return static_cast<uint8_t>((id >> 16) & 0xFF); }
    uint8_t Ps() const { return static_cast<uint8_t>((id >> 8) & 0xFF); }
    uint8_t Sa() const { return static_cast<uint8_t>(id & 0xFF); }
    // The PGN the frame carries (PDU1: PS is the destination, not part of the PGN).
    uint32_t Pgn() const {
        uint32_t pgn = (static_cast<uint32_t>(DataPage()) << 16) | (static_cast<uint32_t>(Pf()) << 8);
        if (Pf() >= 240) pgn |= Ps();
        return pgn;
    }
    // Destination: PS for PDU1, 255 (global) for PDU2.
    uint8_t Destination() const { return Pf() >= 240 ? 0xFF : Ps(); }
};

// The 29-bit identifier of a J1939 frame.
inline uint32_t J1939Id(uint8_t priority, uint32_t pgn, uint8_t destination, uint8_t source) {
    const uint32_t pf = (pgn >> 8) & 0xFF;
    const uint32_t ps = pf >= 240 ? (pgn & 0xFF) : destination;
    return (static_cast<uint32_t>(priority & 7) << 26) | (((pgn >> 16) & 0x3) << 24) | (pf << 16) | (ps << 8) | source;
}

inline CanFrame J1939Frame(uint8_t priority, uint32_t pgn, uint8_t destination, uint8_t source,
                           const std::vector<uint8_t>& bytes) {
    return CanFrame::Make(J1939Id(priority, pgn, destination, source), true, bytes);
}

// A J1939 message of any length (transport-protocol messages included).
struct J1939Message {
    uint32_t pgn = 0;
    uint8_t priority = 6;
    uint8_t source = 0xFE;
    uint8_t destination = 0xFF;
    std::vector<uint8_t> data;
};

}  // namespace velko_sim
