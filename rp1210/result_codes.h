// The RP1210 result codes the driver returns, named after the error table's
// texts ("ERR_INVALID_CLIENT_ID" is kErrInvalidClientId). 0 is success and
// a client ID is 0 to 127; RP1210_ReadMessage returns a code negated.
#pragma once

namespace velko_rp1210 {

constexpr short kErrInvalidClientId = 129;
constexpr short kErrClientAreaFull = 131;
constexpr short kErrNotEnoughMemory = 133;
constexpr short kErrInvalidDevice = 134;
constexpr short kErrInvalidProtocol = 136;
constexpr short kErrTxQueueFull = 137;
constexpr short kErrMessageTooLong = 141;
constexpr short kErrHardwareNotResponding = 142;
constexpr short kErrCommandNotSupported = 143;
constexpr short kErrInvalidCommand = 144;
constexpr short kErrAddressClaimFailed = 146;
constexpr short kErrClientDisconnected = 148;
constexpr short kErrConnectNotAllowed = 149;
constexpr short kErrChangeModeFailed = 150;  // a J1939 filter removal the adapter refused
constexpr short kErrAddressLost = 153;
constexpr short kErrBlockNotAllowed = 155;
constexpr short kErrMultipleClientsConnected = 156;
constexpr short kErrAddressNeverClaimed = 157;
constexpr short kErrWindowHandleRequired = 158;
constexpr short kErrMessageNotSent = 159;
// A failed or impossible firmware update; not in the error table.
constexpr short kErrFirmwareUpdate = 259;
constexpr short kErrCommDeviceInUse = 230;  // "ERR_COMM_DEVICE_IN_USE"
constexpr short kErrOpeningPort = 275;      // "ERR_OPENING_PORT"
constexpr short kErrResettingDevice = 278;
constexpr short kErrVerifyingId = 279;
constexpr short kErrReadFailed = 283;  // no fitting adapter reply in time
// "ERR_EXCONTROL_NOT_RESPOND": the OBD engine could not be had.
constexpr short kErrExControlNotRespond = 306;
constexpr short kErrMultipleConnections = 455;  // "ERR_MULTIPLE_CONNECTIONS_NOT_ALLOWED_NOW"
constexpr short kErrInvalidIoctlId = 600;
constexpr short kErrNullParameter = 601;
constexpr short kErrHardwareNotSupported = 602;
constexpr short kErrCannotDetermineBaud = 603;  // "ERR_CANNOT_DETERMINE_BAUD_RATE"

}  // namespace velko_rp1210
