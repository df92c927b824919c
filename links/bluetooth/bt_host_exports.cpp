// Exported entry points kept for hosts that drive the Bluetooth link's
// transport themselves: the link keeps what they give and never uses it.
#include "links/bluetooth/bt_host_exports.h"

velko_bt_open_fp g_velko_open_fp = nullptr;
velko_bt_close_fp g_velko_close_fp = nullptr;
velko_bt_read_fp g_velko_read_fp = nullptr;
velko_bt_write_fp g_velko_write_fp = nullptr;

extern "C" void velko_SetBtDriverInterface(velko_bt_open_fp open, velko_bt_close_fp close, velko_bt_read_fp read,
                                           velko_bt_write_fp write)
{
    g_velko_open_fp = open;
    g_velko_close_fp = close;
    g_velko_read_fp = read;
    g_velko_write_fp = write;
}

extern "C" void* velko_SetBtObject(void* object)
{
    return object;
}
