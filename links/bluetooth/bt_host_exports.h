// velko_SetBtDriverInterface and velko_SetBtObject, exported for hosts.
#pragma once

#include <cstdint>

extern "C" {
typedef int (*velko_bt_open_fp)(void);
typedef int (*velko_bt_close_fp)(void);
typedef int (*velko_bt_read_fp)(uint8_t* buffer, int length);
typedef int (*velko_bt_write_fp)(const uint8_t* data, int length);

extern velko_bt_open_fp g_velko_open_fp;
extern velko_bt_close_fp g_velko_close_fp;
extern velko_bt_read_fp g_velko_read_fp;
extern velko_bt_write_fp g_velko_write_fp;

// Keeps the four functions; the link never calls them.
void velko_SetBtDriverInterface(velko_bt_open_fp open, velko_bt_close_fp close, velko_bt_read_fp read,
                                velko_bt_write_fp write);
// Keeps nothing; returns the object.
void* velko_SetBtObject(void* object);
}
