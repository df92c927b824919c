// The exported RP1210 functions of the six adapter families, under names that
// begin with the family's driver name:
//
//   1 pxdr32   2 kov7r32   3 frdr32   4 osrr32   5 tvxr32   6 osr16r32
//
// Every export but SetIniPath and RP1210_ReadVersion first stores its
// family's number in g_velko_vci_type, then forwards to the API core (the
// path setters for SetIniPath and SetDataPath). The families 1 and 3 have no
// RP1210_SetIPAddress; family 1 names its connect proxy pxdr32_Connect_Proxy.
//
// The connect wrapper of each family sets up the INI and data directories
// once per process from g_velko_data_path, accepts only the devices 2 and 3
// (any other: 134) and then calls its proxy; the ioctl wrapper sets up the
// data directory once and calls its proxy.
//
// A C header: a native host includes it (through bindings/velko_rp1210.h).
#pragma once

#define VELKO_DECLARE_FAMILY_EXPORTS(D)                                                                   \
    void D##_SetIniPath(const char* dir);                                                                 \
    void D##_SetDataPath(const char* dir);                                                                \
    short D##_RP1210_ClientConnect(void* hwnd, short device, char* protocol, long txSize, long rxSize,    \
                                   short packetize);                                                      \
    short D##_RP1210_ClientDisconnect(short client);                                                      \
    short D##_RP1210_ReadMessage(short client, char* buffer, short size, short block);                    \
    short D##_RP1210_SendMessage(short client, char* message, short size, short notify, short block);     \
    short D##_RP1210_SendCommand(short command, short client, char* data, short size);                    \
    short D##_RP1210_ReadDetailedVersion(short client, char* apiVersion, char* libraryVersion,            \
                                         char* firmwareVersion);                                          \
    short D##_RP1210_ReadSerialNumber(short client, char* serial);                                        \
    short D##_RP1210_GetErrorMsg(short code, char* text);                                                 \
    short D##_RP1210_GetLastErrorMsg(short code, int* subError, char* text, short client);                \
    short D##_RP1210_GetHardwareStatus(short client, char* buffer, short size, short block);              \
    short D##_RP1210_Ioctl_Proxy(short client, unsigned long id, void* input, void* output);              \
    short D##_RP1210_Ioctl(short client, unsigned long id, void* input, void* output);                    \
    void D##_RP1210_ReadVersion(char* libraryMajor, char* libraryMinor, char* apiMajor, char* apiMinor);

#define VELKO_DECLARE_CONNECT_PROXY(NAME)                                                                 \
    short NAME(void* hwnd, short device, char* protocol, long txSize, long rxSize, short packetize);

#define VELKO_DECLARE_SET_IP_ADDRESS(D) void D##_RP1210_SetIPAddress(short client, const char* address);

#ifdef __cplusplus
extern "C" {
#endif

VELKO_DECLARE_FAMILY_EXPORTS(pxdr32)
VELKO_DECLARE_CONNECT_PROXY(pxdr32_Connect_Proxy)

VELKO_DECLARE_FAMILY_EXPORTS(kov7r32)
VELKO_DECLARE_CONNECT_PROXY(kov7r32_RP1210_ClientConnect_Proxy)
VELKO_DECLARE_SET_IP_ADDRESS(kov7r32)

VELKO_DECLARE_FAMILY_EXPORTS(frdr32)
VELKO_DECLARE_CONNECT_PROXY(frdr32_RP1210_ClientConnect_Proxy)

VELKO_DECLARE_FAMILY_EXPORTS(osrr32)
VELKO_DECLARE_CONNECT_PROXY(osrr32_RP1210_ClientConnect_Proxy)
VELKO_DECLARE_SET_IP_ADDRESS(osrr32)

VELKO_DECLARE_FAMILY_EXPORTS(tvxr32)
VELKO_DECLARE_CONNECT_PROXY(tvxr32_RP1210_ClientConnect_Proxy)
VELKO_DECLARE_SET_IP_ADDRESS(tvxr32)

VELKO_DECLARE_FAMILY_EXPORTS(osr16r32)
VELKO_DECLARE_CONNECT_PROXY(osr16r32_RP1210_ClientConnect_Proxy)
VELKO_DECLARE_SET_IP_ADDRESS(osr16r32)

#ifdef __cplusplus
}  // extern "C"
#endif

#undef VELKO_DECLARE_FAMILY_EXPORTS
#undef VELKO_DECLARE_CONNECT_PROXY
#undef VELKO_DECLARE_SET_IP_ADDRESS
