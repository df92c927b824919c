/*
 * Passes plain function calls on to the client table and to client objects, so that callers can
 * work with a CClient pointer alone. Operations of the derived class go through a checked cast
 * first, and a null or foreign client comes back as an error code or false. Disconnecting and
 * sending a command call the client directly and need a non-null pointer.
 */
#include "api/core_client_calls.h"

#include <cstring>
#include <new>

#include "api/client.h"
#include "core/connections.h"
#include "rp1210/result_codes.h"
#include "core/device.h"
#include "core/physical_device.h"

namespace velko_rp1210 {

namespace {

// Every client the table lists is the driver's own client.
CRp1210Client* Full(CClient* client) { return dynamic_cast<CRp1210Client*>(client); }

// The client's adapter link, or null.
CPhysicalDevice* LinkOf(CClient* client)
{
    // Both steps may give null: a client without a device, and a device without a link.
    CDevice* device = client != nullptr ? client->Device() : nullptr;
    return device != nullptr ? device->Link() : nullptr;
}

}  // namespace

CClient* FindClient(short id) { return g_Connections.GetClient(id); }

void ReleaseClientReference(CClient* client)
{
    if (client != nullptr) client->Release();
}

int32_t ClientReferenceCount(CClient* client) { return client != nullptr ? client->RefCount() : 0; }

int ConnectedClientCount() { return g_Connections.Count(); }

void ShutDownClientTable() { g_Connections.Shutdown(); }

// With nothrow, a failed allocation of the object gives null instead of throwing.
CClient* NewClient() { return new (std::nothrow) CRp1210Client(0); }

short ConnectClient(CClient* client, void* hwnd, short device, char* protocol, long txSize, long rxSize,
                    short packetize)
{
    // Casting null gives null, so the result of a failed NewClient may be passed in unchecked and
    // ends as kErrNotEnoughMemory.
    CRp1210Client* full = Full(client);
    if (full == nullptr) return kErrNotEnoughMemory;
    return full->Connect(hwnd, device, protocol, txSize, rxSize, packetize, 0);
}

short DisconnectClient(CClient* client) { return client->Disconnect(); }

short SendClientMessage(CClient* client, char* message, short size, short notify, short block)
{
    CRp1210Client* full = Full(client);
    return full != nullptr ? full->SendMessage(message, size, notify, block) : kErrInvalidClientId;
}

short ReadClientMessage(CClient* client, char* buffer, short size, short block)
{
    CRp1210Client* full = Full(client);
    // The code is negated because a read's result of zero or more is a byte count; the other calls
    // here return it as it is.
    return full != nullptr ? full->ReadMessage(buffer, size, block) : static_cast<short>(-kErrInvalidClientId);
}

short SendClientCommand(CClient* client, short command, char* data, short size)
{
    return client->SendCommand(command, data, size, 0);
}

short ClientHardwareStatus(CClient* client, char* buffer, short size, short block)
{
    CRp1210Client* full = Full(client);
    return full != nullptr ? full->GetHardwareStatus(buffer, size, block) : kErrInvalidClientId;
}

short ClientIoctl(CClient* client, unsigned long id, void* input, void* output)
{
    CRp1210Client* full = Full(client);
    return full != nullptr ? full->Ioctl(id, input, output) : kErrInvalidClientId;
}

void CopyClientFirmwareField(CClient* client, char* out)
{
    CPhysicalDevice* link = LinkOf(client);
    if (link != nullptr)
        link->CopyFirmwareVersion(out);
    else
        out[0] = '\0';
}

void CopyClientSerialField(CClient* client, char* out)
{
    CPhysicalDevice* link = LinkOf(client);
    if (link != nullptr)
        link->CopySerialNumber(out);
    else
        out[0] = '\0';
}

// A null client answers false, the same as one whose disconnect has not begun.
bool ClientDisconnectBegun(CClient* client)
{
    CRp1210Client* full = Full(client);
    return full != nullptr && full->DisconnectBegun();
}

}  // namespace velko_rp1210
