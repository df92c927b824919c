/*
 * Checks how protocol names turn into numbers and how those numbers are grouped. A name is looked
 * up without regard to case in a table closed by a null name, and a failed search gives 255. The
 * number then selects a slot for per-protocol data, a family through a bit mask, and a channel
 * from 1 to 4 that links the J1939, CAN and ISO15765 protocols of one bus. The name list here
 * repeats the table in its order, so a new protocol has to be added to both.
 */
#include "rp1210/protocol_table.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

using namespace velko_rp1210;

namespace {

struct NameCase {
    const char* name;
    int32_t protocol;
};

// Every name a client may pass, with the number it must find.
const NameCase kNames[] = {
    {"J1939", 0},        {"J1939_CH2", 14},     {"J1939_CH3", 17},    {"J1939_CH4", 29},
    {"J1708", 1},        {"J1587", 1},          {"PLC", 1},           {"J1850", 2},
    {"J1850VPW", 2},     {"J1850_104K", 2},     {"J1850PWM", 10},     {"J1850_416K", 10},
    {"OBDII", 4},        {"160BAUD", 5},        {"CCD", 6},           {"RS232", 7},
    {"ALDL", 8},         {"ALDL8192", 11},      {"ALDL9600", 12},     {"HUMMER_ALDL", 24},
    {"HUMMER_ALDL_ALT", 26}, {"ISO9141", 9},    {"CAN", 3},           {"J2284", 3},
    {"IESCAN", 3},       {"CAN_CH2", 13},       {"J2284_CH2", 13},    {"IESCAN_CH2", 13},
    {"CAN_CH3", 16},     {"J2284_CH3", 16},     {"IESCAN_CH3", 16},   {"CAN_CH4", 27},
    {"J2284_CH4", 27},   {"IESCAN_CH4", 27},    {"FT_CAN", 27},       {"SW_CAN", 27},
    {"1850G", 2},        {"1850F", 2},          {"KWP2000", 15},      {"ISO14230", 15},
    {"KW2000", 15},      {"ISO15765", 18},      {"ISO15765_CH2", 19}, {"ISO15765_CH3", 20},
    {"ISO15765_CH4", 28}, {"FT_ISO15765", 28},  {"SW_ISO15765", 28},  {"ATEC160BAUD", 21},
    {"HINOCLUSTER", 22}, {"NULL", 23},          {"USBTEST", 128},     {"BLUETEST", 129},
    {"ANALOG_IN_1", 25}, {"USBWIFISETTINGS", 130},
};

std::string Lower(std::string s)
{
    for (char& c : s) {
        // tolower is undefined for negative values other than EOF, which a plain char above 127
        // may be, hence the cast to unsigned char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// Alternating case: "j1939_cH2".
std::string Mixed(std::string s)
{
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        s[i] = static_cast<char>(i % 2 == 0 ? std::tolower(c) : std::toupper(c));
    }
    return s;
}

}  // namespace

TEST(ProtocolTable, HoldsEveryNameInLookUpOrderClosedBy255)
{
    // Has to hold before the loop, which uses one index for both tables.
    ASSERT_EQ(sizeof kNames / sizeof kNames[0], kProtocolNameCount);
    for (size_t i = 0; i < kProtocolNameCount; ++i) {
        EXPECT_STREQ(ProtocolNameTable[i].szName, kNames[i].name) << i;
        EXPECT_EQ(ProtocolNameTable[i].nProtocol, kNames[i].protocol) << kNames[i].name;
    }
    // The null name is what ends a search, and its number is the answer for an unknown name.
    EXPECT_EQ(ProtocolNameTable[kProtocolNameCount].szName, nullptr);
    EXPECT_EQ(ProtocolNameTable[kProtocolNameCount].nProtocol, 255);
}

TEST(ProtocolTable, FindsEveryNameWhateverItsCase)
{
    for (const NameCase& c : kNames) {
        EXPECT_EQ(LookupProtocol(c.name), c.protocol) << c.name;
        EXPECT_EQ(LookupProtocol(Lower(c.name).c_str()), c.protocol) << Lower(c.name);
        EXPECT_EQ(LookupProtocol(Mixed(c.name).c_str()), c.protocol) << Mixed(c.name);
    }
}

TEST(ProtocolTable, UnknownNamesGive255)
{
    // The match covers the whole name: shorter and longer forms, blanks at either end and appended
    // options all fail. A client string such as "J1939:Baud=500" therefore has to be cut at the
    // colon before the look-up.
    const char* const unknown[] = {
        "J1939_CH5", "", "J193", "J1939 ", " J1939", "J1939:Baud=500", "J1939_PIN", "CAN_CH1",
        "ISO15765_CH5", "OBD", "OBDII2", "USBTEST\t", "NUL", "J1939\xC3\xA9",
    };
    for (const char* name : unknown) {
        EXPECT_EQ(LookupProtocol(name), 255) << '"' << name << '"';
    }
    EXPECT_EQ(LookupProtocol(nullptr), 255);
}

TEST(ProtocolTable, SlotIndexMapsTheServiceProtocolsToThirtyToThirtyTwo)
{
    for (int p = 0; p <= 29; ++p) {
        EXPECT_EQ(ProtocolIndex(static_cast<RP1210_PROTOCOL>(p)), p);
    }
    // Numbers 0 to 29 are their own slots, and 128 to 130 move down to 30 to 32 so that the slots
    // have no gap. The numbers 30 and 31 themselves are not protocols and give -1, although slots
    // with those indexes exist.
    const struct {
        int32_t protocol;
        int slot;
    } cases[] = {{128, 30}, {129, 31}, {130, 32}, {30, -1}, {31, -1}, {127, -1}, {131, -1}, {255, -1}, {-1, -1},
                 {256, -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(ProtocolIndex(static_cast<RP1210_PROTOCOL>(c.protocol)), c.slot) << c.protocol;
    }
    // 30 direct slots plus 3 for the service protocols. An array indexed by slot needs this size.
    EXPECT_EQ(kProtocolSlotCount, 33);
}

TEST(ProtocolTable, FamiliesHoldExactlyTheirNumbers)
{
    const std::set<int> j1939{0, 14, 17, 29}, can{3, 13, 16, 27}, iso15765{18, 19, 20, 28}, kline{9, 15},
        j1850{2, 10};
    // Runs past both ends of a 32-bit mask on purpose. Shifting by 32 or more is undefined, and on
    // many processors 128 would act as a shift by 0 and pass for J1939, so the number has to be
    // range-checked before the mask is used.
    for (int p = -1; p <= 256; ++p) {
        EXPECT_EQ(IsJ1939Protocol(p), j1939.count(p) == 1) << p;
        EXPECT_EQ(IsCanProtocol(p), can.count(p) == 1) << p;
        EXPECT_EQ(IsIso15765Protocol(p), iso15765.count(p) == 1) << p;
        EXPECT_EQ(IsKLineProtocol(p), kline.count(p) == 1) << p;
        EXPECT_EQ(IsJ1850Protocol(p), j1850.count(p) == 1) << p;
    }
    // Bit p is set for each protocol p of the family: bits 0, 14, 17 and 29 give 0x1 + 0x4000 +
    // 0x20000 + 0x20000000.
    EXPECT_EQ(kJ1939FamilyMask, 0x20024001u);
    EXPECT_EQ(kCanFamilyMask, 0x08012008u);
    EXPECT_EQ(kIso15765FamilyMask, 0x101C0000u);
    EXPECT_EQ(kKLineFamilyMask, 0x00008200u);
}

TEST(ProtocolTable, ChannelsPairTheirProtocols)
{
    const struct {
        int channel;
        RP1210_PROTOCOL j1939, can, iso15765;
        uint8_t isoIndex;
        // The channel number in the second byte: channel 3 gives 0x300. It is a number, not one
        // flag per channel.
        uint32_t statisticsBits;
    } channels[] = {
        {1, RP1210_J1939, RP1210_CAN, RP1210_ISO15765, 0, 0x100},
        {2, RP1210_J1939_CH2, RP1210_CAN_CH2, RP1210_ISO15765_CH2, 1, 0x200},
        {3, RP1210_J1939_CH3, RP1210_CAN_CH3, RP1210_ISO15765_CH3, 2, 0x300},
        {4, RP1210_J1939_CH4, RP1210_CAN_CH4, RP1210_ISO15765_CH4, 3, 0x400},
    };
    for (const auto& c : channels) {
        SCOPED_TRACE(c.channel);
        EXPECT_EQ(CanTwinOfJ1939(c.j1939), c.can);
        EXPECT_EQ(J1939TwinOfCan(c.can), c.j1939);
        EXPECT_EQ(J1939OfChannel(c.channel), c.j1939);
        EXPECT_EQ(CanOfChannel(c.channel), c.can);
        EXPECT_EQ(Iso15765OfChannel(c.channel), c.iso15765);
        for (RP1210_PROTOCOL p : {c.j1939, c.can, c.iso15765}) {
            EXPECT_EQ(ProtocolChannel(p), c.channel);
            EXPECT_EQ(BusStatisticsChannelBits(p), c.statisticsBits);
        }
        // Counts from 0, unlike the channel: channel 1 has index 0.
        EXPECT_EQ(Iso15765ChannelIndex(c.iso15765), c.isoIndex);
    }
    // Outside the families there is no twin, channel or index.
    for (int32_t p : {1, 2, 4, 9, 15, 23, 30, 128, 130, 255}) {
        EXPECT_EQ(ProtocolChannel(p), 0) << p;
        EXPECT_EQ(BusStatisticsChannelBits(p), 0u) << p;
        // 0 is a valid index here, so 255 marks "none", while for the channel 0 can do so.
        EXPECT_EQ(Iso15765ChannelIndex(p), 255) << p;
        EXPECT_EQ(CanTwinOfJ1939(p), RP1210_NO_PROTOCOL) << p;
        EXPECT_EQ(J1939TwinOfCan(p), RP1210_NO_PROTOCOL) << p;
    }
    // Each twin function works in one direction only and refuses a protocol that is already on the
    // other side.
    EXPECT_EQ(CanTwinOfJ1939(RP1210_CAN), RP1210_NO_PROTOCOL);
    EXPECT_EQ(J1939TwinOfCan(RP1210_J1939), RP1210_NO_PROTOCOL);
    EXPECT_EQ(Iso15765ChannelIndex(RP1210_CAN), 255);
    // Channels run from 1 to 4; 0 and 5 are the nearest values outside.
    EXPECT_EQ(J1939OfChannel(0), RP1210_NO_PROTOCOL);
    EXPECT_EQ(CanOfChannel(5), RP1210_NO_PROTOCOL);
}
