/*
 * Listens on the current family's announcement port through the shared gathering code and turns
 * the outcome into a status and a stored entry count. A separate helper prints a buffer as hex and
 * text.
 */
#include "links/wifi/wifi_scan.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "links/wifi/wifi_scan_request.h"
#include "portability/platform_log.h"

namespace velko_wifi {

int WiFiDev_Scan(Rp1210WifiScan* request, RP1210WifiScanResult* result)
{
    uint8_t* entries = nullptr;
    const int count = GatherAnnouncements(request, result, ListenMode::kScan, &entries);
    if (count < 0) {
        return count;  // -1, or the port's negated error code
    }
    // A failed listen returns above, so its count stays as gathering left it.
    WriteScanCount(result, count);
    return 0;
}

void Wifi_HexDumpBuf(const void* data, size_t length)
{
    if (data == nullptr) {
        return;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    constexpr size_t kPerLine = 16;
    for (size_t line = 0; line < length; line += kPerLine) {
        const size_t n = length - line < kPerLine ? length - line : kPerLine;
        for (size_t i = 0; i < n; ++i) {
            printf("%02x ", bytes[line + i]);
        }
        // Pads a short last line so the text column lines up: 20 bytes put 4 on the second line
        // and 12 gaps.
        for (size_t i = n; i < kPerLine; ++i) {
            fputs("   ", stdout);
        }
        fputs(" | ", stdout);
        for (size_t i = 0; i < n; ++i) {
            const int c = bytes[line + i];
            putchar(c >= 0x20 && c < 0x7F ? c : '.');
        }
        putchar('\n');
    }
}

}  // namespace velko_wifi
