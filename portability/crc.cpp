/*
 * Computes a bitwise CRC-16 that can run over data in pieces, by passing each result as the next
 * crc.
 */
#include "portability/crc.h"

WORD Crc16(const BYTE* data, DWORD length, WORD crc)
{
    if (data == nullptr) {
        return crc;
    }
    unsigned value = crc;
    for (DWORD i = 0; i < length; ++i) {
        unsigned work = static_cast<unsigned>(data[i]) << 8;
        for (int bit = 0; bit < 8; ++bit) {
            // With crc 0 and the byte 0x01, only the eighth pass meets a set bit, giving 0x1021.
            if (((value ^ work) & 0x8000u) != 0) {
                value = ((value << 1) ^ 0x1021u) & 0xFFFFu;
            } else {
                value = (value << 1) & 0xFFFFu;
            }
            work = (work << 1) & 0xFFFFu;
        }
    }
    return static_cast<WORD>(value);
}
