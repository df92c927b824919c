// The named result codes the driver returns are the codes of the error
// table's texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rp1210/error_strings.h"
#include "rp1210/result_codes.h"

using namespace velko_rp1210;

// Ties the constants to the table by text. A constant with a mistyped number would still compile
// and would give clients the name of another error, or none; here it fails with the code printed.
TEST(ResultCodes, EachNamedCodeIsTheErrorTablesCodeOfThatText)
{
    struct Case {
        short code;
        const char* name;
    };
    // Holds the constants listed here, not the whole table. A new named constant is checked only
    // once it has a row.
    const std::vector<Case> cases = {
        {kErrInvalidClientId, "ERR_INVALID_CLIENT_ID"},
        {kErrClientAreaFull, "ERR_CLIENT_AREA_FULL"},
        {kErrNotEnoughMemory, "ERR_NOT_ENOUGH_MEMORY"},
        {kErrInvalidDevice, "ERR_INVALID_DEVICE"},
        {kErrInvalidProtocol, "ERR_INVALID_PROTOCOL"},
        {kErrTxQueueFull, "ERR_TX_QUEUE_FULL"},
        {kErrMessageTooLong, "ERR_MESSAGE_TOO_LONG"},
        {kErrHardwareNotResponding, "ERR_HARDWARE_NOT_RESPONDING"},
        {kErrInvalidCommand, "ERR_INVALID_COMMAND"},
        {kErrClientDisconnected, "ERR_CLIENT_DISCONNECTED"},
        {kErrConnectNotAllowed, "ERR_CONNECT_NOT_ALLOWED"},
        {kErrAddressLost, "ERR_ADDRESS_LOST"},
        {kErrBlockNotAllowed, "ERR_BLOCK_NOT_ALLOWED"},
        {kErrAddressNeverClaimed, "ERR_ADDRESS_NEVER_CLAIMED"},
        {kErrWindowHandleRequired, "ERR_WINDOW_HANDLE_REQUIRED"},
        {kErrMessageNotSent, "ERR_MESSAGE_NOT_SENT"},
        {kErrResettingDevice, "ERR_RESETTING_DEVICE"},
        {kErrVerifyingId, "ERR_VERIFYING_ID"},
        {kErrExControlNotRespond, "ERR_EXCONTROL_NOT_RESPOND"},
        {kErrMultipleConnections, "ERR_MULTIPLE_CONNECTIONS_NOT_ALLOWED_NOW"},
        {kErrInvalidIoctlId, "ERR_INVALID_IOCTL_ID"},
        {kErrNullParameter, "ERR_NULL_PARAMETER"},
        {kErrCannotDetermineBaud, "ERR_CANNOT_DETERMINE_BAUD_RATE"},
    };
    for (const auto& c : cases) {
        const char* name = FindErrorName(c.code);
        // Ends the test at a code the table lacks, because building a std::string from a null
        // pointer is undefined.
        ASSERT_NE(name, nullptr) << c.code;
        EXPECT_EQ(std::string(name), c.name) << c.code;
    }
    // The firmware-update failure is the driver's own code, outside the table.
    EXPECT_EQ(FindErrorName(kErrFirmwareUpdate), nullptr);
}
