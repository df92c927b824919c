// What the API core and the path setters ask of the Bluetooth link's
// firmware update: the update progress (vendor ioctl 0x20004) and the
// directory of the firmware images.
//
// The firmware update is not part of this build yet. Until it is, these
// calls answer as a process whose adapters take no update would: the status
// is "no update" and the firmware directory is not kept.
#pragma once

#include <cstdint>

namespace velko_rp1210 {

// The firmware-update status, image size and bytes sent of the Bluetooth
// link (status 6, "no firmware update", 0 and 0 here).
void BluetoothFirmwareStatus(uint32_t* status, uint32_t* size, uint32_t* sent);

// The directory of the firmware images, ending in "/" (not kept here).
void BluetoothSetFirmwarePath(const char* dir);

}  // namespace velko_rp1210
