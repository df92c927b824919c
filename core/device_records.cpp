/*
 * Builds and checks the byte records that carry frames, transmit tokens and status between
 * clients, device threads and adapter links. Writers validate sizes before storing anything, so a
 * refusal leaves the output untouched; readers return -1 or false instead of a length that would
 * run past a buffer. On the client transmit path, WriteClientTxHeader takes its limits from
 * ClientTxRecordSize, and the resulting body satisfies ReadClientTxLength and then
 * IsClientTxMessageBody. On the receive path, WriteDeviceRxPrefix relies on CheckedFrameLength.
 * The functions hold no state and take no lock, so callers must keep the buffers stable.
 */
#include "core/device_records.h"

#include <cstring>

namespace velko_rp1210 {

// With the flag set, length 300 (0x012C) is stored as 0x81, 0x2C. The largest accepted length,
// 16380 (0x3FFC), never reaches bit 15, so the flag and the length cannot collide.
bool SetFrameLength(FrameHdr* frame, size_t length)
{
    if (length > kMaxFrameLength) {
        return false;
    }
    const uint8_t flag = frame->length[0] & 0x80;
    frame->length[0] = static_cast<uint8_t>(flag | ((length >> 8) & 0x7F));
    frame->length[1] = static_cast<uint8_t>(length & 0xFF);
    return true;
}

bool WriteFrameHeader(FrameHdr* frame, uint8_t type, uint8_t protocol, size_t length, uint8_t deviceId,
                      uint8_t clientId, uint8_t handle)
{
    // The minimum is 7 - 4 = 3 because the length field also counts the device ID, client ID and
    // handle.
    if (length < kFrameHeaderSize - kFramePrefixSize || length > kMaxFrameLength) {
        return false;
    }
    frame->type = type;
    frame->protocol = protocol;
    frame->length[0] = static_cast<uint8_t>(length >> 8);
    frame->length[1] = static_cast<uint8_t>(length & 0xFF);
    frame->deviceId = deviceId;
    frame->clientId = clientId;
    frame->handle = handle;
    return true;
}

int32_t CheckedFrameLength(const void* frame, size_t available)
{
    if (frame == nullptr || available < kFramePrefixSize) {
        return -1;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(frame);
    size_t length;
    // The type byte decides the byte order: 2C 01 means 300 in an adapter reply but 0x2C01 = 11265
    // in other frames.
    if (bytes[kFrameTypeOffset] == kFrameAdapterReply) {
        length = static_cast<size_t>((bytes[2] | (bytes[3] << 8)) & kFrameLengthMask);
    } else {
        length = static_cast<size_t>(((bytes[2] << 8) | bytes[3]) & kFrameLengthMask);
    }
    // The subtraction cannot wrap because available is at least 4 here. Bytes beyond the declared
    // length are accepted, so available may exceed the frame.
    if (length > available - kFramePrefixSize || length > kMaxFrameLength) {
        return -1;
    }
    return static_cast<int32_t>(length);
}

int32_t ReplyCount(const void* frame, size_t available)
{
    // The type is tested first because CheckedFrameLength would read another type's length as
    // big-endian and return it as if it were a reply count.
    if (frame == nullptr || available < kFramePrefixSize ||
        static_cast<const uint8_t*>(frame)[kFrameTypeOffset] != kFrameAdapterReply) {
        return -1;
    }
    return CheckedFrameLength(frame, available);
}

MsgInfo MakeToken(MsgInfoKind kind, uint8_t clientId, uint8_t protocol, uint8_t deviceId, uint8_t handle)
{
    // Zero initialisation also clears nSpare, so the 12 bytes copied through the queues are all
    // defined.
    MsgInfo token{};
    token.nKind = kind;
    token.clientId = clientId;
    token.protocol = protocol;
    token.deviceId = kind == kTokenFlushEnd ? 0 : deviceId;
    token.handle = kind == kTokenFlushEnd ? 0 : handle;
    token.nStatus = kTokenInitialStatus;
    return token;
}

MsgInfo MakeTransportToken(const FrameHdr* frame)
{
    MsgInfo token{};
    token.nKind = kTokenTransportFrame;
    token.clientId = frame->clientId;
    // Fixed, whatever protocol byte the frame carries.
    token.protocol = RP1210_CAN;
    token.deviceId = frame->deviceId;
    token.handle = frame->handle;
    token.nStatus = 0;
    return token;
}

// An 8-byte message takes 2 + 7 + 8 = 17 bytes, an 8-byte command 2 + 8 = 10. Either kind peaks at
// 16386, so the body length still fits the 16-bit prefix.
int32_t ClientTxRecordSize(RP1210_COMMAND kind, int32_t length)
{
    if (length < 0) {
        return -1;
    }
    const size_t n = static_cast<size_t>(length);
    if (kind == RP1210_COMMAND_MESSAGE) {
        return n <= kMaxClientTxMessage ? static_cast<int32_t>(kClientTxPrefixSize + kFrameHeaderSize + n) : -1;
    }
    if (kind == RP1210_COMMAND_DEVICE) {
        return n <= kMaxClientTxBody ? static_cast<int32_t>(kClientTxPrefixSize + n) : -1;
    }
    return -1;
}

int32_t WriteClientTxHeader(uint8_t* out, RP1210_COMMAND kind, uint8_t protocol, uint8_t deviceId,
                            uint8_t clientId, uint8_t handle, int32_t length)
{
    const int32_t size = ClientTxRecordSize(kind, length);
    if (size < 0 || out == nullptr) {
        return -1;
    }
    const uint16_t n = static_cast<uint16_t>(size - static_cast<int32_t>(kClientTxPrefixSize));
    std::memcpy(out, &n, sizeof n);
    if (kind == RP1210_COMMAND_DEVICE) {
        return static_cast<int32_t>(kClientTxPrefixSize);
    }
    // The 3 covers device ID, client ID and handle. For an 8-byte message the prefix holds 15 and
    // this field 11, which is the n - 4 that IsClientTxMessageBody demands.
    const uint16_t frameLength = static_cast<uint16_t>(length + 3);
    out[2] = kFrameData;
    out[3] = protocol;
    out[4] = static_cast<uint8_t>(frameLength >> 8);
    out[5] = static_cast<uint8_t>(frameLength & 0xFF);
    out[6] = deviceId;
    out[7] = clientId;
    out[8] = handle;
    return static_cast<int32_t>(kMaxClientTxHeader);
}

int32_t ReadClientTxLength(const uint8_t* prefix, size_t available, size_t bufferSize)
{
    uint16_t n;
    // Copied rather than read through a cast pointer, since a record may start at an odd address.
    // The caller must ensure that both prefix bytes are readable.
    std::memcpy(&n, prefix, sizeof n);
    if (n > available || n > bufferSize) {
        return -1;
    }
    return n;
}

bool IsClientTxMessageBody(const uint8_t* body, size_t n)
{
    if (body == nullptr || n < kFrameHeaderSize || n > kMaxFrameSize || body[0] != kFrameData) {
        return false;
    }
    // The n check above makes these bytes readable and keeps n - 4 from wrapping. The match must
    // be exact, unlike in CheckedFrameLength, which tolerates trailing bytes.
    const size_t length = static_cast<size_t>(((body[2] << 8) | body[3]) & kFrameLengthMask);
    return length == n - kFramePrefixSize;
}

// The payload is only inspected, not copied; the caller stores its n bytes after the prefix.
bool WriteDeviceRxPrefix(uint8_t* out, uint8_t kind, const void* payload, size_t n)
{
    bool valid = false;
    switch (kind) {
    case kRxDeviceFrame:
        // CheckedFrameLength also rejects a null payload and one under 4 bytes. The size limit
        // keeps n within the 16-bit length written below.
        valid = n <= kMaxFrameSize && CheckedFrameLength(payload, n) >= 0;
        break;
    case kRxTxStarted:
    case kRxTxResult:
        valid = n == sizeof(MsgInfo) && payload != nullptr;
        break;
    case kRxStop:
        valid = n == 0;
        break;
    default:
        break;
    }
    if (!valid) {
        return false;
    }
    const uint16_t length = static_cast<uint16_t>(n);
    out[0] = kind;
    std::memcpy(out + 1, &length, sizeof length);
    return true;
}

int32_t ReadDeviceRxLength(const uint8_t* lengthBytes, size_t available, size_t bufferSize)
{
    uint16_t n;
    std::memcpy(&n, lengthBytes, sizeof n);
    if (n > available || n > bufferSize) {
        return -1;
    }
    return n;
}

// The mode flag matters only for ISO9141 and KWP2000, which share the "other" group when it is
// false. Counting a client in with one flag value and out with the other would change two
// different counts.
StatusGroup StatusCountGroup(int32_t protocol, bool kwp2000Mode)
{
    switch (protocol) {
    case RP1210_J1939:
    case RP1210_J1939_CH2:
    case RP1210_J1939_CH3:
    case RP1210_J1939_CH4:
        return kStatusGroupJ1939;
    case RP1210_J1708:
        return kStatusGroupJ1708;
    case RP1210_CAN:
    case RP1210_CAN_CH2:
    case RP1210_CAN_CH3:
    case RP1210_CAN_CH4:
        return kStatusGroupCan;
    case RP1210_J1850_VPW:
    case RP1210_J1850_PWM:
        return kStatusGroupJ1850;
    case RP1210_OBDII:
    case RP1210_160BAUD:
    case RP1210_CCD:
    case RP1210_RS232:
    case RP1210_ATEC160BAUD:
    case RP1210_HINOCLUSTER:
    case RP1210_ANALOG_IN_1:
        return kStatusGroupObdSerial;
    case RP1210_ALDL:
    case RP1210_ALDL_8192:
    case RP1210_ALDL_9600:
    case RP1210_HUMMER_ALDL:
    case RP1210_HUMMER_ALDL_ALT:
        return kStatusGroupAldl;
    case RP1210_NULL:
    case RP1210_USBTEST:
    case RP1210_BLUETEST:
    case RP1210_USBWIFISETTINGS:
        return kStatusGroupOther;
    case RP1210_ISO15765:
    case RP1210_ISO15765_CH2:
    case RP1210_ISO15765_CH3:
    case RP1210_ISO15765_CH4:
        return kStatusGroupIso15765;
    case RP1210_ISO9141:
        return kwp2000Mode ? kStatusGroupIso9141 : kStatusGroupOther;
    case RP1210_KWP2000:
        return kwp2000Mode ? kStatusGroupKwp2000 : kStatusGroupOther;
    default:
        // Callers must test for this value before indexing: group 0 would map to bytes 0 and 1,
        // the flags and the total client count.
        return kStatusGroupNone;
    }
}

// An ANALOG_IN_1 client is therefore counted at byte 11 (group 5) but takes its state from byte 14
// (group 7).
StatusGroup StatusMaskGroup(int32_t protocol, bool kwp2000Mode)
{
    return protocol == RP1210_ANALOG_IN_1 ? kStatusGroupOther : StatusCountGroup(protocol, kwp2000Mode);
}

}  // namespace velko_rp1210
