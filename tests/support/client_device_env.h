// Driver clients connected as the API core connects them, to devices whose
// links are scripted: the family's internal INI and mapping INI in a private
// directory, and helpers that connect, read and disconnect the way
// RP1210_ClientConnect, RP1210_ReadMessage and RP1210_ClientDisconnect do.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "core/connections.h"
#include "device_test_support.h"

namespace velko_test {

class ClientDeviceEnv {
public:
    // Devices 7 (BT1) and 8 (BT2, described as a second CAN channel) carry
    // most protocols; 9 (BT3) is a little-endian J1850 adapter; 10 is listed
    // but has no parameters; 11 is listed for nothing.
    static constexpr const char* kInternalIni =
        "[VendorInformation]\nProtocols=1,2,3,4,5,6,7,8,9\n"
        "[ProtocolInformation1]\nProtocolString=J1939\nDevices=7,8,10\n"
        "[ProtocolInformation2]\nProtocolString=CAN\nDevices=7,8\n"
        "[ProtocolInformation3]\nProtocolString=ISO15765\nDevices=7\n"
        "[ProtocolInformation4]\nProtocolString=KWP2000\nDevices=7\n"
        "[ProtocolInformation5]\nProtocolString=ISO9141\nDevices=7\n"
        "[ProtocolInformation6]\nProtocolString=ISO14230\nDevices=7\n"
        "[ProtocolInformation7]\nProtocolString=KW2000\nDevices=7\n"
        "[ProtocolInformation8]\nProtocolString=J1850\nDevices=9\n"
        "[ProtocolInformation9]\nProtocolString=J1708\nDevices=7,8\n"
        "[DeviceInformation7]\nDeviceParams=BT1,abc\nDeviceDescription=Adapter\n"
        "[DeviceInformation8]\nDeviceParams=BT2,def\nDeviceDescription=Adapter can2 channel\n"
        "[DeviceInformation9]\nDeviceParams=BT3\nDeviceDataLengthFormat=LittleEndian\n"
        "[ProtocolInformation-1]\nProtocolParams=pp\n";
    // Device IDs 1 to 3 of the application, remapped.
    static constexpr const char* kMappingIni =
        "[J1939.2.1]\nDeviceID=7\n"
        "[CAN.2.1]\nDeviceID=7\n"
        "[J1939.3.2.500]\nDeviceID=8\n"
        "[CAN.3.1]\nDeviceID=11\n"
        "[J1708.3.1]\nDeviceID=\n";

    ClientDeviceEnv()
    {
        devices.WriteInternalIni(kInternalIni);
        if (FILE* mapping = std::fopen((devices.Directory() + "tvxmap.ini").c_str(), "w")) {
            std::fputs(kMappingIni, mapping);
            std::fclose(mapping);
        }
        PrepareNextLink();
    }
    ~ClientDeviceEnv() { std::remove((devices.Directory() + "tvxmap.ini").c_str()); }

    // The next link made takes further clients of its device type and
    // reports a baud rate for every protocol.
    void PrepareNextLink()
    {
        devices.NextLink()->SetSupportResult(1);
        devices.NextLink()->SetProtocolSpeed("500000");
    }

    // A connected client with the caller's reference, as the API core's
    // look-up holds one; null when refused (the refused client is then
    // deleted as the API core deletes it), *result gets the connect's result.
    velko_rp1210::CRp1210Client* Connect(const char* protocol, short deviceId, short* result = nullptr,
                                         short appPacketizes = 0, void* notifyHandle = nullptr)
    {
        auto* client = new velko_rp1210::CRp1210Client(0);
        const short code = client->Connect(notifyHandle, deviceId, const_cast<char*>(protocol), 0, 0,
                                           appPacketizes, 0);
        if (result != nullptr) *result = code;
        if (code >= 128) {
            ReleaseLast(client);
            return nullptr;
        }
        return client;
    }

    // Disconnects and deletes the client as RP1210_ClientDisconnect does;
    // the disconnect's result.
    short Disconnect(velko_rp1210::CRp1210Client* client)
    {
        const short result = client->Disconnect();
        ReleaseLast(client);
        return result;
    }

    // The next record, polling for up to timeoutMs: the bytes read, empty
    // when nothing came; *result gets the last read's result.
    static std::vector<uint8_t> ReadWithin(velko_rp1210::CRp1210Client* client, int timeoutMs,
                                           short* result = nullptr, short size = 256)
    {
        std::vector<uint8_t> buffer(static_cast<size_t>(size));
        short n = 0;
        WaitUntil(
            [&] {
                n = client->ReadMessage(reinterpret_cast<char*>(buffer.data()), size, 0);
                return n != 0;
            },
            timeoutMs);
        if (result != nullptr) *result = n;
        buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buffer;
    }

    // Drops the caller's reference once it is the last, so that the client
    // (and maybe its device) is deleted on the caller's thread.
    static void ReleaseLast(velko_rp1210::CRp1210Client* client)
    {
        WaitUntil([&] { return client->RefCount() <= 1; }, 10000);
        client->Release();
    }

    DeviceTestEnv devices;
};

}  // namespace velko_test
