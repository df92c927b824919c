#include "bindings/path_setup.h"

#include <cstring>
#include <cwchar>

#include "api/bluetooth_calls.h"
#include "core/ini_names.h"
#include "links/bluetooth/bt_data_path.h"
#include "links/wifi/wifi_ip_settings.h"
#include "portability/platform_log.h"
#include "portability/text_conversion.h"

std::mutex g_velko_path_setup_lock;
char g_velko_data_path[kVelkoDataPathSize] = {};
int g_velko_ini_path_set = 0;
int g_velko_data_path_set = 0;

namespace velko_rp1210 {

namespace {

constexpr const char* kLogTag = "debug_tag";
constexpr size_t kWidePathSize = 4096;

// s_sz_data_path: the data directory as wide text, as Velko_SetDataPath last
// set it; empty from load. Guarded by DataDirectoryLock().
wchar_t s_sz_data_path[kWidePathSize] = {};

// A local static is built on first use, so the lock is ready even for a call made while other
// globals are still being initialised.
std::mutex& DataDirectoryLock()
{
    static std::mutex lock;
    return lock;
}

// dir widened into out (kWidePathSize characters) when it is a text of at
// most maxChars bytes that converts whole; false otherwise.
bool WidenDirectory(const char* dir, size_t maxChars, wchar_t* out)
{
    if (dir == nullptr) {
        return false;
    }
    // Looks at most one byte past the limit, so an overlong text is not scanned to its end: with a
    // limit of 4074, a result of 4075 means too long.
    size_t length = strnlen(dir, maxChars + 1);
    if (length > maxChars) {
        return false;
    }
    return AsciiToMBS(out, dir, static_cast<int>(length)) != 0;
}

void LogRefused(const char* setter, const char* dir, size_t maxChars)
{
    if (dir == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s: no directory given, nothing changed", setter);
        return;
    }
    __android_log_print(ANDROID_LOG_ERROR, kLogTag,
                        "%s: directory refused (more than %zu bytes or not a valid text), nothing changed",
                        setter, maxChars);
}

}  // namespace

bool StoreDataPath(const char* dir)
{
    if (dir == nullptr) {
        return false;
    }
    // A text of 1023 bytes passes; a result of 1024 means no terminator was found within the room.
    size_t length = strnlen(dir, kVelkoDataPathSize);
    if (length >= kVelkoDataPathSize) {
        return false;
    }
    // Taken after the checks, so a refused text changes nothing. The mutex is not recursive: a
    // thread that already holds it must not call this.
    std::lock_guard<std::mutex> hold(g_velko_path_setup_lock);
    memcpy(g_velko_data_path, dir, length);
    g_velko_data_path[length] = '\0';
    return true;
}

void BuildDirectoryText(char* out)
{
    // Takes no lock, as the caller's would be locked twice. The longest path, 1023 bytes, fills
    // out exactly with the slash and the NUL; an empty path gives "/".
    size_t length = strnlen(g_velko_data_path, kVelkoDataPathSize - 1);
    memcpy(out, g_velko_data_path, length);
    out[length] = '/';
    out[length + 1] = '\0';
}

bool CopyDataDirectory(wchar_t* out, size_t size)
{
    if (out == nullptr || size == 0) {
        return false;
    }
    std::lock_guard<std::mutex> hold(DataDirectoryLock());
    size_t length = wcslen(s_sz_data_path);
    // The terminator needs a place too: 10 characters fit a size of 11 but not of 10. On refusal
    // out becomes an empty text.
    if (length >= size) {
        out[0] = L'\0';
        return false;
    }
    wmemcpy(out, s_sz_data_path, length + 1);
    return true;
}

// The flag may change once the lock is released, so code that tests and then sets it must hold the
// lock itself across both steps.
int IniPathSetUp()
{
    std::lock_guard<std::mutex> hold(g_velko_path_setup_lock);
    return g_velko_ini_path_set;
}

int DataPathSetUp()
{
    std::lock_guard<std::mutex> hold(g_velko_path_setup_lock);
    return g_velko_data_path_set;
}

}  // namespace velko_rp1210

using namespace velko_rp1210;

extern "C" void VelkoSetDataPath(const char* dir)
{
    if (!StoreDataPath(dir)) {
        LogRefused("VelkoSetDataPath", dir, kVelkoDataPathSize - 1);
    }
}

extern "C" void Velko_SetIniPath(const char* dir)
{
    wchar_t wide[kWidePathSize];
    if (!WidenDirectory(dir, kIniDirectoryMaxChars, wide)) {
        LogRefused("Velko_SetIniPath", dir, kIniDirectoryMaxChars);
        return;
    }
    if (!SetIniDirectory(wide)) {
        LogRefused("Velko_SetIniPath", dir, kIniDirectoryMaxChars);
        return;
    }
    // Reached only when the INI names took the directory, so a refusal leaves the firmware path as
    // it was.
    BluetoothSetFirmwarePath(dir);
}

extern "C" void Velko_SetDataPath(const char* dir)
{
    wchar_t wide[kWidePathSize];
    if (!WidenDirectory(dir, kIniDirectoryMaxChars, wide)) {
        LogRefused("Velko_SetDataPath", dir, kIniDirectoryMaxChars);
        return;
    }
    {
        // Held in its own scope for the copy alone, so the link setters below run without it. The
        // copy fits because both arrays have kWidePathSize characters.
        std::lock_guard<std::mutex> hold(DataDirectoryLock());
        wcscpy(s_sz_data_path, wide);
    }
    velko_wifi::WiFiDev_SetPairKitPath(wide);
    velko_bt::BtDev_SetDataPath(dir);
    // Checks and widens dir again under the same limit. A refusal by SetIniDirectory at this point
    // does not undo the steps above.
    Velko_SetIniPath(dir);
}
