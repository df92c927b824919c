// Stand-in link factories until the WiFi and Bluetooth links are part of the
// build: both make no link (the device then fails with 134). They are weak
// definitions, so the links' own factories take their place as soon as they
// are linked in; delete this file when both links have landed.
#include "core/physical_device.h"

namespace velko_wifi {

__attribute__((weak)) velko_rp1210::CPhysicalDevice* WifiDev_CreateDevice(short, const wchar_t*, const wchar_t*)
{
    return nullptr;
}

}  // namespace velko_wifi

__attribute__((weak)) velko_rp1210::CPhysicalDevice* velko_BtDev_CreateDevice(short, const wchar_t*,
                                                                            const wchar_t*)
{
    return nullptr;
}
