// What the API core and the path setters ask of the Bluetooth link: the
// paired-adapter scan (the Bluetooth half of vendor ioctl 0x20003), the
// firmware-update progress (0x20004) and the firmware and data directories.
//
// The Bluetooth link is not part of this build yet. Until it is, these calls
// answer as a process with no Bluetooth adapter would: the scan finds none,
// the firmware status is "no update" and the directories are not kept.
#pragma once

#include <cstdint>

#include "rp1210/ioctl_records.h"

namespace velko_rp1210 {

// Paired adapters of the current family as discovery entries from entry 0
// on; the number of entries written (0 here).
int BluetoothScan(Rp1210Discovery* request, RP1210DiscoveryResult* result);

// The firmware-update status, image size and bytes sent of the Bluetooth
// link (status 6, "no firmware update", 0 and 0 here).
void BluetoothFirmwareStatus(uint32_t* status, uint32_t* size, uint32_t* sent);

// The directory of the firmware images and the data directory, each ending
// in "/" (not kept here).
void BluetoothSetFirmwarePath(const char* dir);
void BluetoothSetDataPath(const char* dir);

}  // namespace velko_rp1210
