/*
 * Sorts an ioctl ID with plain switches and tells how many bytes its records take, so that buffers
 * can be sized before the driver runs. The scan and the discovery are the two IDs whose output
 * size depends on the input's content. For them IoctlOutputSize must follow FitEntriesToOutput,
 * because a size taken earlier still reflects the maximum not yet lowered.
 */
#include "bindings/jni_ioctl_records.h"

#include <cstring>

#include "rp1210/ioctl_records.h"

namespace velko_jni {

using namespace velko_rp1210;

namespace {

bool IsScan(uint32_t id) { return id == kIoctlWifiScan || id == kIoctlDiscovery; }

// The client ioctls of J2534 layout.
constexpr uint32_t kGetConfig = 1;
constexpr uint32_t kSetConfig = 2;
constexpr uint32_t kFiveBaudInit = 4;
constexpr uint32_t kFastInit = 5;
constexpr uint32_t kKLineOnly = 6;
constexpr uint32_t kReadBusStats = 0x10000;
constexpr uint32_t kClearBusStats = 0x10001;
constexpr uint32_t kAutoIdentify = 0x10002;

}  // namespace

bool IoctlCarriesPointers(uint32_t id)
{
    switch (id) {
    case kGetConfig:
    case kSetConfig:
    case kFiveBaudInit:
    case kFastInit:
    case kKLineOnly:
    case kReadBusStats:
    case kClearBusStats:
    case kAutoIdentify:
        return true;
    default:
        return false;
    }
}

size_t IoctlInputSize(uint32_t id)
{
    switch (id) {
    case kIoctlSetIpAddress: return sizeof(Rp1210IpAddress);
    case kIoctlWifiScan:
    case kIoctlDiscovery: return sizeof(Rp1210WifiScan);
    default: return 0;
    }
}

void FitEntriesToOutput(uint32_t id, char* input, size_t outputLength)
{
    if (!IsScan(id)) return;
    Rp1210WifiScan request;
    // Copied out instead of cast, because a char buffer need not be aligned for the record's
    // fields.
    memcpy(&request, input, sizeof request);
    // The test guards the unsigned subtraction, which would wrap to a huge room for a short
    // output. The division rounds down: 600 bytes past the header give room for 2 entries of 256.
    const size_t room =
        outputLength > sizeof(RP1210WifiScanResult) ? (outputLength - sizeof(RP1210WifiScanResult)) / kScanEntrySize : 0;
    // The sign test comes before the cast, which would turn -1 into a huge count.
    if (request.nMaxEntries > 0 && static_cast<size_t>(request.nMaxEntries) > room) {
        request.nMaxEntries = static_cast<int32_t>(room);
        memcpy(input, &request, sizeof request);
    }
}

size_t IoctlOutputSize(uint32_t id, const char* input)
{
    switch (id) {
    case kIoctlGetIpAddress: return sizeof(Rp1210IpAddress);
    case kIoctlWifiScan:
    case kIoctlDiscovery: {
        Rp1210WifiScan request;
        memcpy(&request, input, sizeof request);
        return ScanResultSize(request.nMaxEntries);
    }
    case kIoctlFirmwareStatus: return sizeof(Rp1210FirmwareStatus);
    case kIoctlAdapterType: return sizeof(uint32_t);
    default: return 0;
    }
}

}  // namespace velko_jni
