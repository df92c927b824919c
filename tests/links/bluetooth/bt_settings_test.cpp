// The Bluetooth link's settings from the host: the adapter address, the data
// directory's empty "bt_debug.dat", and the entry points kept for hosts.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "links/bluetooth/bt_data_path.h"
#include "links/bluetooth/bt_host_exports.h"
#include "rp1210/bluetooth_address.h"

// Under C linkage the parameter types are not part of the symbol, so a signature that drifts from
// the definition still links; keep the two in step by hand.
extern "C" int VelkoSetBluetoothAddress(const char* mac);

TEST(BtAdapterAddress, SixHexNumbersOfUpToTwoDigitsOrNothingChanges)
{
    struct Case {
        const char* text;
        int result;
        uint8_t stored[6];
    };
    // The rows run in order against one stored address. The last three are refused and expect the
    // bytes left by the third row, so moving or inserting a row changes what they must hold.
    const Case cases[] = {
        {"01:02:03:0A:0B:0C", 1, {0x01, 0x02, 0x03, 0x0A, 0x0B, 0x0C}},
        {"1:2:3:4:5:6", 1, {1, 2, 3, 4, 5, 6}},
        {"aa:bb:cc:dd:ee:ff", 1, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
        {"01:02:03:04:05", 0, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
        {"zz:02:03:04:05:06", 0, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
        {nullptr, 0, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VelkoSetBluetoothAddress(c.text), c.result) << (c.text ? c.text : "null");
        uint8_t now[6];
        velko_rp1210::CopyBluetoothAddress(now);
        EXPECT_EQ(std::memcmp(now, c.stored, 6), 0) << (c.text ? c.text : "null");
    }
}

TEST(BtDataPath, CreatesAnEmptyDebugFileReplacingAnOldOne)
{
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/velko-bt-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/bt_debug.dat";
    {
        // The inner scope closes the stream, which puts the old text on disk before the data path
        // is set.
        std::ofstream old(file);
        old << "old contents";
    }
    EXPECT_FALSE(velko_bt::BtDataPathSet());
    velko_bt::BtDev_SetDataPath((std::string(dir) + "/").c_str());
    EXPECT_TRUE(velko_bt::BtDataPathSet());
    // Opened at its end, the stream's position is the file's size, so 0 shows that the old text is
    // gone.
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    ASSERT_TRUE(in.good());
    EXPECT_EQ(in.tellg(), 0);
    velko_bt::CloseBtDebugFile();
    velko_bt::CloseBtDebugFile();  // closed once
    // rmdir removes only an empty directory, so the file goes first.
    unlink(file.c_str());
    rmdir(dir);

    // A directory that leaves no room for the file name is refused.
    const std::string tooLong(5000, 'd');
    velko_bt::BtDev_SetDataPath(tooLong.c_str());
}

TEST(BtHostExports, AreKeptAndNeverUsed)
{
    int object = 0;
    EXPECT_EQ(velko_SetBtObject(&object), &object);
    velko_SetBtDriverInterface(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(g_velko_open_fp, nullptr);
}
