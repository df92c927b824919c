// The RP1210 API core: each RP1210 entry point once for all six adapter
// families. The family exports store the family number first and forward
// here; the core turns the client ID into a client through g_Connections,
// calls it, gives the look-up's reference back, writes the call into the
// client log and returns the client's result.
//
// Connects run one at a time under s_ConnectLock, sends under s_SendLock
// (held also while a blocking send waits); the other calls take no process
// lock. The vendor ioctls 0x20000 to 0x20006 (but 0x20005) are answered here
// without a client.
//
// Results are RP1210's 16-bit values: 0 success, a client ID 0 to 127 from a
// connect, an error code of 128 or more; RP1210_ReadMessage returns a byte
// count or an error code negated. None of the functions throws.
#pragma once

#include "portability/dcritical_section.h"

namespace velko_rp1210 {

// The connect lock and the send lock, static objects built at load, the send
// lock first.
extern DCriticalSection s_SendLock;
extern DCriticalSection s_ConnectLock;

short RP1210_ClientConnect(void* hwnd, short device, char* protocol, long txSize, long rxSize,
                           short packetize);
short RP1210_ClientDisconnect(short client);
short RP1210_SendMessage(short client, char* message, short size, short notify, short block);
short RP1210_ReadMessage(short client, char* buffer, short size, short block);
short RP1210_SendCommand(short command, short client, char* data, short size);
short RP1210_GetHardwareStatus(short client, char* buffer, short size, short block);
short RP1210_Ioctl(short client, unsigned long id, void* input, void* output);

// Closes the client table and disconnects every client; nothing in the
// library calls it and no export leads to it.
void RP1210_Shutdown();

// Error names and versions. A null output pointer gives 601 and nothing is
// written; the firmware and serial texts are copied bounded to the adapter
// link's fields.
short RP1210_GetErrorMsg(short code, char* text);
short RP1210_GetLastErrorMsg(short code, int* subError, char* text, short client);
void RP1210_ReadVersion(char* libraryMajor, char* libraryMinor, char* apiMajor, char* apiMinor);
short RP1210_ReadDetailedVersion(short client, char* apiVersion, char* libraryVersion,
                                 char* firmwareVersion);
short RP1210_ReadSerialNumber(short client, char* serial);

}  // namespace velko_rp1210
