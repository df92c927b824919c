// Stand-in for the Bluetooth link's factory until the Bluetooth link is part
// of the build: it makes no link (the device then fails with 134). It is a
// weak definition, so the link's own factory takes its place once linked in;
// delete this file when the Bluetooth link has landed.
#include "core/physical_device.h"

__attribute__((weak)) velko_rp1210::CPhysicalDevice* velko_BtDev_CreateDevice(short, const wchar_t*,
                                                                            const wchar_t*)
{
    return nullptr;
}
