// The TCP packets of the WiFi link on port 1717: 02 02, the byte count N
// that follows (16-bit big-endian), the count of messages, the messages.
// From the driver every message is preceded by its whole size (16-bit
// big-endian); from the adapter the messages follow each other without a
// prefix. The command channel on the same connection uses 05 05 instead.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velko_wifi {

constexpr uint16_t kAdapterPort = 1717;

constexpr uint8_t kDataMarker = 0x02;
constexpr uint8_t kCommandMarker = 0x05;

// 02 02, N, count.
constexpr size_t kPacketHeaderSize = 5;
// The size prefix of each message the driver sends.
constexpr size_t kMessageSizePrefix = 2;

// Command channel: 05 05 00 01 c.
constexpr uint8_t kCommandReset = 1;
constexpr uint8_t kCommandIdentify = 2;
constexpr uint8_t kCommandRefusal = 0x95;
constexpr size_t kCommandSize = 5;
inline void BuildCommand(uint8_t command, uint8_t (&out)[kCommandSize])
{
    out[0] = kCommandMarker;
    out[1] = kCommandMarker;
    out[2] = 0x00;
    out[3] = 0x01;
    out[4] = command;
}

// A packet of one message of messageSize bytes: 02 02, N = messageSize + 3,
// count 1, the size, the message. out needs messageSize + 7 bytes; returns
// the packet's size.
inline size_t BuildSingleMessagePacket(const uint8_t* message, size_t messageSize, uint8_t* out)
{
    const size_t n = messageSize + kMessageSizePrefix + 1;
    out[0] = kDataMarker;
    out[1] = kDataMarker;
    out[2] = static_cast<uint8_t>(n >> 8);
    out[3] = static_cast<uint8_t>(n);
    out[4] = 1;
    out[5] = static_cast<uint8_t>(messageSize >> 8);
    out[6] = static_cast<uint8_t>(messageSize);
    for (size_t i = 0; i < messageSize; ++i) {
        out[7 + i] = message[i];
    }
    return messageSize + kPacketHeaderSize + kMessageSizePrefix;
}

}  // namespace velko_wifi
