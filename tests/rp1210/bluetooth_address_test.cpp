// The configured Bluetooth address: what the "%02x:..." reading accepts, and
// that a text that does not convert leaves the stored address alone.
#include "rp1210/bluetooth_address.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace {

using Address = std::array<uint8_t, kBluetoothAddressSize>;
using velko_rp1210::CopyBluetoothAddress;
using velko_rp1210::StoreBluetoothAddress;

Address Stored()
{
    Address a{};
    CopyBluetoothAddress(a.data());
    return a;
}

TEST(BluetoothAddress, TextsThatConvert)
{
    struct Case {
        const char* text;
        Address expected;
    };
    const Case cases[] = {
        {"01:02:03:0A:0B:0C", {0x01, 0x02, 0x03, 0x0A, 0x0B, 0x0C}},
        {"1:2:3:4:5:6", {1, 2, 3, 4, 5, 6}},
        {"ff:ee:dd:cc:bb:aa", {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA}},
        // Two digits a number: the third digit is left unread.
        {"00:11:22:33:44:556", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StoreBluetoothAddress(c.text), 1) << c.text;
        EXPECT_EQ(Stored(), c.expected) << c.text;
    }
}

TEST(BluetoothAddress, TextsThatDoNotConvertChangeNothing)
{
    ASSERT_EQ(StoreBluetoothAddress("01:02:03:0A:0B:0C"), 1);
    const Address before = Stored();
    for (const char* text : {"01:02:03:0A:0B", "", "01-02-03-0A-0B-0C", "zz:02:03:0A:0B:0C", "01:02:03:0A:0B:",
                             "010:02:03:0A:0B:0C"}) {
        EXPECT_EQ(StoreBluetoothAddress(text), 0) << text;
        EXPECT_EQ(Stored(), before) << text;
    }
    EXPECT_EQ(StoreBluetoothAddress(nullptr), 0);
    EXPECT_EQ(Stored(), before);
}

}  // namespace
