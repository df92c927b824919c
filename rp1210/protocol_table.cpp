/*
 * Turns protocol names into numbers, and numbers into channels and twins, from two constant
 * tables. Names go through a linear search of ProtocolNameTable that ends at its closing entry.
 * The channel functions share ChannelIn, which finds a number's row in one column of
 * kChannelProtocols, and OfChannel, which reads a column for a channel; chaining the two gives the
 * twins. Channels count from 1, so 0 is free to mean no match.
 */
#include "rp1210/protocol_table.h"

namespace velko_rp1210 {

// Aliases share a number, as J1587 and PLC do with J1708. A new row needs kProtocolNameCount
// raised with it; if a row went and the count stayed, the last element would be zero-filled and a
// null name would yield 0, which is J1939.
const ProtocolNameEntry ProtocolNameTable[kProtocolNameCount + 1] = {
    {"J1939", RP1210_J1939},
    {"J1939_CH2", RP1210_J1939_CH2},
    {"J1939_CH3", RP1210_J1939_CH3},
    {"J1939_CH4", RP1210_J1939_CH4},
    {"J1708", RP1210_J1708},
    {"J1587", RP1210_J1708},
    {"PLC", RP1210_J1708},
    {"J1850", RP1210_J1850_VPW},
    {"J1850VPW", RP1210_J1850_VPW},
    {"J1850_104K", RP1210_J1850_VPW},
    {"J1850PWM", RP1210_J1850_PWM},
    {"J1850_416K", RP1210_J1850_PWM},
    {"OBDII", RP1210_OBDII},
    {"160BAUD", RP1210_160BAUD},
    {"CCD", RP1210_CCD},
    {"RS232", RP1210_RS232},
    {"ALDL", RP1210_ALDL},
    {"ALDL8192", RP1210_ALDL_8192},
    {"ALDL9600", RP1210_ALDL_9600},
    {"HUMMER_ALDL", RP1210_HUMMER_ALDL},
    {"HUMMER_ALDL_ALT", RP1210_HUMMER_ALDL_ALT},
    {"ISO9141", RP1210_ISO9141},
    {"CAN", RP1210_CAN},
    {"J2284", RP1210_CAN},
    {"IESCAN", RP1210_CAN},
    {"CAN_CH2", RP1210_CAN_CH2},
    {"J2284_CH2", RP1210_CAN_CH2},
    {"IESCAN_CH2", RP1210_CAN_CH2},
    {"CAN_CH3", RP1210_CAN_CH3},
    {"J2284_CH3", RP1210_CAN_CH3},
    {"IESCAN_CH3", RP1210_CAN_CH3},
    {"CAN_CH4", RP1210_CAN_CH4},
    {"J2284_CH4", RP1210_CAN_CH4},
    {"IESCAN_CH4", RP1210_CAN_CH4},
    {"FT_CAN", RP1210_CAN_CH4},
    {"SW_CAN", RP1210_CAN_CH4},
    {"1850G", RP1210_J1850_VPW},
    {"1850F", RP1210_J1850_VPW},
    {"KWP2000", RP1210_KWP2000},
    {"ISO14230", RP1210_KWP2000},
    {"KW2000", RP1210_KWP2000},
    {"ISO15765", RP1210_ISO15765},
    {"ISO15765_CH2", RP1210_ISO15765_CH2},
    {"ISO15765_CH3", RP1210_ISO15765_CH3},
    {"ISO15765_CH4", RP1210_ISO15765_CH4},
    {"FT_ISO15765", RP1210_ISO15765_CH4},
    {"SW_ISO15765", RP1210_ISO15765_CH4},
    {"ATEC160BAUD", RP1210_ATEC160BAUD},
    {"HINOCLUSTER", RP1210_HINOCLUSTER},
    {"NULL", RP1210_NULL},
    {"USBTEST", RP1210_USBTEST},
    {"BLUETEST", RP1210_BLUETEST},
    {"ANALOG_IN_1", RP1210_ANALOG_IN_1},
    {"USBWIFISETTINGS", RP1210_USBWIFISETTINGS},
    {nullptr, RP1210_NO_PROTOCOL},
};

namespace {

// Changes a to z only, so the result does not depend on the host's locale as toupper's does.
char AsciiUpper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The loop ends at the end of the shorter string; the last comparison is true only if both end
// there, so "CAN" does not match "CAN_CH2".
bool EqualIgnoringAsciiCase(const char* a, const char* b)
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (AsciiUpper(*a) != AsciiUpper(*b)) {
            return false;
        }
    }
    return *a == *b;
}

// Per channel 1 to 4: J1939, CAN, ISO 15765.
constexpr RP1210_PROTOCOL kChannelProtocols[4][3] = {
    {RP1210_J1939, RP1210_CAN, RP1210_ISO15765},
    {RP1210_J1939_CH2, RP1210_CAN_CH2, RP1210_ISO15765_CH2},
    {RP1210_J1939_CH3, RP1210_CAN_CH3, RP1210_ISO15765_CH3},
    {RP1210_J1939_CH4, RP1210_CAN_CH4, RP1210_ISO15765_CH4},
};

enum ChannelColumn { kJ1939Column = 0, kCanColumn = 1, kIso15765Column = 2 };

// A miss is told by the returned 0, since protocol 0 is itself a valid number (J1939, channel 1).
int ChannelIn(int32_t protocol, ChannelColumn column)
{
    for (int k = 0; k < 4; ++k) {
        if (kChannelProtocols[k][column] == protocol) {
            return k + 1;
        }
    }
    return 0;
}

RP1210_PROTOCOL OfChannel(int channel, ChannelColumn column)
{
    // The range test also catches the 0 of a failed ChannelIn, which would otherwise index row -1.
    return channel >= 1 && channel <= 4 ? kChannelProtocols[channel - 1][column] : RP1210_NO_PROTOCOL;
}

}  // namespace

int32_t LookupProtocol(const char* name)
{
    const ProtocolNameEntry* entry = ProtocolNameTable;
    if (name != nullptr) {
        for (; entry->szName != nullptr; ++entry) {
            if (EqualIgnoringAsciiCase(entry->szName, name)) {
                break;
            }
        }
    } else {
        entry += kProtocolNameCount;
    }
    return entry->nProtocol;
}

int ProtocolChannel(int32_t protocol)
{
    // A number stands only once in the channel table, so the order of the three searches does not
    // affect the result.
    int channel = ChannelIn(protocol, kJ1939Column);
    if (channel == 0) {
        channel = ChannelIn(protocol, kCanColumn);
    }
    if (channel == 0) {
        channel = ChannelIn(protocol, kIso15765Column);
    }
    return channel;
}

RP1210_PROTOCOL CanTwinOfJ1939(int32_t j1939)
{
    // For 17 the channel is 3, which gives 16.
    return OfChannel(ChannelIn(j1939, kJ1939Column), kCanColumn);
}

RP1210_PROTOCOL J1939TwinOfCan(int32_t can)
{
    return OfChannel(ChannelIn(can, kCanColumn), kJ1939Column);
}

RP1210_PROTOCOL J1939OfChannel(int channel) { return OfChannel(channel, kJ1939Column); }
RP1210_PROTOCOL CanOfChannel(int channel) { return OfChannel(channel, kCanColumn); }
RP1210_PROTOCOL Iso15765OfChannel(int channel) { return OfChannel(channel, kIso15765Column); }

uint8_t Iso15765ChannelIndex(int32_t protocol)
{
    const int channel = ChannelIn(protocol, kIso15765Column);
    // 28 is channel 4 and gives 3; a miss needs 255 because 0 already means channel 1.
    return channel == 0 ? 255 : static_cast<uint8_t>(channel - 1);
}

uint32_t BusStatisticsChannelBits(int32_t protocol)
{
    // Protocol 14 is channel 2, and 2 << 8 is 0x200.
    return static_cast<uint32_t>(ProtocolChannel(protocol)) << 8;
}

}  // namespace velko_rp1210
