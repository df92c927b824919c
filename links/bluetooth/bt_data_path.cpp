/*
 * Keeps one process-wide debug file: setting a directory builds the path, closes the file held
 * before and opens the new one, and a later close call releases it. Path, handle and flag share
 * one lock, so calls from different threads cannot interleave.
 */
#include "links/bluetooth/bt_data_path.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "portability/platform_log.h"

namespace velko_bt {

namespace {

constexpr size_t kPathSize = 4096;
const char kFileName[] = "bt_debug.dat";

// Guards the path, the file and the flag.
std::mutex& DataPathLock()
{
    static std::mutex lock;
    return lock;
}
char s_path[kPathSize] = {};
FILE* s_file = nullptr;
bool s_set = false;

}  // namespace

void BtDev_SetDataPath(const char* dir)
{
    if (dir == nullptr) {
        return;
    }
    const size_t length = strnlen(dir, kPathSize);
    // sizeof counts the terminator, 13 bytes in all: a 4083-character directory just fits (4083 +
    // 13 = 4096), while 4084 is refused and the earlier path and file stay as they were.
    if (length + sizeof(kFileName) > kPathSize) {
        __android_log_print(ANDROID_LOG_ERROR, "debug_tag", "Bluetooth data path refused: longer than %zu bytes",
                            kPathSize - sizeof(kFileName));
        return;
    }
    std::lock_guard<std::mutex> hold(DataPathLock());
    std::memcpy(s_path, dir, length);
    std::memcpy(s_path + length, kFileName, sizeof(kFileName));
    if (s_file != nullptr) {
        std::fclose(s_file);
    }
    s_file = std::fopen(s_path, "wb");
    std::printf(s_file != nullptr ? "opened %s\n" : "Failed to open %s\n", s_path);
    std::fflush(stdout);
    // Records that a path was accepted, even when fopen failed.
    s_set = true;
}

void CloseBtDebugFile()
{
    std::lock_guard<std::mutex> hold(DataPathLock());
    if (s_file != nullptr) {
        std::fclose(s_file);
        s_file = nullptr;
    }
}

bool BtDataPathSet()
{
    std::lock_guard<std::mutex> hold(DataPathLock());
    return s_set;
}

}  // namespace velko_bt
