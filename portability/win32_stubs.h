// Atomic counters, socket start-up and the other Windows-style calls of the
// library's surface that the driver itself does not depend on.
//
// The functions declared extern "C" here belong to every library's exported
// surface under their C names (bindings/exports.txt), for hosts; the driver
// itself does not call them.
#pragma once

#include <cstdint>

#include "portability/win32_types.h"

// Atomically add or subtract 1 and return the new value (0 for null).
LONG InterlockedIncrement(volatile LONG* p);
LONG InterlockedDecrement(volatile LONG* p);

constexpr int WSADESCRIPTION_LEN = 256;
constexpr int WSASYS_STATUS_LEN = 128;
constexpr int WSAVERNOTSUPPORTED = 10092;

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
    USHORT iMaxSockets;
    USHORT iMaxUdpDg;
    char* lpVendorInfo;
};

// Fills data (version and highest version the requested one, description
// "VELKO VxWorks Socket Wrapper", 64 sockets, datagrams of 8192 bytes);
// 0, or WSAVERNOTSUPPORTED for null data.
extern "C" int WSAStartup(WORD version, WSADATA* data);
extern "C" int WSACleanup();
// Prints the current error number's description to standard error, prefixed
// "WSAGetLastError", and returns the error number.
int WSAGetLastError();
extern "C" int GetComputerName();
// Formats into a 256-byte scratch buffer and discards it; the formatted
// length.
extern "C" int DbgMsg(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The process's own executable path as wide text in buffer, which holds
// size characters (the path is cut to fit, always terminated). 1 on success,
// 0 when it cannot be read or converted (or for a null buffer or size 0).
extern "C" int GetModuleFileName(void* module, wchar_t* buffer, DWORD size);
// Runs start(argument) on a new OS thread and waits for it to end; 0, or
// WAIT_TIMEOUT (258) when creating or joining fails.
extern "C" DWORD CreateThread(void* (*start)(void*), void* argument);
