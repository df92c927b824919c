// The protocol names a client may connect to, the protocol slots of a device,
// and the protocol families and channel pairs the client, the device and the
// links test against. Constant data and pure functions only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rp1210/protocol_numbers.h"

namespace velko_rp1210 {

struct ProtocolNameEntry {
    const char* szName;   // null in the closing entry
    int32_t nProtocol;    // an RP1210_PROTOCOL
};

// The 54 names and aliases in look-up order, closed by {null, 255}.
constexpr size_t kProtocolNameCount = 54;
extern const ProtocolNameEntry ProtocolNameTable[kProtocolNameCount + 1];

// The protocol of a name, compared as a whole string without regard to ASCII
// case; 255 for a name the table does not hold (and for a null name). The
// caller normalises the string first: no prefix match, no trimming.
int32_t LookupProtocol(const char* name);

// A device keeps one slot per protocol: slot n serves protocol n for 0 to 29,
// slots 30 to 32 serve 128 to 130.
constexpr int kProtocolSlotCount = 33;

// The slot index of a protocol, -1 for a number no slot serves.
constexpr int ProtocolIndex(RP1210_PROTOCOL protocol)
{
    return protocol >= 0 && protocol <= 29 ? static_cast<int>(protocol)
         : protocol >= 128 && protocol <= 130 ? static_cast<int>(protocol) - 98
         : -1;
}

// Families, as bit masks over the protocol number (bit n for number n); the
// numbers of 30 and above belong to no family.
constexpr uint32_t kJ1939FamilyMask = 0x20024001u;     // 0, 14, 17, 29
constexpr uint32_t kCanFamilyMask = 0x08012008u;       // 3, 13, 16, 27
constexpr uint32_t kIso15765FamilyMask = 0x101C0000u;  // 18, 19, 20, 28
constexpr uint32_t kKLineFamilyMask = 0x00008200u;     // 9, 15

constexpr bool InProtocolFamily(int32_t protocol, uint32_t mask)
{
    return protocol >= 0 && protocol < 30 && ((mask >> protocol) & 1u) != 0;
}

constexpr bool IsJ1939Protocol(int32_t protocol) { return InProtocolFamily(protocol, kJ1939FamilyMask); }
constexpr bool IsCanProtocol(int32_t protocol) { return InProtocolFamily(protocol, kCanFamilyMask); }
constexpr bool IsIso15765Protocol(int32_t protocol) { return InProtocolFamily(protocol, kIso15765FamilyMask); }
constexpr bool IsKLineProtocol(int32_t protocol) { return InProtocolFamily(protocol, kKLineFamilyMask); }
constexpr bool IsJ1850Protocol(int32_t protocol)
{
    return protocol == RP1210_J1850_VPW || protocol == RP1210_J1850_PWM;
}

// Channels 1 to 4 of the J1939, CAN and ISO 15765 protocols: the numbers of
// one channel belong together.

// Channel 1 to 4 of a J1939, CAN or ISO 15765 protocol; 0 for any other.
int ProtocolChannel(int32_t protocol);

// The J1939 protocol of a channel's CAN protocol and the other way round
// (0 and 3, 14 and 13, 17 and 16, 29 and 27); RP1210_NO_PROTOCOL for a
// protocol outside the family.
RP1210_PROTOCOL CanTwinOfJ1939(int32_t j1939);
RP1210_PROTOCOL J1939TwinOfCan(int32_t can);

// The protocols of channel 1 to 4; RP1210_NO_PROTOCOL for another channel.
RP1210_PROTOCOL J1939OfChannel(int channel);
RP1210_PROTOCOL CanOfChannel(int channel);
RP1210_PROTOCOL Iso15765OfChannel(int channel);

// What a client of an ISO 15765 protocol keeps and puts into its adapter
// filter and flow-control commands: 0 to 3 for 18, 19, 20, 28; 255 for any
// other protocol.
uint8_t Iso15765ChannelIndex(int32_t protocol);

// The bits ORed into a bus-statistics parameter identifier: 0x100 to 0x400
// for the protocols of channels 1 to 4; 0 for any other protocol.
uint32_t BusStatisticsChannelBits(int32_t protocol);

}  // namespace velko_rp1210
