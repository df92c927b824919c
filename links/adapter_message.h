// The adapter message both links exchange with the adapter, and its
// conversion to and from the device frames the device multiplexer works on.
//
// An adapter message is a 4-byte header (type, adapter protocol, data
// length 16-bit little-endian whose bit 15 is a flag) and the data. A device
// frame has the same first four bytes but for two fields: byte 1 holds an
// RP1210_PROTOCOL number and the length is big-endian (its flag in bit 7 of
// byte 2). From offset 4 on the two match byte for byte (device ID, client
// ID, handle, payload) except where CAN identifiers are reordered: big-endian
// in a frame, a 32-bit little-endian word in a message (an 11-bit identifier
// in its upper 16 bits).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/device_records.h"
#include "core/physical_device.h"
#include "links/connection_table.h"
#include "rp1210/error_strings.h"

namespace velko_link {

// Message types.
constexpr uint8_t kMsgVehicle = 1;
constexpr uint8_t kMsgConnection = 2;
constexpr uint8_t kMsgHardwareStatus = 6;
constexpr uint8_t kMsgTransmitPause = 7;
constexpr uint8_t kMsgHeartbeat = 10;
constexpr uint8_t kMsgAdapterCommand = 20;

constexpr size_t kMessageHeaderSize = 4;
// Data bytes the transmit mailbox holds.
constexpr size_t kMaxMessageData = 4200;
// Longest raw adapter command.
constexpr size_t kMaxAdapterCommand = 4096;
// Largest device frame the device multiplexer takes (its frame buffers).
constexpr size_t kMaxDeviceFrame = 16384;
// Data length of a hardware-status message.
constexpr size_t kHardwareStatusData = 30;

// One adapter message as the transmit mailbox holds it.
struct AdapterMessage {
    uint8_t type;
    uint8_t adapterProtocol;
    uint8_t length[2];  // little-endian, bit 15 a flag
    uint8_t data[kMaxMessageData];
};

// Data length of a message (flag masked) and its flag.
inline uint16_t MessageDataLength(const uint8_t* message) {
    return static_cast<uint16_t>((message[2] | (message[3] << 8)) & 0x7FFF);
}
inline bool MessageFlag(const uint8_t* message) { return (message[3] & 0x80) != 0; }
// Length of a device frame (flag masked) and its flag.
inline uint16_t FrameLength(const uint8_t* frame) {
    return static_cast<uint16_t>(((frame[2] << 8) | frame[3]) & 0x7FFF);
}
inline bool FrameFlag(const uint8_t* frame) { return (frame[2] & 0x80) != 0; }

// The fixed messages the driver sends.
constexpr uint8_t kLinkOnMessage[7] = {0x02, 0x00, 0x03, 0x00, 0x03, 0x00, 0x01};
constexpr uint8_t kLinkOffMessage[7] = {0x02, 0x00, 0x03, 0x00, 0x03, 0x00, 0x00};
constexpr uint8_t kWifiHeartbeatMessage[7] = {0x0A, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x00};

// The frame a link hands up to show it is alive.
constexpr uint8_t kLinkNotification[4] = {0x04, 0xFF, 0x00, 0x00};

// The hardware status a link keeps and hands up: header 06 FF 00 18 and the
// 24 status bytes; bit 0 of status byte 0 is the link's online bit.
struct HardwareStatusRecord {
    uint8_t header[4];
    velko_rp1210::Rp1210SystemStatus status;
};
static_assert(sizeof(HardwareStatusRecord) == 28, "HardwareStatusRecord is 28 bytes");

// ---- Transmit: device frame to adapter message (PutFrame) ----

// First checks of a frame to send, before the mailbox is taken: -284 for a
// null frame, -142 while offline, -141 for a length above 4200 (or 0 on the
// WiFi link). Clears the frame's flag bit (remembered in *flag) and sets
// *length. 0 when the frame may go on.
short CheckFrameToSend(uint8_t* frame, LinkKind kind, bool online, uint16_t* length, bool* flag);
inline short CheckFrameToSend(velko_rp1210::FrameHdr* frame, LinkKind kind, bool online, uint16_t* length,
                              bool* flag) {
    return CheckFrameToSend(reinterpret_cast<uint8_t*>(frame), kind, online, length, flag);
}

struct TxConversion {
    // PutFrame's result: the frame's full size (the adapter reports the
    // transmission), 0 (complete now), 3 (a handle-0xFE marker, nothing
    // sent), or a negated error code.
    short result;
    // The mailbox holds a message to post.
    bool post;
    // A J1939 transport-protocol connection frame: send the batch at once.
    bool sendBatchNow;
    // Bytes of the message in the mailbox.
    uint16_t messageBytes;
};

// Converts a checked frame of length bytes after its header into the
// mailbox: CAN identifiers reordered, ISO 15765 identifiers reversed, J1939
// moved to its CAN channel, the adapter protocol of the protocol's active
// connection, the length little-endian. Errors: -136 (no active connection),
// -266 (a CAN or ISO 15765 frame shorter than its identifier), -141 (the
// converted message would not fit the mailbox).
TxConversion ConvertFrameToMessage(const uint8_t* frame, uint16_t length, bool flag, const ConnectionTable& table,
                                   bool immediateCompletion, AdapterMessage* mailbox);
inline TxConversion ConvertFrameToMessage(const velko_rp1210::FrameHdr* frame, uint16_t length, bool flag,
                                          const ConnectionTable& table, bool immediateCompletion,
                                          AdapterMessage* mailbox) {
    return ConvertFrameToMessage(reinterpret_cast<const uint8_t*>(frame), length, flag, table, immediateCompletion,
                                 mailbox);
}

// Builds the raw adapter command message (type 20) into out of room bytes;
// the message's size, or -143 for a command over 4096 bytes, -284 for a
// null command with a length or too small a buffer.
int BuildAdapterCommand(uint8_t adapterProtocol, const void* command, size_t length, uint8_t* out, size_t room);

// After a raw command was written: the immediate-completion flag that
// follows from it (a command 99 xx 01 sets it, any other 99 command clears
// it), or the flag unchanged.
bool ImmediateCompletionAfter(const void* command, size_t length, bool current);

// Cmd2's raw adapter command on either link: -143 for a command over 4096
// bytes or a null command with a length, -142 while the link is not up
// (online false), else the type-20 message for the protocol's active
// connection goes to send(message, size), which answers 0 or an RP1210
// error code. Once sent, the immediate-completion flag follows the command.
template <typename Send>
short SendRawAdapterCommand(const ConnectionControl& control, int32_t protocol, const uint8_t* bytes, short length,
                            bool online, std::atomic<int32_t>& immediateCompletion, Send&& send) {
    if (length < 0 || static_cast<size_t>(length) > kMaxAdapterCommand || (bytes == nullptr && length > 0)) {
        return velko_rp1210::ERR_COMMAND_NOT_SUPPORTED;
    }
    if (!online) {
        return velko_rp1210::ERR_HARDWARE_NOT_RESPONDING;
    }
    uint8_t message[kMessageHeaderSize + kMaxAdapterCommand];
    const int size = BuildAdapterCommand(control.DevProto(protocol, true), bytes, static_cast<size_t>(length), message,
                                         sizeof(message));
    if (size < 0) {
        return static_cast<short>(-size);
    }
    const short sent = send(static_cast<const uint8_t*>(message), size);
    if (sent != 0) {
        return sent;
    }
    immediateCompletion.store(
        ImmediateCompletionAfter(bytes, static_cast<size_t>(length), immediateCompletion.load() != 0) ? 1 : 0);
    return 0;
}

// ---- Receive: adapter message to device frame ----

// Counts a received CAN frame for the bus load: the frame as handed up, the
// message's data length before an 11-bit identifier was shortened, and its
// flag.
class ICanFrameCounter {
public:
    virtual ~ICanFrameCounter() = default;
    virtual void CountCanFrame(const uint8_t* frame, uint16_t messageLength, bool flag) = 0;
};

struct RxConversion {
    // Bytes of the converted frame to hand up; 0 when nothing is handed up.
    uint16_t frameBytes;
    // A CAN frame to count for the bus load.
    bool countCan;
    uint16_t messageLength;  // data length before the conversion
    bool flag;
};

// Converts a received type-1 message in place into a device frame. size is
// the room from message to the end of its buffer; a message that does not
// lie within it, that has fewer than 4 data bytes, or that would make a
// frame above 16384 bytes is not handed up (the last is logged).
RxConversion ConvertVehicleMessage(uint8_t* message, size_t size, const ConnectionTable& table,
                                   int32_t timestampOffset);

// Type 7 in place: the protocol of its adapter protocol and a big-endian
// length; bytes to hand up, 0 when it is not handed up.
uint16_t ConvertPauseMessage(uint8_t* message, size_t size, const ConnectionTable& table);

// Type 20: handed up unchanged; bytes to hand up, 0 when not.
uint16_t AdapterReplyBytes(const uint8_t* message, size_t size);

// Maps a type-6 message of 30 data bytes into the record's status bytes;
// false (nothing changed) for any other length.
bool ApplyHardwareStatus(HardwareStatusRecord* record, const uint8_t* message, size_t size,
                         const ConnectionTable& table);

// Receive dispatch shared by both links: hands every frame up through the
// callback and keeps the link's HardwareStatusRecord and timestamp offset.
// Runs on the link's receive thread only.
class AdapterMessageReceiver {
public:
    AdapterMessageReceiver(LinkKind kind, ConnectionControl& connections, ICanFrameCounter* counter);

    AdapterMessageReceiver(const AdapterMessageReceiver&) = delete;
    AdapterMessageReceiver& operator=(const AdapterMessageReceiver&) = delete;

    void SetCallback(velko_rp1210::FrameCallback callback, void* context);

    enum class Handled {
        kVehicle,            // a type-1 message (handed up unless malformed)
        kConnectResponse,    // a type-2 message
        kHardwareStatus,     // a type-6 message of 30 data bytes
        kOtherStatus,        // any other type-6 message
        kTransmitPause,      // type 7
        kHeartbeat,          // type 10
        kAdapterReply,       // type 20
        kUnknown,            // any other type: skipped
        kMalformed,          // does not lie within its buffer
    };

    // Handles the message at message, with size bytes from it to the end of
    // the buffer (type-1 and type-7 messages are converted in place).
    Handled Dispatch(uint8_t* message, size_t size);

    // The link went offline: the online bit is cleared and the record
    // handed up when the bit was set.
    void GoOffline();
    // Back to the state at construction (all zero; status byte 0 = 4 on the
    // Bluetooth link).
    void ResetStatus();

    const HardwareStatusRecord& Status() const { return m_status; }
    int32_t TimestampOffset() const { return m_timestampOffset.load(); }
    void SetTimestampOffset(int32_t offset) { m_timestampOffset.store(offset); }

private:
    short HandUp(const void* frame, size_t bytes);
    void HandUpStatus();
    // Sets the online bit; the record goes up when the bit was clear.
    void MarkOnline();

    const LinkKind m_kind;
    ConnectionControl& m_connections;
    ICanFrameCounter* m_counter;
    velko_rp1210::FrameCallback m_callback;
    void* m_context;
    // Receive thread only (the offline handling runs there too).
    HardwareStatusRecord m_status;
    // Set by the receive thread and by the Bluetooth identification.
    std::atomic<int32_t> m_timestampOffset;
};

}  // namespace velko_link
