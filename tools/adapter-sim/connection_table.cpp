/*
 * Answers questions about connection IDs and adapter protocols from constant rows. Sets of six IDs
 * that differ in baud rate and single connections are spread into one array indexed by ID when
 * FindConnection is first called. The array does not change afterwards, so the pointers handed out
 * stay valid while the program runs. The switches for channel, protocol kind and baud status stand
 * apart from the rows and have to be kept in step with them.
 */
#include "connection_table.h"

#include <cstddef>

namespace velko_sim {
namespace {

// RP1210 protocol numbers of the rows.
constexpr uint8_t kCan = 3, kCan2 = 13, kCan3 = 16, kCan4 = 27;
constexpr uint8_t kIso = 18, kIso2 = 19, kIso3 = 20, kIso4 = 28;

// A set of six connections: the autobaud one, then 125000, 250000, 500000,
// 666666 and 1000000 bit/s.
struct RateSet {
    uint8_t protocol;
    uint8_t adapterProtocol;
    uint8_t ids[6];
};

// Runs parallel to RateSet::ids: in the set of 201, ID 214 is 125000, 181 is 666666 and 190 is
// 1000000. The leading 0 belongs to the autobaud connection.
constexpr uint32_t kSetRates[6] = {0, 125000, 250000, 500000, 666666, 1000000};

// An adapter protocol can have two sets, as 255 has with 201 and 207, so it does not identify a
// connection ID by itself.
constexpr RateSet kRateSets[] = {
    {kCan, 255, {201, 214, 215, 216, 181, 190}},  {kCan2, 245, {200, 217, 218, 219, 182, 191}},
    {kCan3, 242, {199, 220, 221, 222, 183, 192}}, {kIso, 241, {204, 223, 224, 225, 184, 193}},
    {kIso2, 240, {203, 226, 227, 228, 185, 194}}, {kIso3, 239, {202, 229, 230, 231, 186, 195}},
    {kIso4, 176, {149, 154, 155, 156, 143, 146}}, {kCan, 255, {207, 232, 233, 234, 187, 196}},
    {kCan2, 245, {206, 235, 236, 237, 188, 197}}, {kCan3, 242, {205, 238, 239, 240, 189, 198}},
    {kCan4, 208, {150, 157, 158, 159, 144, 147}},
};

// Single connections: ID, protocol, adapter protocol, baud.
struct Single {
    uint8_t connId;
    uint8_t protocol;
    uint8_t adapterProtocol;
    uint32_t baud;
};

// IDs must not repeat one from the sets: the Table constructor writes these rows last and would
// replace the earlier entry.
constexpr Single kSingles[] = {
    {175, kCan4, 234, 125000}, {174, kIso4, 235, 125000}, {210, kCan4, 234, 50000}, {209, kIso4, 235, 50000},
    {180, kCan4, 236, 33333},  {179, kIso4, 237, 33333},  {212, 22, 212, 0},        {213, 21, 238, 160},
    {244, 8, 244, 9600},       {211, 24, 211, 0},         {177, 26, 177, 0},        {247, 15, 247, 10400},
    {160, 15, 247, 10400},     {161, 15, 247, 10400},     {162, 15, 247, 10400},    {163, 15, 247, 10400},
    {164, 15, 247, 10400},     {165, 15, 247, 10400},     {166, 15, 247, 10400},    {248, 11, 248, 8192},
    {249, 12, 249, 9600},      {250, 9, 250, 10400},      {167, 9, 250, 10400},     {168, 9, 250, 10400},
    {169, 9, 250, 10400},      {170, 9, 250, 10400},      {171, 9, 250, 10400},     {172, 9, 250, 10400},
    {173, 9, 250, 10400},      {251, 10, 251, 41600},     {252, 2, 252, 10400},     {253, 6, 253, 7812},
    {254, 1, 254, 9600},       {16, 23, 16, 0},           {10, 128, 10, 0},         {178, 25, 178, 0},
};

struct Table {
    ConnectionInfo byId[256];
    bool present[256];
    // The empty initialisers zero both arrays, which is what marks an ID without a row as absent.
    Table() : byId(), present() {
        for (const RateSet& set : kRateSets) {
            for (size_t i = 0; i < 6; ++i) {
                const uint8_t id = set.ids[i];
                byId[id] = ConnectionInfo{id, set.protocol, set.adapterProtocol, kSetRates[i], i == 0};
                present[id] = true;
            }
        }
        for (const Single& s : kSingles) {
            byId[s.connId] = ConnectionInfo{s.connId, s.protocol, s.adapterProtocol, s.baud, false};
            present[s.connId] = true;
        }
    }
};

// Built on the first call; the language makes that initialisation run once even when threads race
// for it.
const Table& TheTable() {
    static const Table table;
    return table;
}

}  // namespace

// An 8-bit ID cannot index past the 256 entries, so no range check is needed.
const ConnectionInfo* FindConnection(uint8_t connId) {
    const Table& t = TheTable();
    return t.present[connId] ? &t.byId[connId] : nullptr;
}

// The CAN and ISO 15765 protocols of one channel share a number, such as 255 and 241 on channel 1.
// Channel 4 has three of each.
int ChannelOfAdapterProtocol(uint8_t ap) {
    switch (ap) {
    case 255: case 241: return 1;
    case 245: case 240: return 2;
    case 242: case 239: return 3;
    case 208: case 234: case 236: case 176: case 235: case 237: return 4;
    default: return 0;
    }
}

// Lists the same six values as CanProtocol in bt_stream.cpp; a new CAN protocol has to be added to
// both.
bool IsCanAdapterProtocol(uint8_t ap) {
    return ap == 255 || ap == 245 || ap == 242 || ap == 208 || ap == 234 || ap == 236;
}

bool IsIso15765AdapterProtocol(uint8_t ap) {
    return ap == 241 || ap == 240 || ap == 239 || ap == 176 || ap == 235 || ap == 237;
}

// Rates such as 33333 have no status and give 0, which ResolvedConnection turns into no
// connection.
uint8_t BaudStatus(uint32_t baud) {
    switch (baud) {
    case 125000: return 1;
    case 250000: return 2;
    case 500000: return 3;
    case 1000000: return 4;
    case 666666: return 5;
    default: return 0;
    }
}

// For 201, status 4 selects index 5, ID 190 at 1000000 bit/s, and status 5 selects index 4, ID 181
// at 666666. A fixed-rate ID such as 214 gives 0, because the first ID of each set alone is
// compared.
uint8_t ResolvedConnection(uint8_t autobaudId, uint8_t status) {
    if (status < 1 || status > 5) return 0;
    // Status order 1..5 is 125000, 250000, 500000, 1000000, 666666; the sets
    // above list 666666 before 1000000.
    static constexpr size_t kIndexOfStatus[6] = {0, 1, 2, 3, 5, 4};
    for (const RateSet& set : kRateSets) {
        if (set.ids[0] == autobaudId) return set.ids[kIndexOfStatus[status]];
    }
    return 0;
}

// Covers ISO 15765 autobaud connections too: 203 has adapter protocol 240 and gives channel 2.
int AutobaudChannel(uint8_t connId) {
    const ConnectionInfo* info = FindConnection(connId);
    if (info == nullptr || !info->autobaud) return 0;
    return ChannelOfAdapterProtocol(info->adapterProtocol);
}

}  // namespace velko_sim
