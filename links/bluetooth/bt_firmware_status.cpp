#include "links/bluetooth/bt_firmware_status.h"

#include <cstring>
#include <mutex>

#include "links/bluetooth/bt_firmware_image.h"

namespace velko_bt {

// No link yet: no update to report.
std::atomic<int32_t> g_fw_stat{kFwNoUpdate};
std::atomic<int32_t> g_fw_size{0};
std::atomic<int32_t> g_fw_completed{0};

namespace {
std::mutex g_fwPathLock;
std::string g_fwPathBase;  // guarded by g_fwPathLock
std::string g_fwPath;      // guarded by g_fwPathLock
}  // namespace

void BtDev_SetFirmwarePath(const char* dir)
{
    std::lock_guard<std::mutex> hold(g_fwPathLock);
    // Only the directory changes here; an image path built earlier stays until the next
    // BuildFirmwarePath.
    g_fwPathBase.clear();
    if (dir != nullptr && strnlen(dir, kFirmwarePathSize) < kFirmwarePathSize) {
        g_fwPathBase = dir;
    }
}

void BtDev_GetFirmwareStatus(unsigned* status, unsigned* size, unsigned* sent)
{
    if (status != nullptr) *status = static_cast<unsigned>(g_fw_stat.load());
    if (size != nullptr) *size = static_cast<unsigned>(g_fw_size.load());
    if (sent != nullptr) *sent = static_cast<unsigned>(g_fw_completed.load());
}

namespace {
std::string ImagePathLocked(const char* imageName)
{
    if (imageName == nullptr || g_fwPathBase.empty() ||
        g_fwPathBase.size() + std::strlen(imageName) >= kFirmwarePathSize) {
        return std::string();
    }
    return g_fwPathBase + imageName;
}
}  // namespace

std::string FirmwareImagePath(const char* imageName)
{
    std::lock_guard<std::mutex> hold(g_fwPathLock);
    return ImagePathLocked(imageName);
}

bool BuildFirmwarePath(const char* imageName)
{
    std::lock_guard<std::mutex> hold(g_fwPathLock);
    g_fwPath = ImagePathLocked(imageName);
    return !g_fwPath.empty();
}

std::string FirmwarePath()
{
    std::lock_guard<std::mutex> hold(g_fwPathLock);
    return g_fwPath;
}

}  // namespace velko_bt
