// What the API core and the path setters ask of the Bluetooth link's
// firmware update: the update progress (vendor ioctl 0x20004) and the
// directory of the firmware images.
#pragma once

#include <cstdint>

namespace velko_rp1210 {

// The firmware-update status, image size and bytes acknowledged of the
// Bluetooth link.
void BluetoothFirmwareStatus(uint32_t* status, uint32_t* size, uint32_t* sent);

// The directory of the firmware images, ending in "/".
void BluetoothSetFirmwarePath(const char* dir);

}  // namespace velko_rp1210
