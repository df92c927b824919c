// Byte layouts of the records the driver's own ioctls (IDs 0x20000 to
// 0x20006) and the client ioctls exchange with the caller. They cross the
// API as raw bytes (also as Java byte arrays), so every field has a fixed
// width; integers are in the platform's byte order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velko_rp1210 {

// Vendor ioctl IDs, handled by the API core without a client.
constexpr uint32_t kIoctlGetIpAddress = 0x20000;
constexpr uint32_t kIoctlSetIpAddress = 0x20001;
constexpr uint32_t kIoctlWifiScan = 0x20002;
constexpr uint32_t kIoctlDiscovery = 0x20003;
constexpr uint32_t kIoctlFirmwareStatus = 0x20004;
constexpr uint32_t kIoctlFirmwareUpdate = 0x20005;  // goes to the client
constexpr uint32_t kIoctlAdapterType = 0x20006;

constexpr uint8_t kIpAddressTypeV4 = 1;
constexpr uint8_t kIpAddressTypeV6 = 2;
// A read fills at most 50 characters and the NUL; a write takes at most 64.
constexpr size_t kIpAddressReadMaxChars = 50;
constexpr size_t kIpAddressWriteMaxChars = 64;

// 0x20000 output, 0x20001 input.
struct Rp1210IpAddress {
    uint8_t nType;                                  // 1 IPv4, 2 IPv6
    char szAddress[kIpAddressWriteMaxChars + 1];    // NUL-terminated
};

// 0x20002 and 0x20003 input.
struct Rp1210WifiScan {
    int32_t nTimeoutSeconds;
    int32_t nMaxEntries;  // entries the output record has room for
};
using Rp1210Discovery = Rp1210WifiScan;

// 0x20002 and 0x20003 output: the count, then nMaxEntries entries of 256
// bytes each (the record is 4 + 256 x entries bytes). Reach the entries
// through ScanResultEntry.
struct RP1210WifiScanResult {
    int32_t nCount;
};
using RP1210DiscoveryResult = RP1210WifiScanResult;

// 0x20004 output.
struct Rp1210FirmwareStatus {
    uint32_t nStatus;     // always 6 for the families 1 to 3
    uint32_t nImageSize;  // bytes of the firmware image
    uint32_t nSent;       // image bytes sent so far
};

// Client ioctls: a J2534-style byte array and parameter list, with 32-bit
// counts whatever the width of long.
struct SBYTE_ARRAY {
    uint32_t NumOfBytes;
    uint8_t* BytePtr;
};

struct SCONFIG {
    uint32_t Parameter;
    uint32_t Value;
};

struct SCONFIG_LIST {
    uint32_t NumOfParams;
    SCONFIG* ConfigPtr;
};

static_assert(sizeof(Rp1210IpAddress) == 66, "Rp1210IpAddress layout");
static_assert(offsetof(Rp1210IpAddress, szAddress) == 1, "Rp1210IpAddress layout");
static_assert(sizeof(Rp1210WifiScan) == 8, "Rp1210WifiScan layout");
static_assert(sizeof(RP1210WifiScanResult) == 4, "RP1210WifiScanResult layout");
static_assert(sizeof(Rp1210FirmwareStatus) == 12, "Rp1210FirmwareStatus layout");
static_assert(sizeof(SCONFIG) == 8, "SCONFIG layout");
// The pointer follows the count at its natural alignment, as a C caller's
// own declaration of the record places it.
static_assert(offsetof(SBYTE_ARRAY, BytePtr) == alignof(uint8_t*), "SBYTE_ARRAY layout");
static_assert(offsetof(SCONFIG_LIST, ConfigPtr) == alignof(SCONFIG*), "SCONFIG_LIST layout");

constexpr size_t kScanEntrySize = 256;
constexpr size_t kScanEntryMaxChars = kScanEntrySize - 1;

// Bytes of a scan or discovery result with room for entries entries (0 for
// a negative count).
constexpr size_t ScanResultSize(int32_t entries) {
    return entries < 0 ? sizeof(RP1210WifiScanResult)
                       : sizeof(RP1210WifiScanResult) + kScanEntrySize * static_cast<size_t>(entries);
}

// Entry index of a result (no range check: the caller keeps to the room it
// was given).
inline char* ScanResultEntry(RP1210WifiScanResult* result, size_t index) {
    return reinterpret_cast<char*>(result) + sizeof(RP1210WifiScanResult) + kScanEntrySize * index;
}

// Writes text (at most 255 characters, longer texts cut) and a NUL into
// entry index when index is below maxEntries; false otherwise (nothing
// written).
bool SetScanResultEntry(RP1210WifiScanResult* result, int32_t maxEntries, int32_t index, const char* text);

// The 32-bit adapter type code of an adapter family (0x20006); 0 for a
// number outside 1 to 6.
uint32_t AdapterTypeCode(int family);

}  // namespace velko_rp1210
