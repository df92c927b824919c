// The adapter's side of the wire: byte order helpers, adapter messages, the
// TCP packets the adapter sends, command-channel answers, and the CAN
// identifier word of vehicle messages. Written from the adapter's point of
// view and shared with nothing in the driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "can_frame.h"

namespace velko_sim {

using Bytes = std::vector<uint8_t>;

namespace wire {

// Message types.
constexpr uint8_t kVehicle = 1;
constexpr uint8_t kConnection = 2;
constexpr uint8_t kHardwareStatus = 6;
constexpr uint8_t kPause = 7;
constexpr uint8_t kHeartbeat = 10;
constexpr uint8_t kRawCommand = 20;

// Connection-management sub-commands (first data byte of a type-2 message).
constexpr uint8_t kConnect = 2;
constexpr uint8_t kLinkSwitch = 3;
constexpr uint8_t kDisconnect = 4;

// Packet markers.
constexpr uint8_t kDataMarker = 0x02;
constexpr uint8_t kCommandMarker = 0x05;

// Command-channel commands and answers.
constexpr uint8_t kCommandReset = 1;
constexpr uint8_t kCommandIdentify = 2;
constexpr uint8_t kRefusal = 0x95;
constexpr size_t kIdentityPiece = 64;

// Data length of the adapter's hardware-status message.
constexpr size_t kStatusLength = 30;

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline uint32_t Be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
void AppendLe16(Bytes& out, uint16_t v);
void AppendBe16(Bytes& out, uint16_t v);
void AppendLe32(Bytes& out, uint32_t v);
void AppendBe32(Bytes& out, uint32_t v);

// An adapter message: type, adapter protocol, data length little-endian
// (bit 15 the flag), data.
Bytes Message(uint8_t type, uint8_t adapterProtocol, const Bytes& data, bool flag = false);

// A packet from the adapter: 02 02, N big-endian, count, the messages back to
// back without size prefixes.
Bytes AdapterPacket(const std::vector<Bytes>& messages);
// A packet built in place: StartPacket puts the header, the messages are
// appended behind it, FinishPacket writes the body length and the count.
void StartPacket(Bytes& out);
void FinishPacket(Bytes& out, uint8_t count);

// A command-channel answer: 05 05, n big-endian, the n bytes.
Bytes CommandAnswer(const Bytes& body);

// The identifier word of a CAN frame in an adapter message: bit 31 and the
// 29-bit identifier, or the 11-bit identifier in bits 16 to 31.
uint32_t CanIdWord(const CanFrame& frame);

// A vehicle message carrying a CAN frame to the driver: device ID, client ID,
// handle, timestamp (little-endian), identifier word, data.
Bytes CanFrameMessage(uint8_t adapterProtocol, uint8_t deviceId, uint8_t clientId, uint8_t handle,
                      uint32_t timestamp, const CanFrame& frame);
// The same message appended to out.
void AppendCanFrameMessage(Bytes& out, uint8_t adapterProtocol, uint8_t deviceId, uint8_t clientId, uint8_t handle,
                           uint32_t timestamp, const CanFrame& frame);

// The adapter's report that a J1939 transfer it carried out has completed:
// identifier word 0x40000000, data source and destination.
Bytes J1939CompletionMessage(uint8_t adapterProtocol, uint32_t timestamp, uint8_t source, uint8_t destination);

// An ISO 15765 message to the driver: FF FF FF, timestamp, indication byte
// (0 data, 1 a transfer the adapter carried out is complete, 2 a segmented
// message is being received), message type, identifier little-endian,
// extended address, data.
Bytes Iso15765Message(uint8_t adapterProtocol, uint32_t timestamp, uint8_t indication, const CanFrame& idFrame,
                      uint8_t extendedAddress, const Bytes& data);

// A J1939 message in the layout clients read (PGN 3 bytes little-endian,
// how/priority, source, destination, data), handed to the driver as a
// vehicle message on a CAN adapter protocol.
Bytes J1939LayoutMessage(uint8_t adapterProtocol, uint8_t deviceId, uint8_t clientId, uint8_t handle,
                         uint32_t timestamp, const J1939Message& message, uint8_t how);

}  // namespace wire
}  // namespace velko_sim
