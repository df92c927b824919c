/*
 * Fills the fixed 256-byte text slots of scan and discovery results within the room the caller
 * gave, and turns a family number into its type code.
 */
#include "rp1210/ioctl_records.h"

#include <cstring>

namespace velko_rp1210 {

bool SetScanResultEntry(RP1210WifiScanResult* result, int32_t maxEntries, int32_t index, const char* text) {
    if (result == nullptr || index < 0 || index >= maxEntries) {
        return false;
    }
    char* entry = ScanResultEntry(result, static_cast<size_t>(index));
    // A null text gives an empty entry; 300 characters are cut to 255, so the NUL lands on the
    // slot's last byte, entry[255].
    size_t n = text != nullptr ? strnlen(text, kScanEntryMaxChars) : 0;
    if (n > 0) {
        memcpy(entry, text, n);
    }
    entry[n] = '\0';
    return true;
}

uint32_t AdapterTypeCode(int family) {
    switch (family) {
        case 1: return 0x7042;  // pxdr32
        case 2: return 0x7057;  // kov7r32
        case 3: return 0x7052;  // frdr32
        case 4: return 0x714A;  // osrr32
        case 5: return 0x7148;  // tvxr32
        case 6: return 0x714B;  // osr16r32
        default: return 0;
    }
}

}  // namespace velko_rp1210
