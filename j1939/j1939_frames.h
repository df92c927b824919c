// The byte forms the J1939 engine reads and writes: the 29-bit CAN frames
// of the channel's CAN protocol as the receive dispatcher hands them over,
// the 19-byte frames the engine sends, and the RP1210 J1939 message it
// delivers to the clients as a device frame.
//
// A received CAN frame (after the dispatcher inserted the message-type
// byte): bytes 4 to 6 device ID, client ID and handle (all 0xFF for a frame
// of another node), 7 to 10 the timestamp, 11 the type byte, 12 the top
// identifier byte (priority in bits 2 to 4, data page in bit 0, extended
// data page in bit 1), 13 PDU format, 14 PDU specific, 15 source address,
// then at most 8 data bytes.
//
// A J1939 message as a device frame: type 1, the J1939 protocol, the
// big-endian length (13 plus the data length), device ID, client ID,
// handle, the timestamp, PGN (3 bytes, least significant first),
// how/priority, source, destination, data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velko_rp1210 {

namespace j1939 {

// PDU formats the engine handles.
constexpr uint8_t kPfRequest = 0xEA;
constexpr uint8_t kPfTransportData = 0xEB;
constexpr uint8_t kPfTransportControl = 0xEC;
constexpr uint8_t kPfAddressClaim = 0xEE;
// The PGN of the address claim, as a request names it.
constexpr uint32_t kPgnAddressClaim = 0x00EE00;

constexpr uint8_t kGlobalAddress = 255;
constexpr uint8_t kNullAddress = 254;
// Addresses a node may claim and transfers may use: 0 to 253.
constexpr uint8_t kMaxUnicastAddress = 253;

// Offsets in a received CAN frame.
constexpr size_t kRxIdTop = 12;
constexpr size_t kRxPf = 13;
constexpr size_t kRxPs = 14;
constexpr size_t kRxSource = 15;
constexpr size_t kRxData = 16;

// Offsets in a J1939 message frame.
constexpr size_t kMsgPgn = 11;
constexpr size_t kMsgHow = 14;
constexpr size_t kMsgSource = 15;
constexpr size_t kMsgDestination = 16;
constexpr size_t kMsgData = 17;
// The how/priority bit of a message reassembled from (or sent by) BAM.
constexpr uint8_t kHowBam = 0x80;
// The how/priority value of the adapter's transmit confirmation.
constexpr uint8_t kHowConfirmation = 0x40;

// The engine's frames: 19 bytes, 8 data bytes from offset 11.
constexpr size_t kEngineFrameSize = 19;
constexpr size_t kEngineFrameData = 11;

// A received CAN frame of `size` bytes (4 + its length field).
struct RxCanFrame {
    const uint8_t* bytes;
    size_t size;

    size_t DataLength() const { return size > kRxData ? size - kRxData : 0; }
    const uint8_t* Data() const { return bytes + kRxData; }
    uint8_t Pf() const { return bytes[kRxPf]; }
    uint8_t Ps() const { return bytes[kRxPs]; }
    uint8_t Source() const { return bytes[kRxSource]; }
    uint8_t Priority() const { return static_cast<uint8_t>((bytes[kRxIdTop] >> 2) & 0x07); }
    uint8_t DataPage() const { return static_cast<uint8_t>(bytes[kRxIdTop] & 0x03); }
    uint8_t DeviceId() const { return bytes[4]; }
    uint8_t ClientId() const { return bytes[5]; }
    uint8_t Handle() const { return bytes[6]; }
    // A frame of another node: device ID, client ID and handle all 0xFF.
    bool FromOtherNode() const { return bytes[4] == 0xFF && bytes[5] == 0xFF && bytes[6] == 0xFF; }
    // The adapter's transmit confirmation: identifier 40 00 00 00.
    bool IsConfirmation() const { return bytes[kRxIdTop] == 0x40; }
};

// The frame at `frame` as a received CAN frame, when it is long enough to
// hold an identifier (16 bytes); false otherwise.
bool ReadRxCanFrame(const uint8_t* frame, RxCanFrame* out);

// Writes a 19-byte engine frame: type 1, the CAN protocol, length 15, the
// IDs, identifier 0x80 | priority << 2, PDU format, PDU specific, source,
// then the 8 data bytes.
void WriteEngineFrame(uint8_t* out, uint8_t canProtocol, uint8_t deviceId, uint8_t clientId, uint8_t handle,
                      uint8_t priority, uint8_t pf, uint8_t ps, uint8_t source, const uint8_t data[8]);

// The J1939 message of a received CAN frame, written into out (room bytes):
// its size, or 0 when the frame is a malformed transmit confirmation (fewer
// than 3 data bytes, or 0x40 in the top identifier byte with another
// identifier byte nonzero) or does not fit.
size_t ConvertCanToJ1939(const RxCanFrame& frame, uint8_t j1939Protocol, uint8_t* out, size_t room);

// Compares a received NAME with ours, byte by byte from the most significant
// (byte 7) down: 1 when the received one is greater, -1 when smaller, 0
// when equal. NAMEs are 8 bytes, least significant first.
int CompareNames(const uint8_t* received, const uint8_t* ours);

// A PGN of 3 bytes, least significant first, with byte 2 masked to its
// data-page bits.
uint32_t ReadPgn(const uint8_t* bytes);
void WritePgn(uint8_t* out, uint32_t pgn);

}  // namespace j1939

}  // namespace velko_rp1210
