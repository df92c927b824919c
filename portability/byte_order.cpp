/*
 * Converts between numbers and byte sequences of a stated order. The integer readers and
 * PutBigEndian use shifts, so their results do not depend on the host. MYNTOHL swaps on every
 * host, and MYHTONL and the DWORD Reorder rest on it.
 */
#include "portability/byte_order.h"

#include <cstring>

void GetBigEndian(WORD& out, const BYTE* bytes)
{
    out = static_cast<WORD>((bytes[0] << 8) | bytes[1]);
}

void GetBigEndian(DWORD& out, const BYTE* bytes)
{
    // The casts come before the shifts because a BYTE promotes to signed int, where a byte of 0x80
    // or more shifted by 24 would reach the sign bit.
    out = (static_cast<DWORD>(bytes[0]) << 24) | (static_cast<DWORD>(bytes[1]) << 16) |
          (static_cast<DWORD>(bytes[2]) << 8) | bytes[3];
}

void GetLittleEndian(WORD& out, const BYTE* bytes)
{
    out = static_cast<WORD>(bytes[0] | (bytes[1] << 8));
}

void GetLittleEndian(DWORD& out, const BYTE* bytes)
{
    out = bytes[0] | (static_cast<DWORD>(bytes[1]) << 8) | (static_cast<DWORD>(bytes[2]) << 16) |
          (static_cast<DWORD>(bytes[3]) << 24);
}

void GetLittleEndian(double& out, const BYTE* bytes)
{
    static_assert(sizeof(double) == 8, "IEEE double expected");
    // Copying bytes lets the source have any alignment.
    memcpy(&out, bytes, sizeof(out));
}

void PutBigEndian(BYTE* buffer, DWORD value)
{
    buffer[0] = static_cast<BYTE>(value);
    buffer[1] = static_cast<BYTE>(value >> 8);
    buffer[2] = static_cast<BYTE>(value >> 16);
    buffer[3] = static_cast<BYTE>(value >> 24);
}

DWORD MYNTOHL(DWORD v)
{
    // For example, 0x11223344 becomes 0x44332211; a second call restores it.
    return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

DWORD MYHTONL(DWORD v)
{
    return MYNTOHL(v);
}

void Reorder(DWORD& value)
{
    value = MYNTOHL(value);
}

void Reorder(WORD& value)
{
    value = static_cast<WORD>((value >> 8) | (value << 8));
}
