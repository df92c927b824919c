// Byte-order helpers for fields of adapter messages and files.
#pragma once

#include "portability/win32_types.h"

// bytes[0] * 256 + bytes[1], and the 4-byte form most significant first.
void GetBigEndian(WORD& out, const BYTE* bytes);
void GetBigEndian(DWORD& out, const BYTE* bytes);

// The bytes read least significant first.
void GetLittleEndian(WORD& out, const BYTE* bytes);
void GetLittleEndian(DWORD& out, const BYTE* bytes);
// The 8 bytes taken as stored (a little-endian IEEE double).
void GetLittleEndian(double& out, const BYTE* bytes);

// Stores value least significant byte first (bits 0 to 7 at buffer[0],
// bits 24 to 31 at buffer[3]) - the order GetLittleEndian reads, despite
// the name. Callers rely on this order.
void PutBigEndian(BYTE* buffer, DWORD value);

// Reverse the byte order of the variable in place.
void Reorder(DWORD& value);
void Reorder(WORD& value);

// v with its 4 bytes reversed.
DWORD MYNTOHL(DWORD v);
DWORD MYHTONL(DWORD v);
