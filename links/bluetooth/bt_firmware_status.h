// The process-wide firmware-update values of the Bluetooth link: the
// firmware directory, the path of the image of the adapter last identified,
// and the status, image size and bytes acknowledged that vendor ioctl
// 0x20004 reports.
//
// Threads and locks: the directory and the image path are written by the
// path setter and the identifying thread and read by the updating thread,
// under g_fwPathLock (a leaf lock). The three counters are atomics, written
// by the updating thread and read by the API core.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace velko_bt {

// Size of the directory and image-path buffers, NUL included.
constexpr size_t kFirmwarePathSize = 4096;

extern std::atomic<int32_t> g_fw_stat;
extern std::atomic<int32_t> g_fw_size;
extern std::atomic<int32_t> g_fw_completed;

// Keeps dir as the firmware directory. A null text, or one that does not fit
// kFirmwarePathSize with its NUL, leaves no directory (no image is found)
// rather than a cut one.
void BtDev_SetFirmwarePath(const char* dir);

// Copies the status, the image size and the bytes acknowledged.
void BtDev_GetFirmwareStatus(unsigned* status, unsigned* size, unsigned* sent);

// The firmware directory followed by imageName; empty when there is no
// directory or the path does not fit kFirmwarePathSize.
std::string FirmwareImagePath(const char* imageName);

// Makes FirmwareImagePath(imageName) the image path of the adapter last
// identified; false (and no image path) when it is empty.
bool BuildFirmwarePath(const char* imageName);

// The image path last built; empty when there is none.
std::string FirmwarePath();

}  // namespace velko_bt
