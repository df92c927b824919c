// RP1210 result codes and their names.
//
// RP1210ErrorStrings holds 95 named codes and a closing entry (code 0,
// "ERR_CODE_NOT_FOUND"). Codes 128 to 603 come first in ascending order and
// codes 266 to 308 follow 603; a look-up takes the first entry whose code
// matches and never matches the closing entry.
#pragma once

#include <cstddef>

namespace velko_rp1210 {

struct RP1210ErrorEntry {
    short nCode;
    const char* szName;
};

constexpr size_t kRp1210NamedErrorCount = 95;
extern const RP1210ErrorEntry RP1210ErrorStrings[kRp1210NamedErrorCount + 1];

// Result codes the driver itself refers to by name.
constexpr short ERR_INVALID_CLIENT_ID = 129;
constexpr short ERR_INVALID_PROTOCOL = 136;
constexpr short ERR_MESSAGE_TOO_LONG = 141;
constexpr short ERR_HARDWARE_NOT_RESPONDING = 142;
constexpr short ERR_COMMAND_NOT_SUPPORTED = 143;
constexpr short ERR_CONNECT_NOT_ALLOWED = 149;
constexpr short ERR_CODE_NOT_FOUND = 154;
constexpr short ERR_MESSAGE_TOO_SHORT = 266;
constexpr short ERR_WRITING_DATA = 282;
constexpr short ERR_INVALID_MSG = 284;
constexpr short ERR_NULL_PARAMETER = 601;
constexpr short ERR_CANNOT_DETERMINE_BAUD_RATE = 603;
// The adapter answered a connect with connection ID 5; this code has no name.
constexpr short ERR_CONNECT_ID_FIVE = 900;

// Room a caller's name buffer needs: the longest name has 40 characters.
constexpr size_t kRp1210ErrorNameRoom = 41;

// The name of code, or null when the table has no entry for it.
const char* FindErrorName(short code);

// The name of code, "ERR_CODE_NOT_FOUND" for a code without an entry.
const char* ErrorNameOrNotFound(short code);

}  // namespace velko_rp1210
