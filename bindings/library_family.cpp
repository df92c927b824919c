// The twelve unprefixed RP1210 exports of one library, bound to the library's
// own adapter family, which the build gives as VELKO_LIBRARY_FAMILY: libpxdr32
// 1, libkov7r32 2, libosrr32 4, libtvxr32 5, libosr16r32 6. This file is
// compiled once per library and only there.
#include "bindings/velko_rp1210.h"

#if !defined(VELKO_LIBRARY_FAMILY)
#error "VELKO_LIBRARY_FAMILY must name the library's adapter family"
#elif VELKO_LIBRARY_FAMILY == 1
// Token pasting puts the family's prefix before the name, so VELKO_FAMILY_EXPORT(RP1210_Ioctl)
// becomes pxdr32_RP1210_Ioctl. The preprocessor makes the choice, so no call tests the family at
// run time.
#define VELKO_FAMILY_EXPORT(name) pxdr32_##name
#elif VELKO_LIBRARY_FAMILY == 2
#define VELKO_FAMILY_EXPORT(name) kov7r32_##name
#elif VELKO_LIBRARY_FAMILY == 4
// No branch takes 3, so a build that gives it stops at the last #error, like any other unlisted
// number.
#define VELKO_FAMILY_EXPORT(name) osrr32_##name
#elif VELKO_LIBRARY_FAMILY == 5
#define VELKO_FAMILY_EXPORT(name) tvxr32_##name
#elif VELKO_LIBRARY_FAMILY == 6
#define VELKO_FAMILY_EXPORT(name) osr16r32_##name
#else
#error "VELKO_LIBRARY_FAMILY is not the family of a library of this build"
#endif

extern "C" {

// Hands its arguments on unchanged and returns the family's result as it is; nothing is checked
// here. The C linkage of the block keeps the exported name unmangled, so a host can look it up as
// written.
short RP1210_ClientConnect(void* hwnd, short device, char* protocol, long txSize, long rxSize, short packetize)
{
    return VELKO_FAMILY_EXPORT(RP1210_ClientConnect)(hwnd, device, protocol, txSize, rxSize, packetize);
}

short RP1210_ClientDisconnect(short client)
{
    return VELKO_FAMILY_EXPORT(RP1210_ClientDisconnect)(client);
}

short RP1210_ReadMessage(short client, char* buffer, short size, short block)
{
    return VELKO_FAMILY_EXPORT(RP1210_ReadMessage)(client, buffer, size, block);
}

short RP1210_SendMessage(short client, char* message, short size, short notify, short block)
{
    return VELKO_FAMILY_EXPORT(RP1210_SendMessage)(client, message, size, notify, block);
}

// The command comes before the client and both are shorts, so swapped arguments would still
// compile.
short RP1210_SendCommand(short command, short client, char* data, short size)
{
    return VELKO_FAMILY_EXPORT(RP1210_SendCommand)(command, client, data, size);
}

// The three texts come without sizes, so the caller's buffers must have room for whatever the
// family function writes.
short RP1210_ReadDetailedVersion(short client, char* apiVersion, char* libraryVersion, char* firmwareVersion)
{
    return VELKO_FAMILY_EXPORT(RP1210_ReadDetailedVersion)(client, apiVersion, libraryVersion, firmwareVersion);
}

short RP1210_ReadSerialNumber(short client, char* serial)
{
    return VELKO_FAMILY_EXPORT(RP1210_ReadSerialNumber)(client, serial);
}

short RP1210_GetErrorMsg(short code, char* text)
{
    return VELKO_FAMILY_EXPORT(RP1210_GetErrorMsg)(code, text);
}

// Here the client comes last and the code first, again both shorts.
short RP1210_GetLastErrorMsg(short code, int* subError, char* text, short client)
{
    return VELKO_FAMILY_EXPORT(RP1210_GetLastErrorMsg)(code, subError, text, client);
}

short RP1210_GetHardwareStatus(short client, char* buffer, short size, short block)
{
    return VELKO_FAMILY_EXPORT(RP1210_GetHardwareStatus)(client, buffer, size, block);
}

// No lengths are passed, so both buffers must already be as large as the records of this id.
short RP1210_Ioctl(short client, unsigned long id, void* input, void* output)
{
    return VELKO_FAMILY_EXPORT(RP1210_Ioctl)(client, id, input, output);
}

void RP1210_ReadVersion(char* libraryMajor, char* libraryMinor, char* apiMajor, char* apiMinor)
{
    VELKO_FAMILY_EXPORT(RP1210_ReadVersion)(libraryMajor, libraryMinor, apiMajor, apiMinor);
}

}  // extern "C"
