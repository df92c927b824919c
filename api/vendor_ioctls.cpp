#include "api/vendor_ioctls.h"

#include <cstdint>
#include <cstring>

#include "api/api_log.h"
#include "api/bluetooth_calls.h"
#include "rp1210/ioctl_records.h"
#include "rp1210/result_codes.h"
#include "rp1210/vci_type.h"
#include "links/bluetooth/bt_scan.h"
#include "links/wifi/wifi_discovery.h"
#include "links/wifi/wifi_ip_settings.h"
#include "links/wifi/wifi_scan.h"
#include "portability/platform_log.h"

namespace velko_rp1210 {

namespace {

// Firmware status of the families 1 to 3, which take no firmware update.
constexpr uint32_t kFirmwareStatusNoUpdate = 6;

bool HasWifi(int family) { return family >= 1 && family <= 3; }
bool IsBluetoothOnly(int family) { return family >= 4 && family <= 6; }

short GetIpAddress(void* output)
{
    if (output == nullptr) return kErrNullParameter;
    return velko_wifi::WiFiDev_GetIpAddress(static_cast<Rp1210IpAddress*>(output)) != 0 ? kErrInvalidIoctlId : 0;
}

short SetIpAddress(void* input)
{
    if (input == nullptr) return kErrNullParameter;
    auto* address = static_cast<Rp1210IpAddress*>(input);
    ApiLogLine("Set ip_v%d address = %.*s\n", address->nType == kIpAddressTypeV4 ? 4 : 6,
               static_cast<int>(kIpAddressWriteMaxChars), address->szAddress);
    return velko_wifi::WiFiDev_SetIpAddress(address) != 0 ? kErrInvalidIoctlId : 0;
}

// The error code of a WiFi listen result: the announcement port's negated
// code (below -1), else 0.
short PortError(int listened) { return listened < -1 ? static_cast<short>(-listened) : 0; }

short WifiScan(void* input, void* output)
{
    if (input == nullptr || output == nullptr) return kErrNullParameter;
    auto* request = static_cast<Rp1210WifiScan*>(input);
    auto* result = static_cast<RP1210WifiScanResult*>(output);
    const int scanned = velko_wifi::WiFiDev_Scan(request, result);
    ApiLogLine("Scan wifi for ip addresses, max_entries = %d, number found = %d\n", request->nMaxEntries,
               result->nCount);
    // A port that cannot be listened on is reported, so that it is not
    // taken for an empty network.
    return PortError(scanned);
}

short Discovery(void* input, void* output)
{
    if (input == nullptr || output == nullptr) return kErrNullParameter;
    auto* request = static_cast<Rp1210Discovery*>(input);
    auto* result = static_cast<RP1210DiscoveryResult*>(output);
    int room = request->nMaxEntries > 0 ? request->nMaxEntries : 0;

    // The Bluetooth entries first, from entry 0 on; never more than the room.
    int bluetooth = velko_bt::ScanBluetooth(request, result);
    if (bluetooth < 0) bluetooth = 0;
    if (bluetooth > room) bluetooth = room;

    // The WiFi families list their WiFi adapters after them: the request's
    // maximum shrinks by the Bluetooth entries, in the caller's record, and
    // the WiFi discovery writes into the record moved on by those entries.
    // Its own count word, which it clears, then falls on the last four bytes
    // of the last Bluetooth entry, after that entry's text.
    int wifi = 0;
    short error = 0;
    if (HasWifi(VciType())) {
        request->nMaxEntries -= bluetooth;
        auto* moved = reinterpret_cast<RP1210DiscoveryResult*>(reinterpret_cast<char*>(result) +
                                                                kScanEntrySize * static_cast<size_t>(bluetooth));
        wifi = velko_wifi::WiFiDev_Discovery(request, moved);
        error = PortError(wifi);
        if (wifi < 0) wifi = 0;
        if (wifi > room - bluetooth) wifi = room - bluetooth;
    }
    result->nCount = bluetooth + wifi;
    ApiLogLine("Scan discovery for VCI type, bt devices = %d, wifi devices = %d\r\n", bluetooth, wifi);
    return error;
}

short FirmwareStatus(void* output)
{
    if (output == nullptr) return kErrNullParameter;
    Rp1210FirmwareStatus status{kFirmwareStatusNoUpdate, 0, 0};
    if (IsBluetoothOnly(VciType())) {
        BluetoothFirmwareStatus(&status.nStatus, &status.nImageSize, &status.nSent);
    }
    memcpy(output, &status, sizeof status);
    return 0;
}

short AdapterType(void* output)
{
    if (output == nullptr) return kErrInvalidClientId;
    int family = VciType();
    __android_log_print(ANDROID_LOG_INFO, "RP1210_TEST", "RP1210_Ioctl g_velko_vci_type = %d", family);
    uint32_t code = AdapterTypeCode(family);
    memcpy(output, &code, sizeof code);
    return 0;
}

}  // namespace

bool IsVendorIoctl(unsigned long id)
{
    switch (id) {
    case kIoctlGetIpAddress:
    case kIoctlSetIpAddress:
    case kIoctlWifiScan:
    case kIoctlDiscovery:
    case kIoctlFirmwareStatus:
    case kIoctlAdapterType:
        return true;
    default:
        return false;
    }
}

short VendorIoctl(unsigned long id, void* input, void* output)
{
    switch (id) {
    case kIoctlGetIpAddress: return GetIpAddress(output);
    case kIoctlSetIpAddress: return SetIpAddress(input);
    case kIoctlWifiScan: return WifiScan(input, output);
    case kIoctlDiscovery: return Discovery(input, output);
    case kIoctlFirmwareStatus: return FirmwareStatus(output);
    case kIoctlAdapterType: return AdapterType(output);
    default: return kErrInvalidIoctlId;
    }
}

}  // namespace velko_rp1210
