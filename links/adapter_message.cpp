/*
 * Translates device frames into adapter messages for sending, and adapter messages back into
 * frames on receipt, working on raw byte offsets. A send starts with CheckFrameToSend, whose
 * length and flag feed ConvertFrameToMessage; that fills the caller's mailbox and leaves the
 * posting to the caller. On receipt, Dispatch picks the handling by message type, and vehicle and
 * pause messages are rewritten in place before the callback gets them. The connection table
 * supplies the protocol numbers in both directions. The receiver keeps one hardware status record
 * across messages, which adapter reports and changes of the online bit update.
 */
#include "links/adapter_message.h"

#include <algorithm>
#include <cstring>

#include "rp1210/error_strings.h"
#include "portability/platform_log.h"

namespace velko_link {

using namespace velko_rp1210;

namespace {

void Reverse4(uint8_t* p) {
    std::swap(p[0], p[3]);
    std::swap(p[1], p[2]);
}

// 234 and 236 are in this set but have no case in J1939OfCanAdapterProtocol, so their long
// messages take the protocol the connection table gives.
bool IsCanAdapterProtocol(uint8_t ap) {
    return ap == 208 || ap == 234 || ap == 236 || ap == 242 || ap == 245 || ap == 255;
}

// ISO 15765 connections of the four channels; 176 carries channel 4 like
// 235 and 237, and the adapter orders its identifiers the same way.
bool IsIso15765AdapterProtocol(uint8_t ap) {
    return ap == 176 || ap == 235 || ap == 237 || ap == 239 || ap == 240 || ap == 241;
}

// J1939 protocol of a long message on a CAN connection; -1 where the
// connection's own protocol applies.
int32_t J1939OfCanAdapterProtocol(uint8_t ap) {
    switch (ap) {
        case 255: return RP1210_J1939;
        case 245: return RP1210_J1939_CH2;
        case 242: return RP1210_J1939_CH3;
        case 208: return RP1210_J1939_CH4;
        default: return -1;
    }
}

void LogDropped(uint8_t type, size_t length) {
    __android_log_print(ANDROID_LOG_INFO, "debug_tag", "Adapter message type %u of %zu data bytes dropped: too long",
                        static_cast<unsigned>(type), length);
}

// Overwrites the bytes that held the little-endian length, so callers read length and flag out of
// the message first. Length 0x1234 with the flag set becomes 92 34.
void WriteFrameLength(uint8_t* frame, size_t length, bool flag) {
    frame[2] = static_cast<uint8_t>(((length >> 8) & 0x7F) | (flag ? 0x80 : 0));
    frame[3] = static_cast<uint8_t>(length & 0xFF);
}

}  // namespace

// ---- Transmit ----

short CheckFrameToSend(uint8_t* frame, LinkKind kind, bool online, uint16_t* length, bool* flag) {
    // The order of the checks decides which error wins: an oversized frame on an offline link
    // reports the hardware error, not the length.
    if (frame == nullptr) return -ERR_INVALID_MSG;
    *flag = FrameFlag(frame);
    // The flag bit is cleared in the caller's own frame, even when a later check rejects it; from
    // here on only *flag remembers it.
    frame[2] &= 0x7F;
    *length = FrameLength(frame);
    if (!online) return -ERR_HARDWARE_NOT_RESPONDING;
    // Bytes 90 68 give flag true and length 0x1068 = 4200, which is still accepted; 90 69 is
    // rejected.
    if (*length > kMaxMessageData || (kind == LinkKind::kWifi && *length == 0)) return -ERR_MESSAGE_TOO_LONG;
    return 0;
}

TxConversion ConvertFrameToMessage(const uint8_t* frame, uint16_t length, bool flag, const ConnectionTable& table,
                                   bool immediateCompletion, AdapterMessage* mailbox) {
    TxConversion out{0, false, false, 0};
    if (frame == nullptr || mailbox == nullptr) {
        out.result = -ERR_INVALID_MSG;
        return out;
    }
    if (length > kMaxMessageData) {
        out.result = -ERR_MESSAGE_TOO_LONG;
        return out;
    }
    int32_t protocol = frame[1];
    // J1939 traffic travels over the CAN connection of its channel, so the table is asked for the
    // CAN protocol while the later switch still sees the original J1939 number.
    int32_t sentAs = protocol;
    switch (protocol) {
        case RP1210_J1939: sentAs = RP1210_CAN; break;
        case RP1210_J1939_CH2: sentAs = RP1210_CAN_CH2; break;
        case RP1210_J1939_CH3: sentAs = RP1210_CAN_CH3; break;
        case RP1210_J1939_CH4: sentAs = RP1210_CAN_CH4; break;
        default: break;
    }
    uint8_t adapterProtocol = table.DevProto(sentAs, true);
    // 0 means that the table has no active connection for this protocol. The mailbox is still
    // untouched here, as it is for each return before the memcpy.
    if (adapterProtocol == 0) {
        out.result = -ERR_INVALID_PROTOCOL;
        return out;
    }
    // A completion marker for every pending transmit carries nothing for
    // the adapter.
    if (frame[0] == kMsgVehicle && length == 3 && frame[6] == 0xFE) {
        out.result = 3;
        return out;
    }

    // The frame is copied whole, header included, and then patched, so the caller's frame stays as
    // it was. The length check above keeps the copy within the mailbox, whose data array is
    // exactly kMaxMessageData bytes.
    uint8_t* m = reinterpret_cast<uint8_t*>(mailbox);
    size_t total = kMessageHeaderSize + length;
    memcpy(m, frame, total);
    size_t l = length;
    switch (protocol) {
        // J1939 and OBDII payloads go out byte for byte, with only the header rewritten below.
        // Their result stays 0, as it does for CAN and ISO 15765.
        case RP1210_J1939:
        case RP1210_J1939_CH2:
        case RP1210_J1939_CH3:
        case RP1210_J1939_CH4:
        case RP1210_OBDII:
            break;
        case RP1210_CAN:
        case RP1210_CAN_CH2:
        case RP1210_CAN_CH3:
        case RP1210_CAN_CH4: {
            // Payload offset 0 (frame offset 7) starts the identifier.
            bool extended = l >= 4 && (m[7] & 0x80) != 0;
            // Three bytes precede the identifier, so a 4-byte identifier needs 7 data bytes and a
            // 2-byte one needs 5. Below 4 there is not even a first identifier byte to test.
            if (l < 4 || (extended && l < 7) || (!extended && l < 5)) {
                out.result = -ERR_MESSAGE_TOO_SHORT;
                return out;
            }
            if (!extended) {
                // Widening adds two bytes, so an 11-bit frame may hold at most 4198 data bytes.
                if (l + 2 > kMaxMessageData) {
                    out.result = -ERR_MESSAGE_TOO_LONG;
                    return out;
                }
                // Opens a two-byte gap after the short identifier so that both kinds fill four
                // bytes. Identifier 07 E0 becomes 07 E0 00 00, and the reversal below turns it
                // into 00 00 E0 07, the little-endian word 0x07E00000. The regions overlap, hence
                // memmove.
                memmove(m + 11, m + 9, total - 9);
                m[9] = 0;
                m[10] = 0;
                l += 2;
            }
            // Must be read before the reversal, which moves this byte from offset 8 to offset 9.
            out.sendBatchNow = m[8] == 0xEC;
            Reverse4(m + 7);
            break;
        }
        case RP1210_ISO15765:
        case RP1210_ISO15765_CH2:
        case RP1210_ISO15765_CH3:
        case RP1210_ISO15765_CH4:
            // The type byte at offset 7 stays; the identifier follows it.
            if (l < 8) {
                out.result = -ERR_MESSAGE_TOO_SHORT;
                return out;
            }
            Reverse4(m + 8);
            break;
        default:
            // This is the one case where immediateCompletion matters: without it the result is the
            // full frame size, for example 14 for 10 data bytes.
            out.result = immediateCompletion ? 0 : static_cast<short>(length + kMessageHeaderSize);
            break;
    }
    mailbox->adapterProtocol = adapterProtocol;
    // Uses l rather than length, because an 11-bit CAN identifier has grown the data by two bytes.
    mailbox->length[0] = static_cast<uint8_t>(l & 0xFF);
    mailbox->length[1] = static_cast<uint8_t>(((l >> 8) & 0x7F) | (flag ? 0x80 : 0));
    out.post = true;
    out.messageBytes = static_cast<uint16_t>(kMessageHeaderSize + l);
    return out;
}

// Returns the total size or a negated error code, so a caller can test the sign. An empty command
// is valid and yields the bare 4-byte header.
int BuildAdapterCommand(uint8_t adapterProtocol, const void* command, size_t length, uint8_t* out, size_t room) {
    if (length > kMaxAdapterCommand) return -ERR_COMMAND_NOT_SUPPORTED;
    if (out == nullptr || room < kMessageHeaderSize + length || (command == nullptr && length > 0)) {
        return -ERR_INVALID_MSG;
    }
    out[0] = kMsgAdapterCommand;
    out[1] = adapterProtocol;
    out[2] = static_cast<uint8_t>(length & 0xFF);
    out[3] = static_cast<uint8_t>(length >> 8);
    if (length > 0) memcpy(out + kMessageHeaderSize, command, length);
    return static_cast<int>(kMessageHeaderSize + length);
}

// 99 00 01 gives true; 99 00 00 and a truncated 99 00 both give false; a command starting with any
// other byte, or an empty one, keeps the current value.
bool ImmediateCompletionAfter(const void* command, size_t length, bool current) {
    const uint8_t* bytes = static_cast<const uint8_t*>(command);
    if (bytes == nullptr || length < 1 || bytes[0] != 0x99) return current;
    return length >= 3 && bytes[2] == 1;
}

// ---- Receive ----

RxConversion ConvertVehicleMessage(uint8_t* m, size_t size, const ConnectionTable& table, int32_t timestampOffset) {
    RxConversion out{0, false, 0, false};
    if (m == nullptr || size < kMessageHeaderSize) return out;
    bool flag = MessageFlag(m);
    size_t l = MessageDataLength(m);
    if (kMessageHeaderSize + l > size) return out;
    // Taken before any shortening, because the frame counter needs the length the adapter sent.
    out.messageLength = static_cast<uint16_t>(l);
    out.flag = flag;
    if (kMessageHeaderSize + l > kMaxDeviceFrame) {
        LogDropped(m[0], l);
        return out;
    }
    uint8_t ap = m[1];
    int32_t protocol = -1;
    if (IsIso15765AdapterProtocol(ap)) {
        // The identifier sits at offsets 13 to 16, so at least 13 data bytes are needed; a shorter
        // message goes on without the reversal.
        if (l > 12) Reverse4(m + 13);
    } else if (IsCanAdapterProtocol(ap)) {
        // Messages above 21 data bytes are left unreversed and uncounted, and take the channel's
        // J1939 protocol if there is one.
        if (l > 21) {
            protocol = J1939OfCanAdapterProtocol(ap);
        } else if (l >= 11) {
            Reverse4(m + 11);
            if ((m[11] & 0x40) == 0) {
                if ((m[11] & 0x80) == 0) {
                    // 11-bit: the identifier keeps its two upper bytes.
                    memmove(m + 13, m + 15, kMessageHeaderSize + l - 15);
                    l -= 2;
                }
                out.countCan = true;
            }
        }
    }
    m[1] = static_cast<uint8_t>(protocol >= 0 ? protocol : table.VkProto(ap, true));
    WriteFrameLength(m, l, flag);
    if (l < 4) return out;
    if (l >= 7) {
        // The timestamp arrives little-endian and leaves big-endian with the offset added. Bytes
        // 10 00 00 00 with offset 16 become 00 00 00 20. Unsigned arithmetic lets the sum wrap at
        // 32 bits, and a negative offset subtracts.
        uint32_t stamp = static_cast<uint32_t>(m[7]) | (static_cast<uint32_t>(m[8]) << 8) |
                         (static_cast<uint32_t>(m[9]) << 16) | (static_cast<uint32_t>(m[10]) << 24);
        stamp += static_cast<uint32_t>(timestampOffset);
        m[7] = static_cast<uint8_t>(stamp >> 24);
        m[8] = static_cast<uint8_t>(stamp >> 16);
        m[9] = static_cast<uint8_t>(stamp >> 8);
        m[10] = static_cast<uint8_t>(stamp);
    }
    out.frameBytes = static_cast<uint16_t>(kMessageHeaderSize + l);
    return out;
}

uint16_t ConvertPauseMessage(uint8_t* m, size_t size, const ConnectionTable& table) {
    if (m == nullptr || size < kMessageHeaderSize) return 0;
    bool flag = MessageFlag(m);
    size_t l = MessageDataLength(m);
    if (kMessageHeaderSize + l > size) return 0;
    if (kMessageHeaderSize + l > kMaxDeviceFrame) {
        LogDropped(m[0], l);
        return 0;
    }
    m[1] = static_cast<uint8_t>(table.VkProto(m[1], true));
    WriteFrameLength(m, l, flag);
    return static_cast<uint16_t>(kMessageHeaderSize + l);
}

// The header is not rewritten, so the reply keeps its adapter protocol and little-endian length
// when handed up.
uint16_t AdapterReplyBytes(const uint8_t* m, size_t size) {
    if (m == nullptr || size < kMessageHeaderSize) return 0;
    size_t l = MessageDataLength(m);
    if (kMessageHeaderSize + l > size) return 0;
    if (kMessageHeaderSize + l > kMaxDeviceFrame) {
        LogDropped(m[0], l);
        return 0;
    }
    return static_cast<uint16_t>(kMessageHeaderSize + l);
}

// All checks come before the first write, so a rejected message leaves the record as it was. The
// message must hold exactly 30 data bytes, 34 with its header.
bool ApplyHardwareStatus(HardwareStatusRecord* record, const uint8_t* m, size_t size, const ConnectionTable& table) {
    if (record == nullptr || m == nullptr || size < kMessageHeaderSize + kHardwareStatusData ||
        MessageDataLength(m) != kHardwareStatusData) {
        return false;
    }
    uint8_t* s = record->status.bytes;
    // Status byte 0 is among these ten, so the adapter's report also replaces the online bit.
    memcpy(s, m + 12, 10);
    s[14] = s[18] = s[20] = m[22];
    s[15] = s[19] = s[21] = m[23];
    s[12] = s[22] = m[24];
    s[13] = s[23] = m[25];
    s[16] = m[30];
    s[17] = m[31];
    // The first active OBDII or CCD row in table order decides which pair fills bytes 10 and 11.
    // With neither active, these two keep their earlier values.
    int32_t serial = -1;
    table.ForEach([&](const ConnectionEntry& row, size_t) {
        if (serial < 0 && row.active && (row.protocol == RP1210_OBDII || row.protocol == RP1210_CCD)) {
            serial = row.protocol;
        }
    });
    if (serial == RP1210_OBDII) {
        s[10] = m[28];
        s[11] = m[29];
    } else if (serial == RP1210_CCD) {
        s[10] = m[26];
        s[11] = m[27];
    }
    return true;
}

AdapterMessageReceiver::AdapterMessageReceiver(LinkKind kind, ConnectionControl& connections,
                                               ICanFrameCounter* counter)
    : m_kind(kind), m_connections(connections), m_counter(counter), m_callback(nullptr), m_context(nullptr),
      m_status{}, m_timestampOffset(0) {
    ResetStatus();
}

void AdapterMessageReceiver::SetCallback(FrameCallback callback, void* context) {
    m_callback = callback;
    m_context = context;
}

void AdapterMessageReceiver::ResetStatus() {
    memset(&m_status, 0, sizeof(m_status));
    if (m_kind == LinkKind::kBluetooth) m_status.status.bytes[0] = 4;
}

short AdapterMessageReceiver::HandUp(const void* frame, size_t bytes) {
    if (m_callback == nullptr) return 0;
    return m_callback(m_context, const_cast<void*>(frame), static_cast<unsigned short>(bytes));
}

void AdapterMessageReceiver::HandUpStatus() {
    // Rewritten on each hand-up because ResetStatus zeroes the header too. The last two bytes are
    // the big-endian length 0x0018, the 24 status bytes.
    m_status.header[0] = 0x06;
    m_status.header[1] = 0xFF;
    m_status.header[2] = 0x00;
    m_status.header[3] = 0x18;
    HandUp(&m_status, sizeof(m_status));
}

// Hands the record up only on the change from offline to online, so steady traffic does not repeat
// it.
void AdapterMessageReceiver::MarkOnline() {
    if ((m_status.status.bytes[0] & 0x01) == 0) {
        m_status.status.bytes[0] |= 0x01;
        HandUpStatus();
    }
}

void AdapterMessageReceiver::GoOffline() {
    m_status.status.bytes[0] &= static_cast<uint8_t>(~0x01);
    HandUpStatus();
}

AdapterMessageReceiver::Handled AdapterMessageReceiver::Dispatch(uint8_t* m, size_t size) {
    // The length field comes from the wire, so it is checked against the buffer before any handler
    // uses it.
    if (m == nullptr || size < kMessageHeaderSize || kMessageHeaderSize + MessageDataLength(m) > size) {
        return Handled::kMalformed;
    }
    const ConnectionTable& table = m_connections.Table();
    switch (m[0]) {
        case kMsgVehicle: {
            RxConversion conv = ConvertVehicleMessage(m, size, table, m_timestampOffset.load());
            // Counting comes before the hand-up because the callback receives a writable pointer
            // to the same buffer.
            if (conv.countCan && m_counter != nullptr) m_counter->CountCanFrame(m, conv.messageLength, conv.flag);
            if (conv.frameBytes > 0) HandUp(m, conv.frameBytes);
            // A vehicle message marks the link online even when it was too short or too long to
            // hand up.
            MarkOnline();
            return Handled::kVehicle;
        }
        case kMsgConnection:
            m_connections.HandleConnectProtocolResponse(m, size);
            return Handled::kConnectResponse;
        case kMsgHardwareStatus:
            if (ApplyHardwareStatus(&m_status, m, size, table)) {
                HandUpStatus();
                return Handled::kHardwareStatus;
            }
            // A one-byte status of value 3 serves as a sign of life on Bluetooth: an online link
            // sends up the notification, an offline one goes online and sends up the status record
            // instead.
            if (m_kind == LinkKind::kBluetooth && MessageDataLength(m) == 1 && m[4] == 3) {
                if (m_status.status.bytes[0] & 0x01) {
                    uint8_t notification[sizeof(kLinkNotification)];
                    // HandUp casts const away for the callback, so it gets a local copy rather
                    // than the constant itself.
                    memcpy(notification, kLinkNotification, sizeof(notification));
                    HandUp(notification, sizeof(notification));
                } else {
                    MarkOnline();
                }
            }
            return Handled::kOtherStatus;
        case kMsgTransmitPause: {
            uint16_t bytes = ConvertPauseMessage(m, size, table);
            if (bytes > 0) HandUp(m, bytes);
            return Handled::kTransmitPause;
        }
        case kMsgHeartbeat: {
            uint8_t notification[sizeof(kLinkNotification)];
            memcpy(notification, kLinkNotification, sizeof(notification));
            HandUp(notification, sizeof(notification));
            MarkOnline();
            return Handled::kHeartbeat;
        }
        case kMsgAdapterCommand: {
            uint16_t bytes = AdapterReplyBytes(m, size);
            if (bytes > 0) HandUp(m, bytes);
            return Handled::kAdapterReply;
        }
        default:
            return Handled::kUnknown;
    }
}

}  // namespace velko_link
