// CRC-16 with the polynomial 0x1021 (CCITT), bits most significant first,
// no reflection and no final exclusive-or.
#pragma once

#include "portability/win32_types.h"

// Continues crc over length bytes of data; returns the 16-bit result.
WORD Crc16(const BYTE* data, DWORD length, WORD crc);
