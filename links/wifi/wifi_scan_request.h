// The byte layouts of the scan and discovery records as the ioctls pass
// them: request {time-out in seconds, maximum entries} as two signed 32-bit
// values; result {count, then 256-byte entries}.
#pragma once

#include <cstdint>
#include <cstring>

#include "links/wifi/wifi_announcement_listener.h"
#include "links/wifi/wifi_family.h"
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

// The common part of a scan and a discovery: reads the request, clears the
// result and listens on the current family's announcement port for as many
// entries as the request has room for, which are left in *entries. The
// number of entries gathered (0 when there is no room), -1 for a null
// record or a family without WiFi, or the negated code of a port that
// cannot be had (-230, -275).
inline int GatherAnnouncements(const void* request, void* result, ListenMode mode, uint8_t** entries)
{
    if (request == nullptr || result == nullptr) {
        return -1;
    }
    const ScanRequest wanted = ReadScanRequest(request);
    *entries = ScanEntries(result);
    ClearScanResult(result, *entries, wanted);
    if (wanted.maxEntries == 0) {
        return 0;
    }
    const int port = AnnouncementPort(CurrentVciFamily());
    if (port == 0) {
        return -1;
    }
    return ListenForAnnouncements(port, wanted.timeoutSec, *entries, wanted.maxEntries, mode);
}

}  // namespace velko_wifi
