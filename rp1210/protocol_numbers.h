// RP1210_PROTOCOL: the one small number by which every layer of the driver
// names a vehicle protocol. Held in 32-bit integers, stored as one byte in
// device frames and transmit tokens.
#pragma once

#include <cstdint>

namespace velko_rp1210 {

enum RP1210_PROTOCOL : int32_t {
    RP1210_J1939 = 0,            // J1939, channel 1
    RP1210_J1708 = 1,            // J1708 / J1587
    RP1210_J1850_VPW = 2,
    RP1210_CAN = 3,              // CAN, channel 1
    RP1210_OBDII = 4,            // the driver's OBD-II scan service
    RP1210_160BAUD = 5,
    RP1210_CCD = 6,
    RP1210_RS232 = 7,
    RP1210_ALDL = 8,
    RP1210_ISO9141 = 9,
    RP1210_J1850_PWM = 10,
    RP1210_ALDL_8192 = 11,
    RP1210_ALDL_9600 = 12,
    RP1210_CAN_CH2 = 13,
    RP1210_J1939_CH2 = 14,
    RP1210_KWP2000 = 15,         // ISO 14230
    RP1210_CAN_CH3 = 16,
    RP1210_J1939_CH3 = 17,
    RP1210_ISO15765 = 18,        // ISO 15765, channel 1
    RP1210_ISO15765_CH2 = 19,
    RP1210_ISO15765_CH3 = 20,
    RP1210_ATEC160BAUD = 21,
    RP1210_HINOCLUSTER = 22,
    RP1210_NULL = 23,            // no vehicle protocol
    RP1210_HUMMER_ALDL = 24,
    RP1210_ANALOG_IN_1 = 25,
    RP1210_HUMMER_ALDL_ALT = 26,
    RP1210_CAN_CH4 = 27,         // also the fault-tolerant and single-wire CAN
    RP1210_ISO15765_CH4 = 28,    // also the fault-tolerant and single-wire ISO 15765
    RP1210_J1939_CH4 = 29,
    RP1210_USBTEST = 128,        // adapter service protocols
    RP1210_BLUETEST = 129,
    RP1210_USBWIFISETTINGS = 130,
    RP1210_NO_PROTOCOL = 255,    // a failed name look-up; never connected
};

// What a client hands the device: a message, which gets the 7-byte device
// frame header, or a raw command for the adapter.
enum RP1210_COMMAND : int32_t {
    RP1210_COMMAND_MESSAGE = 1,
    RP1210_COMMAND_DEVICE = 2,
};

}  // namespace velko_rp1210
