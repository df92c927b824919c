// The byte layouts of the scan and discovery records as the ioctls pass
// them: request {time-out in seconds, maximum entries} as two signed 32-bit
// values; result {count, then 256-byte entries}.
#pragma once

#include <cstdint>
#include <cstring>

#include "links/wifi/wifi_announcement_listener.h"
#include "portability/platform_log.h"

namespace velko_wifi {

struct ScanRequest {
    int32_t timeoutSec;
    int32_t maxEntries;  // never below 0
};

inline ScanRequest ReadScanRequest(const void* request)
{
    ScanRequest wanted{};
    std::memcpy(&wanted.timeoutSec, request, 4);
    std::memcpy(&wanted.maxEntries, static_cast<const uint8_t*>(request) + 4, 4);
    if (wanted.maxEntries < 0) {
        wanted.maxEntries = 0;  // a negative maximum leaves no room at all
    }
    return wanted;
}

inline uint8_t* ScanEntries(void* result)
{
    return static_cast<uint8_t*>(result) + 4;
}

inline void WriteScanCount(void* result, int32_t count)
{
    std::memcpy(result, &count, 4);
}

// Logs and clears the entries the request has room for and sets the count
// to 0.
inline void ClearScanResult(void* result, uint8_t* entries, const ScanRequest& wanted)
{
    const int64_t bytes = static_cast<int64_t>(kEntrySize) * wanted.maxEntries;
    __android_log_print(ANDROID_LOG_INFO, "debug_tag", "Zero out %d bytes at %p", static_cast<int>(bytes),
                        static_cast<void*>(entries));
    __android_log_print(ANDROID_LOG_INFO, "debug_tag", "timeout_in_millis = %d, timeout_in_sec = %d",
                        static_cast<int>(static_cast<int64_t>(wanted.timeoutSec) * 1000), wanted.timeoutSec);
    std::memset(entries, 0, static_cast<size_t>(bytes));
    WriteScanCount(result, 0);
}

}  // namespace velko_wifi
