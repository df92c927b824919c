/*
 * Rewrites a client's message in place into the bytes the link is to send. Each conversion leaves
 * a frame outside its size range untouched; otherwise it sets the length field to the new size
 * less the prefix and returns the new size, which the caller must use from then on.
 */
#include "core/tx_conversion.h"

#include <cstring>

#include "core/device_records.h"

namespace velko_rp1210 {

namespace {

constexpr size_t kMessage = kFramePayloadOffset;

void SetLength(uint8_t* frame, size_t length)
{
    SetFrameLength(reinterpret_cast<FrameHdr*>(frame), length);
}

}  // namespace

size_t ConvertJ1939ToCan(uint8_t* frame, size_t size)
{
    if (size < kMessage + 6 || size > kMessage + 14) {
        return size;
    }
    // The fields are read first because the identifier is written over them. Message bytes 04 F0
    // 00 03 00 FF give the identifier 8C F0 04 00.
    const uint8_t pgn0 = frame[kMessage];
    const uint8_t pf = frame[kMessage + 1];
    const uint8_t pgn2 = frame[kMessage + 2];
    const uint8_t how = frame[kMessage + 3];
    const uint8_t source = frame[kMessage + 4];
    const uint8_t destination = frame[kMessage + 5];
    const size_t dataLength = size - (kMessage + 6);

    uint8_t* id = frame + kMessage;
    id[0] = static_cast<uint8_t>(0x80 | ((how & 0x07) << 2) | (pgn2 & 0x03));
    id[1] = pf;
    id[2] = pf < 240 ? destination : pgn0;
    id[3] = source;
    memmove(frame + kMessage + 4, frame + kMessage + 6, dataLength);
    const size_t newSize = size - 2;
    SetLength(frame, newSize - kFramePrefixSize);
    return newSize;
}

size_t AppendJ1708Checksum(uint8_t* frame, size_t size)
{
    if (size <= kMessage) {
        return size;
    }
    // Message bytes 80 01 after the priority sum to 81, so 7F is appended and the total is 0
    // modulo 256.
    unsigned sum = 0;
    for (size_t i = kMessage + 1; i < size; ++i) {
        sum += frame[i];
    }
    frame[size] = static_cast<uint8_t>(0u - sum);
    SetLength(frame, size + 1 - kFramePrefixSize);
    return size + 1;
}

size_t DropCanTypeByte(uint8_t* frame, size_t size)
{
    if (size <= kMessage) {
        return size;
    }
    const uint8_t type = frame[kMessage];
    memmove(frame + kMessage, frame + kMessage + 1, size - kMessage - 1);
    const size_t newSize = size - 1;
    // A message of just the type byte leaves no identifier byte to mark.
    if (newSize > kMessage) {
        uint8_t& first = frame[kMessage];
        first = type == 1 ? static_cast<uint8_t>((first & 0x1F) | 0x80) : static_cast<uint8_t>(first & 0x07);
    }
    SetLength(frame, newSize - kFramePrefixSize);
    return newSize;
}

size_t AppendKwp2000Checksum(uint8_t* frame, size_t size)
{
    if (size < kMessage + 3) {
        return size;
    }
    unsigned sum = 0;
    for (size_t i = kMessage + 3; i < size; ++i) {
        sum += frame[i];
    }
    frame[size] = static_cast<uint8_t>(sum);
    // The carry reaches the high byte: 00 FF becomes 01 00, and FF FF wraps to 00 00.
    unsigned value = (static_cast<unsigned>(frame[kMessage + 1]) << 8 | frame[kMessage + 2]) + 1;
    frame[kMessage + 1] = static_cast<uint8_t>(value >> 8);
    frame[kMessage + 2] = static_cast<uint8_t>(value);
    SetLength(frame, size + 1 - kFramePrefixSize);
    return size + 1;
}

}  // namespace velko_rp1210
