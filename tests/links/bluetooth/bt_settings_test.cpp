// The Bluetooth link's settings from the host: the adapter address, the data
// directory's empty "bt_debug.dat" (kept open until the first close of a
// link), and the entry points kept for hosts.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "links/bluetooth/bt_data_path.h"
#include "links/bluetooth/bt_host_exports.h"
#include "rp1210/bluetooth_address.h"
#include "support/log_capture_scope.h"

using velko_test::LogCaptureScope;

// Under C linkage the parameter types are not part of the symbol, so a signature that drifts from
// the definition still links; keep the two in step by hand.
extern "C" int VelkoSetBluetoothAddress(const char* mac);

// The reading of the address text has its own tests (tests/rp1210/): here
// only that the host's setter hands the text over and passes the result on.
TEST(BtAdapterAddress, TheHostsSetterStoresWhatTheReadingTakes)
{
    struct Case {
        const char* text;
        int result;
        uint8_t stored[6];
    };
    const Case cases[] = {
        {"01:02:03:0A:0B:0C", 1, {0x01, 0x02, 0x03, 0x0A, 0x0B, 0x0C}},
        {"zz:02:03:04:05:06", 0, {0x01, 0x02, 0x03, 0x0A, 0x0B, 0x0C}},
        {nullptr, 0, {0x01, 0x02, 0x03, 0x0A, 0x0B, 0x0C}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VelkoSetBluetoothAddress(c.text), c.result) << (c.text ? c.text : "null");
        uint8_t now[6];
        velko_rp1210::CopyBluetoothAddress(now);
        EXPECT_EQ(std::memcmp(now, c.stored, 6), 0) << (c.text ? c.text : "null");
    }
}

namespace {

// Whether a descriptor of this process is open on path.
bool HeldOpen(const std::string& path)
{
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return false;
    bool held = false;
    while (dirent* entry = readdir(fds)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && path == std::string(target, static_cast<size_t>(n))) held = true;
    }
    closedir(fds);
    return held;
}

}  // namespace

TEST(BtDataPath, CreatesAnEmptyDebugFileReplacingAnOldOneAndKeepsItOpenUntilClosed)
{
    char dir[] = "/tmp/velko-bt-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/bt_debug.dat";
    {
        std::ofstream old(file);
        old << "old contents";
    }
    EXPECT_FALSE(velko_bt::BtDataPathSet());
    velko_bt::BtDev_SetDataPath((std::string(dir) + "/").c_str());
    EXPECT_TRUE(velko_bt::BtDataPathSet());
    {
        std::ifstream in(file, std::ios::binary | std::ios::ate);
        ASSERT_TRUE(in.good());
        EXPECT_EQ(in.tellg(), 0);
    }
    EXPECT_TRUE(HeldOpen(file));
    velko_bt::CloseBtDebugFile();
    EXPECT_FALSE(HeldOpen(file));
    velko_bt::CloseBtDebugFile();  // nothing left to close
    EXPECT_TRUE(velko_bt::BtDataPathSet());
    unlink(file.c_str());
    rmdir(dir);
}

// The path of the file is kept in 4096 bytes with its terminator: a
// directory that leaves no room for the file name is refused whole, and the
// data path stays unset.
TEST(BtDataPath, ADirectoryWithNoRoomForTheFileNameIsRefused)
{
    const size_t room = 4096 - sizeof("bt_debug.dat");
    LogCaptureScope log;
    for (const size_t length : {room + 1, size_t{5000}}) {
        velko_bt::BtDev_SetDataPath(std::string(length, 'd').c_str());
        EXPECT_FALSE(velko_bt::BtDataPathSet()) << length;
    }
    EXPECT_EQ(log.Texts("debug_tag"),
              std::vector<std::string>(2, "Bluetooth data path refused: longer than " + std::to_string(room) + " bytes"));
    // The longest that fits is taken (no such directory: the file is not
    // made, the path is set).
    velko_bt::BtDev_SetDataPath(std::string(room, 'd').c_str());
    EXPECT_TRUE(velko_bt::BtDataPathSet());
}

TEST(BtHostExports, AreKeptAndNeverUsed)
{
    int object = 0;
    EXPECT_EQ(velko_SetBtObject(&object), &object);
    velko_SetBtDriverInterface(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(g_velko_open_fp, nullptr);
}
