/*
 * Checks the table that pairs RP1210 error codes with their names, and the calls that copy a name
 * to a client. The expected list is a full second copy, compared by position, so adding, moving or
 * renaming an entry means changing both. A code that is not listed ends at a closing entry with
 * code 0, whose text is also that of code 154; the result of the copy tells a real 154 from a
 * miss. The copying calls answer null pointers with 601, the table's ERR_NULL_PARAMETER.
 */
#include "rp1210/error_strings.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/version_info.h"

namespace {

using velko_rp1210::RP1210ErrorStrings;

// The whole table in its order: codes 128 to 603 ascending, then 266 to 308.
const std::vector<std::pair<short, std::string>> kExpected = {
    {128, "ERR_DLL_NOT_INITIALIZED"}, {129, "ERR_INVALID_CLIENT_ID"}, {130, "ERR_CLIENT_ALREADY_CONNECTED"},
    {131, "ERR_CLIENT_AREA_FULL"}, {132, "ERR_FREE_MEMORY"}, {133, "ERR_NOT_ENOUGH_MEMORY"},
    {134, "ERR_INVALID_DEVICE"}, {135, "ERR_DEVICE_IN_USE"}, {136, "ERR_INVALID_PROTOCOL"},
    {137, "ERR_TX_QUEUE_FULL"}, {138, "ERR_TX_QUEUE_CORRUPT"}, {139, "ERR_RX_QUEUE_FULL"},
    {140, "ERR_RX_QUEUE_CORRUPT"}, {141, "ERR_MESSAGE_TOO_LONG"}, {142, "ERR_HARDWARE_NOT_RESPONDING"},
    {143, "ERR_COMMAND_NOT_SUPPORTED"}, {144, "ERR_INVALID_COMMAND"}, {145, "ERR_TXMESSAGE_STATUS"},
    {146, "ERR_ADDRESS_CLAIM_FAILED"}, {147, "ERR_CANNOT_SET_PRIORITY"}, {148, "ERR_CLIENT_DISCONNECTED"},
    {149, "ERR_CONNECT_NOT_ALLOWED"}, {150, "ERR_CHANGE_MODE_FAILED"}, {151, "ERR_BUS_OFF"},
    {152, "ERR_COULD_NOT_TX_ADDRESS_CLAIMED"}, {153, "ERR_ADDRESS_LOST"}, {154, "ERR_CODE_NOT_FOUND"},
    {155, "ERR_BLOCK_NOT_ALLOWED"}, {156, "ERR_MULTIPLE_CLIENTS_CONNECTED"}, {157, "ERR_ADDRESS_NEVER_CLAIMED"},
    {158, "ERR_WINDOW_HANDLE_REQUIRED"}, {159, "ERR_MESSAGE_NOT_SENT"}, {160, "ERR_MAX_NOTIFY_EXCEEDED"},
    {161, "ERR_MAX_FILTERS_EXCEEDED"}, {162, "ERR_HARDWARE_STATUS_CHANGE"}, {202, "ERR_INI_FILE_NOT_IN_WIN_DIR"},
    {204, "ERR_INI_SECTION_NOT_FOUND"}, {205, "ERR_INI_KEY_NOT_FOUND"}, {206, "ERR_INVALID_KEY_STRING"},
    {207, "ERR_DEVICE_NOT_SUPPORTED"}, {208, "ERR_INVALID_PORT_PARAM"}, {213, "ERR_COMMAND_TIMED_OUT"},
    {220, "ERR_OS_NOT_SUPPORTED"}, {222, "ERR_COMMAND_QUEUE_IS_FULL"}, {224, "ERR_CANNOT_SET_CAN_BAUDRATE"},
    {225, "ERR_CANNOT_CLAIM_BROADCAST_ADDRESS"}, {226, "ERR_OUT_OF_ADDRESS_RESOURCES"},
    {227, "ERR_ADDRESS_RELEASE_FAILED"}, {230, "ERR_COMM_DEVICE_IN_USE"}, {255, "ERR_FAILURE_RESPONSE"},
    {441, "ERR_DATA_LINK_CONFLICT"}, {453, "ERR_ADAPTER_NOT_RESPONDING"}, {454, "ERR_CAN_BAUD_SET_NONSTANDARD"},
    {455, "ERR_MULTIPLE_CONNECTIONS_NOT_ALLOWED_NOW"}, {456, "ERR_J1708_BAUD_SET_NONSTANDARD"},
    {457, "ERR_J1939_BAUD_SET_NONSTANDARD"}, {458, "ERR_ISO15765_BAUD_SET_NONSTANDARD"},
    {600, "ERR_INVALID_IOCTL_ID"}, {601, "ERR_NULL_PARAMETER"}, {602, "ERR_HARDWARE_NOT_SUPPORTED"},
    {603, "ERR_CANNOT_DETERMINE_BAUD_RATE"}, {266, "ERR_MESSAGE_TOO_SHORT"}, {272, "ERR_DRIVER_VERSION_NOT_FOUND"},
    {273, "ERR_SETTING_TIMEOUTS_FAILED"}, {274, "ERR_SETFLAGS_FAILED"}, {275, "ERR_OPENING_PORT"},
    {276, "ERR_AQUIRING_PORT"}, {277, "ERR_SETTING_COMP_MODE"}, {278, "ERR_RESETTING_DEVICE"},
    {279, "ERR_VERIFYING_ID"}, {280, "ERR_DETECTING_CAPABILITIES"}, {281, "ERR_SETTING_ECP_MODE"},
    {282, "ERR_WRITING_DATA"}, {283, "ERR_READ_FAILED"}, {284, "ERR_INVALID_MSG"}, {285, "ERR_INVALID_CMD"},
    {286, "ERR_DLL_RESTART_NEEDED"}, {287, "ERR_LINES_SHORTED_TOGETHER"}, {288, "ERR_CANHI_SHORTED_GROUND"},
    {289, "ERR_CANLO_SHORTED_GROUND"}, {290, "ERR_CANHI_SHORTED_VBAT"}, {291, "ERR_CANLO_SHORTED_VBAT"},
    {292, "ERR_CCDHI_SHORTED_GROUND"}, {293, "ERR_CCDLO_SHORTED_GROUND"}, {294, "ERR_CCDHI_SHORTED_VBAT"},
    {295, "ERR_CCDLO_SHORTED_VBAT"}, {296, "ERR_ANALOGCMD_READ_FAILED"}, {297, "ERR_CCDHI_OPEN"},
    {298, "ERR_CCDLO_OPEN"}, {299, "ERR_OLD_PDM"}, {304, "ERR_INVALID_HANDLE"}, {305, "ERR_QUERY_MODE"},
    {306, "ERR_EXCONTROL_NOT_RESPOND"}, {307, "ERR_CONNECTION_INTERRUPTED"}, {308, "ERR_CONNECTION_RESUMED"},
};

TEST(ErrorTable, MatchesCodeForCodeAndTextForTextInOrderWithSentinel) {
    // Stops the test if the list here is miscounted, since the loop and the fixed index 95 below
    // both depend on it.
    ASSERT_EQ(kExpected.size(), 95u);
    for (size_t i = 0; i < kExpected.size(); ++i) {
        // Comparing by index fixes the order as well as the content: 266 has to follow 603, so the
        // table as a whole is not sorted and cannot be searched by halving.
        EXPECT_EQ(RP1210ErrorStrings[i].nCode, kExpected[i].first) << "entry " << i;
        EXPECT_EQ(std::string(RP1210ErrorStrings[i].szName), kExpected[i].second) << "entry " << i;
    }
    // The closing entry comes straight after the 95 named ones, at index 95, which makes 96 in
    // all. It holds a usable text, not a null pointer.
    EXPECT_EQ(RP1210ErrorStrings[95].nCode, 0);
    EXPECT_STREQ(RP1210ErrorStrings[95].szName, "ERR_CODE_NOT_FOUND");
    EXPECT_EQ(sizeof(RP1210ErrorStrings) / sizeof(RP1210ErrorStrings[0]), 96u);
}

TEST(ErrorTable, LongestNameFitsTheNameRoom) {
    size_t longest = 0;
    // The closing entry takes part too, so its text is also known to fit.
    for (const auto& entry : RP1210ErrorStrings) longest = std::max(longest, strlen(entry.szName));
    // The longest is ERR_MULTIPLE_CONNECTIONS_NOT_ALLOWED_NOW with 40 characters. A longer name
    // added to the table fails here and calls for a larger room.
    EXPECT_EQ(longest, 40u);
    // One more than the longest name, for the terminating NUL: 41.
    EXPECT_EQ(velko_rp1210::kRp1210ErrorNameRoom, longest + 1);
}

TEST(GetErrorMessage, NamedCodesGiveTheirNameAndZero) {
    struct Case { short code; const char* name; short result; };
    // 154 and 0 give the same text but different results: 154 is a listed code and returns 0,
    // while 0 matches only the closing entry and counts as not found. 203 falls in the gap between
    // 202 and 204, and -129 must not be taken for 129.
    const Case cases[] = {
        {141, "ERR_MESSAGE_TOO_LONG", 0},   {266, "ERR_MESSAGE_TOO_SHORT", 0},
        {154, "ERR_CODE_NOT_FOUND", 0},     {308, "ERR_CONNECTION_RESUMED", 0},
        {0, "ERR_CODE_NOT_FOUND", 154},     {203, "ERR_CODE_NOT_FOUND", 154},
        {259, "ERR_CODE_NOT_FOUND", 154},   {900, "ERR_CODE_NOT_FOUND", 154},
        {-129, "ERR_CODE_NOT_FOUND", 154},
    };
    for (const Case& c : cases) {
        char text[80];
        // With no zero byte in the buffer beforehand, the string comparison succeeds only if the
        // call writes the NUL itself.
        memset(text, 'x', sizeof(text));
        EXPECT_EQ(velko_rp1210::CopyErrorMessage(c.code, text), c.result) << c.code;
        EXPECT_STREQ(text, c.name) << c.code;
    }
}

TEST(GetErrorMessage, NullTextGivesNullParameter) {
    // 141 is a listed code, so the refusal comes from the null pointer alone.
    EXPECT_EQ(velko_rp1210::CopyErrorMessage(141, nullptr), 601);
}

TEST(GetLastErrorMessage, AlwaysNotFoundWithSubErrorMinusOneAndEmptyText) {
    // 7 is neither the -1 that the call stores nor 0, so a write can be told from no write.
    int sub = 7;
    char text[8] = "abc";
    EXPECT_EQ(velko_rp1210::CopyLastErrorMessage(&sub, text), 154);
    EXPECT_EQ(sub, -1);
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(text[1], 'b');  // only the first byte is written

    sub = 7;
    EXPECT_EQ(velko_rp1210::CopyLastErrorMessage(&sub, nullptr), 601);
    // A refused call leaves the sub-error as it was, so the pointers are checked before anything
    // is stored.
    EXPECT_EQ(sub, 7);
    EXPECT_EQ(velko_rp1210::CopyLastErrorMessage(nullptr, text), 601);
}

}  // namespace
