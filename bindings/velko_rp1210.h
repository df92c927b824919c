// The header of a native RP1210 host: every function a host calls in a
// family library, with C types only, for C and C++.
//
// - The twelve unprefixed RP1210 functions, bound to the library's own
//   family (libpxdr32 1, libkov7r32 2, libosrr32 4, libtvxr32 5,
//   libosr16r32 6).
// - The exports of all six families, prefixed with the driver name
//   (family_exports.h).
// - The data directory and the adapter's Bluetooth address, set before the
//   first connect (path_setters.h, VelkoSetBluetoothAddress).
//
// Results are RP1210's 16-bit values: 0 success, a client ID 0 to 127 from a
// connect, an error code of 128 or more (RP1210_GetErrorMsg names it);
// RP1210_ReadMessage returns the record's length, 0 when none is waiting,
// or an error code negated. Put the checkout's root on the include path.
#pragma once

#include "bindings/family_exports.h"
#include "bindings/path_setters.h"

#ifdef __cplusplus
extern "C" {
#endif

short RP1210_ClientConnect(void* hwnd, short device, char* protocol, long txSize, long rxSize, short packetize);
short RP1210_ClientDisconnect(short client);
short RP1210_ReadMessage(short client, char* buffer, short size, short block);
short RP1210_SendMessage(short client, char* message, short size, short notify, short block);
short RP1210_SendCommand(short command, short client, char* data, short size);
short RP1210_ReadDetailedVersion(short client, char* apiVersion, char* libraryVersion, char* firmwareVersion);
short RP1210_ReadSerialNumber(short client, char* serial);
short RP1210_GetErrorMsg(short code, char* text);
short RP1210_GetLastErrorMsg(short code, int* subError, char* text, short client);
short RP1210_GetHardwareStatus(short client, char* buffer, short size, short block);
short RP1210_Ioctl(short client, unsigned long id, void* input, void* output);
void RP1210_ReadVersion(char* libraryMajor, char* libraryMinor, char* apiMajor, char* apiMinor);

// Parses "%02x:%02x:%02x:%02x:%02x:%02x" (one or two hexadecimal digits a
// pair) and stores the address the Bluetooth link opens: 1, or 0 when the
// text is not six pairs (nothing changed).
int VelkoSetBluetoothAddress(const char* mac);

#ifdef __cplusplus
}
#endif
