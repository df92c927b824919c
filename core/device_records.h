// The byte records that move between the clients, a device's two threads,
// the protocol engines and the adapter links: the device frame (FrameHdr /
// BufferMsg), the 12-byte transmit token MsgInfo, the record of a client's
// transmit ring (ClientTxRecord), the record of a device's receive ring
// (DeviceRxRecord) and the 24-byte hardware status block.
//
// The records are copied byte for byte through rings and message queues, so
// their layouts are exact. Multi-byte fields are big-endian where noted and
// in host order otherwise.
//
// Lengths inside a record come from the adapter or from a caller and are
// never trusted: every reader below checks a length against the bytes its
// buffer holds and against what the destination can take (a device frame is
// never more than kMaxFrameSize bytes), and every writer refuses a record
// that would break those limits. A refused record is dropped whole, never
// cut or copied in part.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rp1210/protocol_numbers.h"

namespace velko_rp1210 {

// ---------------------------------------------------------------------------
// Device frame

// Offsets of the header fields.
constexpr size_t kFrameTypeOffset = 0;
constexpr size_t kFrameProtocolOffset = 1;
constexpr size_t kFrameLengthOffset = 2;      // 2 bytes, big-endian (type 20: little-endian)
constexpr size_t kFrameDeviceIdOffset = 4;
constexpr size_t kFrameClientIdOffset = 5;
constexpr size_t kFrameHandleOffset = 6;
constexpr size_t kFramePayloadOffset = 7;
constexpr size_t kFrameTimestampOffset = 7;   // received frames: 4 bytes, big-endian
constexpr size_t kFrameDataOffset = 11;       // received frames: the protocol data

// The type byte, the protocol byte and the two length bytes.
constexpr size_t kFramePrefixSize = 4;
// The prefix and the device ID, client ID and handle.
constexpr size_t kFrameHeaderSize = 7;
// The largest whole frame; the receive dispatcher and the transmit scheduler
// each hold one frame in a buffer of this size.
constexpr size_t kMaxFrameSize = 16384;
// The largest value of the length field (bytes from offset 4).
constexpr size_t kMaxFrameLength = kMaxFrameSize - kFramePrefixSize;

// Bit 15 of the length field is a flag carried over from the adapter message;
// every reader masks it off and whoever rewrites the length keeps it.
constexpr uint16_t kFrameLengthFlag = 0x8000;
constexpr uint16_t kFrameLengthMask = 0x7FFF;

enum FrameType : uint8_t {
    kFrameData = 1,              // data: a received message, or a client's message to transmit
    kFrameCompletion = 2,        // completes a transmit like type 1, not stored by the client
    kFrameLinkNotification = 4,  // 04 FF 00 00: the adapter link is alive
    kFrameHardwareStatus = 6,    // 06 FF 00 18 and an Rp1210SystemStatus
    kFrameTxPause = 7,           // byte 7: 0xFF pauses, 0x00 resumes the protocol of byte 1
    kFrameForAllClients = 9,     // for every client of the device, whatever its protocol
    kFrameAdapterReply = 20,     // reply bytes from offset 4, their count little-endian in bytes 2, 3
};

constexpr uint8_t kNoDeviceId = 0xFF;
constexpr uint8_t kNoClientId = 0xFF;
// In a received frame: every pending transmit of every client of the slot.
constexpr uint8_t kAllPendingHandle = 0xFE;

// Transmit-pause frame byte 7.
constexpr uint8_t kTxPauseOn = 0xFF;
constexpr uint8_t kTxPauseOff = 0x00;

// The length of a hardware status frame and of a link notification.
constexpr size_t kHardwareStatusFrameSize = 28;
constexpr size_t kLinkNotificationSize = 4;

// One byte layout under two names: FrameHdr where a frame goes through
// transmit processing or to a link, BufferMsg where a frame is received,
// handed to an engine or put into a client's receive queue. sizeof is the
// largest frame, so an object of the type is a whole frame buffer; a pointer
// to the type may also point at a shorter frame, of which only the bytes its
// length field covers may be touched.
struct FrameHdr {
    uint8_t type;
    uint8_t protocol;   // RP1210_PROTOCOL; in a type-20 frame the adapter's protocol byte
    uint8_t length[2];  // see FrameLength / ReplyCount
    uint8_t deviceId;
    uint8_t clientId;
    uint8_t handle;
    uint8_t payload[kMaxFrameSize - kFrameHeaderSize];
};
using BufferMsg = FrameHdr;

static_assert(sizeof(FrameHdr) == kMaxFrameSize, "a FrameHdr is one whole frame buffer");
static_assert(offsetof(FrameHdr, payload) == kFramePayloadOffset, "payload at offset 7");

// The length field, flag masked off (bytes from offset 4; not for type 20).
inline uint16_t FrameLength(const FrameHdr* frame)
{
    return static_cast<uint16_t>(((frame->length[0] << 8) | frame->length[1]) & kFrameLengthMask);
}

inline bool FrameLengthFlag(const FrameHdr* frame)
{
    return (frame->length[0] & 0x80) != 0;
}

// Rewrites the length field, keeping the flag. False (and nothing written)
// for a length above kMaxFrameLength.
bool SetFrameLength(FrameHdr* frame, size_t length);

// Writes the first seven bytes of a frame: type, protocol, big-endian length
// (no flag), device ID, client ID, handle. False (nothing written) for a
// length above kMaxFrameLength or below 3.
bool WriteFrameHeader(FrameHdr* frame, uint8_t type, uint8_t protocol, size_t length, uint8_t deviceId,
                      uint8_t clientId, uint8_t handle);

// The checked length of the frame at `frame`, of which `available` bytes
// exist: the bytes from offset 4 the frame declares (for type 20 the reply
// count, little-endian, flag masked off), or -1 when the frame is shorter
// than its 4-byte prefix, declares more bytes than exist, or is longer than
// kMaxFrameSize.
int32_t CheckedFrameLength(const void* frame, size_t available);

// The reply count of a type-20 frame of `available` bytes: bytes 2 and 3
// little-endian with bit 15 masked off, or -1 when that count exceeds the
// bytes the frame holds from offset 4 (or the frame is not a type-20 frame
// of at least 4 bytes).
int32_t ReplyCount(const void* frame, size_t available);

// The timestamp of a received frame (offsets 7 to 10, big-endian). The
// caller has checked the frame holds the bytes.
inline uint32_t FrameTimestamp(const BufferMsg* frame)
{
    const uint8_t* p = frame->payload;
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// ---------------------------------------------------------------------------
// Transmit token

enum MsgInfoKind : int32_t {
    kTokenMessage = 0,
    kTokenDeviceCommand = 1,
    kTokenTransportFrame = 2,  // a J1939 engine's transport frame
    kTokenFlushEnd = 3,
};

// The status a token is made with.
constexpr int16_t kTokenInitialStatus = 159;

// One per transmit request in a protocol slot's token queue; also the payload
// of the transmit-started and transmit-result records. Host order.
struct MsgInfo {
    int32_t nKind;       // MsgInfoKind
    uint8_t clientId;
    uint8_t protocol;    // RP1210_PROTOCOL; 3 in a kind-2 token
    uint8_t deviceId;    // 0 in a kind-3 token
    uint8_t handle;      // 0 in a kind-3 token
    int16_t nStatus;     // 159 when made; a transmit result in a kind-130 record
    uint16_t nSpare;
};
static_assert(sizeof(MsgInfo) == 12, "MsgInfo is 12 bytes");
static_assert(offsetof(MsgInfo, clientId) == 4 && offsetof(MsgInfo, handle) == 7 &&
                  offsetof(MsgInfo, nStatus) == 8 && offsetof(MsgInfo, nSpare) == 10,
              "MsgInfo layout");

// A token of kind 0, 1 or 3 with status 159 (device ID and handle 0 in a
// kind-3 token, whatever is passed).
MsgInfo MakeToken(MsgInfoKind kind, uint8_t clientId, uint8_t protocol, uint8_t deviceId, uint8_t handle);

// The kind-2 token of a 19-byte transport frame: client ID from byte 5,
// protocol 3, device ID from byte 4, handle from byte 6, status 0.
MsgInfo MakeTransportToken(const FrameHdr* frame);

// ---------------------------------------------------------------------------
// Client transmit record: 2-byte length n (host order), then n bytes: for a
// message the 7-byte frame header {1, protocol, big-endian message length
// + 3, device ID, client ID, handle} and the message (n = length + 7); for a
// device command the raw bytes (n = their count).

constexpr size_t kClientTxPrefixSize = 2;
// The largest record body: one whole frame, what the transmit scheduler's
// buffer can take.
constexpr size_t kMaxClientTxBody = kMaxFrameSize;
// The largest message a record can carry.
constexpr size_t kMaxClientTxMessage = kMaxClientTxBody - kFrameHeaderSize;
// The room a record header needs (prefix and frame header).
constexpr size_t kMaxClientTxHeader = kClientTxPrefixSize + kFrameHeaderSize;

// Writes the part of a record that goes before the caller's bytes into
// `out` (room for kMaxClientTxHeader): the prefix, and for a message the
// frame header. Returns how many bytes it wrote (2 or 9); the whole record
// is that plus `length`. -1, nothing written, for a negative length, a
// message longer than kMaxClientTxMessage, a command longer than
// kMaxClientTxBody, or a kind other than 1 and 2.
int32_t WriteClientTxHeader(uint8_t* out, RP1210_COMMAND kind, uint8_t protocol, uint8_t deviceId,
                            uint8_t clientId, uint8_t handle, int32_t length);

// The bytes a record of this kind and length takes in a ring (prefix
// included), or -1 when WriteClientTxHeader would refuse it.
int32_t ClientTxRecordSize(RP1210_COMMAND kind, int32_t length);

// Reads a record's 2-byte prefix: its body length n, or -1 when n is more
// than the `available` bytes that follow the prefix or more than
// `bufferSize`, the room of the reader's buffer.
int32_t ReadClientTxLength(const uint8_t* prefix, size_t available, size_t bufferSize);

// True when the body of a message record (`body`, n bytes) is a well-formed
// frame: type 1, at least 7 bytes, and a length field (flag masked) equal to
// n - 4.
bool IsClientTxMessageBody(const uint8_t* body, size_t n);

// ---------------------------------------------------------------------------
// Device receive record: kind byte, 2-byte length n (host order), n bytes.

enum DeviceRxKind : uint8_t {
    kRxDeviceFrame = 1,
    kRxTxStarted = 129,  // a MsgInfo
    kRxTxResult = 130,   // a MsgInfo
    kRxStop = 255,       // nothing
};

constexpr size_t kDeviceRxPrefixSize = 3;
constexpr size_t kDeviceRxRingSize = 32768;

// Writes the 3-byte prefix of a record into `out`. False (nothing written)
// for a record the reader would have to drop: a kind-1 payload that is not a
// whole frame of at most kMaxFrameSize bytes (CheckedFrameLength of the
// payload fails or the frame's declared size exceeds n), a kind-129 or -130
// payload that is not 12 bytes, a kind-255 record with a payload, or any
// other kind.
bool WriteDeviceRxPrefix(uint8_t* out, uint8_t kind, const void* payload, size_t n);

// True when a record of payload length n fits whole into `freeBytes`.
constexpr bool DeviceRxRecordFits(size_t n, int32_t freeBytes)
{
    return freeBytes >= 0 && static_cast<size_t>(freeBytes) >= n + kDeviceRxPrefixSize;
}

// Reads the 2-byte length of a record whose kind byte was taken already: n,
// or -1 when n exceeds the `available` bytes behind the length or the
// reader's `bufferSize`.
int32_t ReadDeviceRxLength(const uint8_t* lengthBytes, size_t available, size_t bufferSize);

// ---------------------------------------------------------------------------
// Hardware status

struct Rp1210SystemStatus {
    uint8_t bytes[24];
};
static_assert(sizeof(Rp1210SystemStatus) == 24, "Rp1210SystemStatus is 24 bytes");

constexpr size_t kStatusFlagsByte = 0;
constexpr size_t kStatusClientCountByte = 1;
constexpr uint8_t kStatusOnline = 0x01;   // byte 0: the adapter is online
constexpr uint8_t kStatusStored = 0x20;   // byte 0: set by the device whenever it stores a report

// The protocol groups of the status block: group k (1 to 10) has its state
// byte at 2k and its client count at 2k + 1.
enum StatusGroup : int {
    kStatusGroupNone = 0,
    kStatusGroupJ1939 = 1,
    kStatusGroupJ1708 = 2,
    kStatusGroupCan = 3,
    kStatusGroupJ1850 = 4,
    kStatusGroupObdSerial = 5,  // OBDII and the serial links
    kStatusGroupAldl = 6,
    kStatusGroupOther = 7,
    kStatusGroupIso15765 = 8,
    kStatusGroupIso9141 = 9,
    kStatusGroupKwp2000 = 10,
};

// The group whose client count a client of this protocol raises;
// kStatusGroupNone when it counts nowhere. `kwp2000Mode` is the client's
// KWP2000 mode flag.
StatusGroup StatusCountGroup(int32_t protocol, bool kwp2000Mode);

// The group whose state byte a client of this protocol gets in its mask (the
// same as the count group but for ANALOG_IN_1, counted with the serial links
// and masked with the other group).
StatusGroup StatusMaskGroup(int32_t protocol, bool kwp2000Mode);

constexpr size_t StatusStateByte(StatusGroup group) { return 2 * static_cast<size_t>(group); }
constexpr size_t StatusCountByte(StatusGroup group) { return 2 * static_cast<size_t>(group) + 1; }

}  // namespace velko_rp1210
