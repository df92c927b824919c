// The data length of every PID the engine knows (0x00 to 0x9F).
#include "obd/obd_engine.h"

namespace velko_rp1210 {

namespace {

constexpr uint8_t kLengths[kObdPidCount] = {
    4, 4, 2, 2, 1, 1, 2, 2, 2, 2, 1, 1, 2, 1, 1, 1,          // 0x00
    2, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 2,          // 0x10
    4, 2, 2, 2, 4, 4, 4, 4, 4, 4, 4, 4, 1, 1, 1, 1,          // 0x20
    1, 2, 2, 1, 4, 4, 4, 4, 4, 4, 4, 4, 2, 2, 2, 2,          // 0x30
    4, 4, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 4,          // 0x40
    4, 1, 1, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 2, 2, 1,          // 0x50
    4, 1, 1, 2, 5, 2, 5, 3, 7, 7, 5, 5, 5, 11, 9, 3,         // 0x60
    10, 6, 5, 5, 5, 7, 7, 5, 9, 9, 7, 7, 9, 1, 1, 13,        // 0x70
    4, 41, 41, 9, 1, 10, 5, 5, 13, 41, 41, 7, 17, 1, 1, 7,   // 0x80
    3, 5, 2, 3, 12, 0, 0, 0, 9, 9, 0, 0, 17, 0, 0, 0,        // 0x90
};

}  // namespace

uint8_t ObdPidDataLength(int pid)
{
    return pid >= 0 && pid < kObdPidCount ? kLengths[pid] : 0;
}

}  // namespace velko_rp1210
