// The client's command entry: the command numbers of RP1210_SendCommand and
// of the driver's own callers, each checked against the client's protocol
// and handed to its handler; the generic command 14 and its sub-commands;
// and the two pieces every handler builds on, the transmit flush and the
// raw adapter command.
#include <cstring>

#include "api/client.h"
#include "rp1210/protocol_table.h"
#include "rp1210/result_codes.h"
#include "core/device.h"

namespace velko_rp1210 {

short CRp1210Client::SendCommand(short command, char* data, short length, int internal)
{
    // The client lock covers only the check and the reset below, not the handler's run.
    // SendDeviceCommand therefore takes it again and repeats the disconnect check.
    Lock();
    // Disconnect clears its mark for a moment while it releases a J1939 address, so that the
    // commands this causes get past this test.
    if (IsDisconnected()) {
        Unlock();
        return kErrClientDisconnected;
    }
    // A command runs as if no status change were pending.
    m_nPendingHwError = 0;
    Unlock();
    // Only a caller that will wait for the adapter's reply marks it awaited;
    // a caller that will not leaves another exchange's wait alone.
    if (internal != 0) SetReplyAwaited(1);

    // Read once, so that every test in the switch judges the same protocol.
    const int32_t protocol = Protocol();
    const bool j1939 = IsJ1939Protocol(protocol);
    const bool can = IsCanProtocol(protocol);
    const bool iso15765 = IsIso15765Protocol(protocol);

    switch (command) {
    case 0: return Reset(data, length);
    case 3: return SetFilterPass(data, length);
    // In the little-endian case the caller's data is dropped and the pass filter is called with
    // none.
    case 4: return J1850LittleEndian() ? SetFilterPass(nullptr, 0) : SetJ1939Filter(data, length);
    case 5: return SetCanFilter(data, length);
    case 7: return SetJ1708Filter(data, length);
    case 8: return J1850Framing() ? SetJ1850Filter(data, length) : kErrInvalidProtocol;
    case 9: return SetISO15765Filter(data, length);
    // The first data byte selects the sub-command. Handlers shared with the top-level commands get
    // the data after it: 9 bytes starting 20, 1 reach SetBroadcast as 8 bytes starting 1.
    // Sub-commands 153, 225 and 228 and the default get the data whole.
    case 14: {
        if (data == nullptr || length < 1) return kErrInvalidCommand;
        char* rest = data + 1;
        const short restLength = static_cast<short>(length - 1);
        // Where plain char is signed, 153, 225 and 228 would be negative without the cast and
        // would miss their cases.
        switch (static_cast<unsigned char>(data[0])) {
        case 9: return SetISO15765Filter(rest, restLength);
        case 17: return SetFilterDiscard(rest, restLength);
        case 20: case 21: case 22: case 23: case 33: case 41: case 42: return SetBroadcast(rest, restLength);
        case 24: case 25: case 26: case 30: return SetFilterTypeCommand(rest, restLength);
        case 32: return kErrCommandNotSupported;
        case 34: return SetISO15765FlowControl(rest, restLength, 1, 0);
        case 35: return ClearISO15765FlowControl(rest, restLength);
        case 153: return SetPassthroughMode(data, length);
        case 225: return GetProdTestResult(data, length);
        case 228: return SetHeartbeatCheckMode(data, length);
        // An unlisted sub-command goes to the adapter with its first byte as the command code. The
        // start-up commands of Connect, 'S' and 0x08, travel this way.
        default: return SendDeviceCommand(data, length);
        }
    }
    case 15: return SetRawMode(data, length, 0);
    case 16: return SetEchoMode(data, length);
    case 17: return SetFilterDiscard(data, length);
    case 18: return SetReceiveMode(data, length);
    case 19: return j1939 ? ProtectJ1939Address(data, length) : kErrInvalidProtocol;
    case 20: return protocol == RP1210_J1708 ? SetBroadcast(data, length) : kErrInvalidProtocol;
    case 21: return can ? SetBroadcast(data, length) : kErrInvalidProtocol;
    case 22: return j1939 ? SetBroadcast(data, length) : kErrInvalidProtocol;
    case 23: return IsJ1850Protocol(protocol) ? SetBroadcast(data, length) : kErrInvalidProtocol;
    case 24: return protocol == RP1210_J1708 ? SetFilterTypeCommand(data, length) : kErrInvalidProtocol;
    case 25: return j1939 ? SetFilterTypeCommand(data, length) : kErrInvalidProtocol;
    case 26: return can ? SetFilterTypeCommand(data, length) : kErrInvalidProtocol;
    case 27: return j1939 ? SetJ1939InterpacketDelay(data, length) : kErrInvalidProtocol;
    case 28: return kErrCommandNotSupported;
    case 29: return SetDisallowFurtherConnections(data, length);
    case 30: return J1850Framing() ? SetFilterTypeCommand(data, length) : kErrInvalidProtocol;
    // Takes nothing from the caller: it hands the handler of command 19 a fixed 10-byte record,
    // 255 followed by nine zeros.
    case 31: {
        if (!j1939) return kErrInvalidProtocol;
        char release[10] = {static_cast<char>(255), 0, 0, 0, 0, 0, 0, 0, 0, 0};
        return ProtectJ1939Address(release, sizeof release);
    }
    case 32: return iso15765 ? SetFilterTypeCommand(data, length) : kErrInvalidProtocol;
    case 33: return iso15765 ? SetBroadcast(data, length) : kErrInvalidProtocol;
    case 34: return SetISO15765FlowControl(data, length, 1, 0);
    case 35: return ClearISO15765FlowControl(data, length);
    // Commands 37, 38, 47 and 305 share one handler and differ only in the protocol they demand.
    case 37: return j1939 ? SetBaud(data, length) : kErrInvalidProtocol;
    case 38: return iso15765 ? SetBaud(data, length) : kErrInvalidProtocol;
    case 39: return FlushTxRxBuffers(data, length);
    case 41: return protocol == RP1210_KWP2000 ? SetBroadcast(data, length) : kErrInvalidProtocol;
    case 42: return protocol == RP1210_ISO9141 ? SetBroadcast(data, length) : kErrInvalidProtocol;
    case 45: return GetProtocolConnectSpeed(data, length);
    // The same handler as command 15, but open only to a client in KWP2000 mode.
    case 46: return Kwp2000Mode() ? SetRawMode(data, length, 0) : kErrInvalidProtocol;
    case 47: return can ? SetBaud(data, length) : kErrInvalidProtocol;
    case 48: return GetWirelessState(data, length);
    case 215: return SetBlockingTimeoutCommand(data, length);
    case 256: return SetPromiscuousMode(data, length);
    case 305: return protocol == RP1210_J1708 ? SetBaud(data, length) : kErrInvalidProtocol;
    // Unlike an unlisted sub-command of 14, an unlisted command number is refused and does not
    // reach the adapter.
    default:
        return kErrInvalidCommand;
    }
}

// Empties both places where this client's transmits can wait, the device and the blocked list. The
// result is the device's alone, 0 without a device, and the blocked list is flushed even if the
// device reports an error. Connect gets here through its start-up commands with the client lock
// already held, so that lock must allow re-entry by its owner.
short CRp1210Client::FlushTX()
{
    Lock();
    CDevice* device = Device();
    short result = 0;
    if (device != nullptr) result = device->TxFlush(this);
    if (m_pBlockedList != nullptr) m_pBlockedList->Flush(159);
    Unlock();
    return result;
}

short CRp1210Client::SendDeviceCommand(char* data, short length)
{
    // A length of 0 is let through; the checksum test below asks for at least two bytes before it
    // looks at them.
    if (data == nullptr || length < 0) return kErrInvalidCommand;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    const int n = length;
    // Fast initialisation and its kin carry a checksum of the bytes after
    // the command code.
    const bool kwpInit = Protocol() == RP1210_KWP2000 && Kwp2000Mode() && !Kwp2000Raw() && n >= 2 &&
                         ((bytes[0] == 4 && bytes[1] == 5) || (bytes[0] == 2 && bytes[1] == 1));
    // A command the link cannot take is refused here, before it is queued.
    if (n + (kwpInit ? 1 : 0) > kMaxAdapterCommand) return kErrCommandNotSupported;
    // Held from the disconnect check through the send. Disconnect sets its mark under the same
    // lock, so a command is either handed to the device before that or refused.
    Lock();
    if (IsDisconnected()) {
        Unlock();
        return kErrClientDisconnected;
    }
    CDevice* device = Device();
    if (device == nullptr) {
        Unlock();
        return kErrInvalidDevice;
    }
    short result;
    if (kwpInit) {
        // The checksum needs one byte more than the caller's data, so the command is built in a
        // copy and the caller's buffer stays unchanged. The size check above already counted that
        // byte, so index n is within the array.
        unsigned char command[kMaxAdapterCommand];
        memcpy(command, bytes, static_cast<size_t>(n));
        unsigned sum = 0;
        // The two command bytes are left out of the sum. For 4, 5, 0xC1, 0x33, 0xF1, 0x81 the rest
        // adds up to 0x266; the low byte 0x66 is appended and 7 bytes are sent.
        for (int i = 2; i < n; ++i) sum += bytes[i];
        command[n] = static_cast<unsigned char>(sum);
        result = device->Send(this, RP1210_COMMAND_DEVICE, 0, command, static_cast<short>(n + 1));
    } else {
        result = device->Send(this, RP1210_COMMAND_DEVICE, 0, data, length);
    }
    Unlock();
    return result;
}

}  // namespace velko_rp1210
