// What the API core asks of the client table and of a client, in one place:
// look-up and release of a client by ID, the table's client count, a new
// client and its connect, and the client operations behind each RP1210 call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velko_rp1210 {

class CClient;

// The client listed under id with one reference added, or null.
CClient* FindClient(short id);
// Gives one reference back (the last one deletes the client).
void ReleaseClientReference(CClient* client);
// The client's reference count as it stands now.
int32_t ClientReferenceCount(CClient* client);
// Number of clients the client table lists.
int ConnectedClientCount();
// Closes the client table and disconnects every client left.
void ShutDownClientTable();

// A new client, held by its creator's one reference; null when memory runs
// out.
CClient* NewClient();
short ConnectClient(CClient* client, void* hwnd, short device, char* protocol, long txSize, long rxSize,
                    short packetize);
short DisconnectClient(CClient* client);
short SendClientMessage(CClient* client, char* message, short size, short notify, short block);
short ReadClientMessage(CClient* client, char* buffer, short size, short block);
short SendClientCommand(CClient* client, short command, char* data, short size);
short ClientHardwareStatus(CClient* client, char* buffer, short size, short block);
short ClientIoctl(CClient* client, unsigned long id, void* input, void* output);

// The adapter link's firmware version and serial number fields of the
// client's device, copied whole into out (32 and 17 bytes, always ending in
// a NUL); empty texts when the client has no device or link.
constexpr size_t kClientFirmwareFieldSize = 32;
constexpr size_t kClientSerialFieldSize = 17;
void CopyClientFirmwareField(CClient* client, char* out);
void CopyClientSerialField(CClient* client, char* out);
// True once the client's disconnect has begun: the identity calls then
// answer as for an unknown client.
bool ClientDisconnectBegun(CClient* client);

}  // namespace velko_rp1210
