// The conversions the transmit scheduler applies to a client's message frame
// before the link sees it (CDeviceTxQ::TxProcessProtocol). Each works in
// place on a type-1 frame of `size` bytes (4 + its length field) in a buffer
// with room for at least one more byte, and returns the frame's new size.
//
// Message bytes start at frame offset 7.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velko_rp1210 {

// A J1939 message of 6 to 14 bytes (PGN 3 bytes least significant first,
// how/priority, source, destination, at most 8 data bytes) becomes one CAN
// frame of the channel's CAN protocol with a 29-bit identifier, most
// significant byte first: 0x80 | priority << 2 | PGN bits 16-17; PF; the
// destination when PF is below 240, else the PGN's first byte; the source.
// Data follows the identifier; the length field shrinks by 2.
size_t ConvertJ1939ToCan(uint8_t* frame, size_t size);

// J1708: appends the two's complement of the sum of message bytes 1 to the
// last (all but the priority byte); the length field grows by 1.
size_t AppendJ1708Checksum(uint8_t* frame, size_t size);

// CAN: drops the message-type byte (message byte 0); the identifier's first
// byte becomes (byte & 0x1F) | 0x80 for type 1 (29-bit), else byte & 0x07.
// The length field shrinks by 1.
size_t DropCanTypeByte(uint8_t* frame, size_t size);

// ISO 9141 / KWP2000 in KWP2000 mode: appends the sum modulo 256 of message
// bytes 3 to the last, and the 16-bit big-endian value in message bytes 1
// and 2 grows by 1; the length field grows by 1. A message of fewer than 3
// bytes is left unchanged.
size_t AppendKwp2000Checksum(uint8_t* frame, size_t size);

}  // namespace velko_rp1210
