#include "api/core_client_calls.h"

// Until the driver's client is built in, no client exists: every look-up
// finds none and a connect cannot make one.
namespace velko_rp1210 {
CClient* FindClient(short) { return nullptr; }
void ReleaseClientReference(CClient*) {}
int32_t ClientReferenceCount(CClient*) { return 1; }
int ConnectedClientCount() { return 0; }
void ShutDownClientTable() {}
CClient* NewClient() { return nullptr; }
short ConnectClient(CClient*, void*, short, char*, long, long, short) { return 133; }
short DisconnectClient(CClient*) { return 129; }
short SendClientMessage(CClient*, char*, short, short, short) { return 129; }
short ReadClientMessage(CClient*, char*, short, short) { return -129; }
short SendClientCommand(CClient*, short, char*, short) { return 129; }
short ClientHardwareStatus(CClient*, char*, short, short) { return 129; }
short ClientIoctl(CClient*, unsigned long, void*, void*) { return 129; }
void CopyClientFirmwareField(CClient*, char* out) { out[0] = '\0'; }
void CopyClientSerialField(CClient*, char* out) { out[0] = '\0'; }
}
