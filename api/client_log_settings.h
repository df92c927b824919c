// The client log's settings, read from the diagnostic INI's section
// "VendorInformation" at every connect.
#pragma once

#include <cstdint>

namespace velko_rp1210 {

struct ClientLogSettings {
    int nLevel;              // "DebugLevel", 1 to 4
    wchar_t szFile[512];     // "DebugFile", non-empty (not used by the log)
    int nMode;               // "DebugMode", 0 or 1
    uint32_t nSizeLimit;     // "DebugFileSize" x 1024 characters; 1048576 when missing; 0 no limit
    int nReceiveFilter;      // "DebugRxFilter": 1 when the value is 1, else 0
};

constexpr uint32_t kDefaultClientLogSizeLimit = 1048576;

// Reads the debug keys of the INI at path. False (settings untouched) when
// the file does not open or "DebugLevel", "DebugFile" or "DebugMode" is
// missing, empty or out of range: no log is set up or changed then.
bool ReadClientLogSettings(const wchar_t* path, ClientLogSettings* settings);

}  // namespace velko_rp1210
