// Fuzz target: the records clients hand the driver. Through the family 1
// exports of the driver, a J1939, a CAN, an ISO 15765 and a J1708 client on a
// simulated WiFi adapter (the adapter simulator on a loopback address of this
// process) get messages, commands and ioctls made of the input, in any order;
// every call must return a result code, and the records read back must fit
// the buffer.
//
// Input: operations, each a kind byte, a client byte and its arguments:
//   0 message:  size word, the bytes (as many as the size names, when >= 0)
//   1 command:  command number byte, size word, the bytes
//   2 ioctl:    ID choice byte, count byte, parameter words
//   3 read:     buffer size word
// Every buffer is exactly as long as its size, so a read past it shows.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bindings/family_exports.h"
#include "fuzz_input.h"
#include "quiet_output.h"
#include "simulated_adapter.h"
#include "rp1210/ioctl_records.h"

namespace {

using velko_rp1210::SBYTE_ARRAY;
using velko_rp1210::SCONFIG;
using velko_rp1210::SCONFIG_LIST;

std::unique_ptr<velko_sim::AdapterSim> g_sim;
constexpr int kClients = 4;
const char* const kProtocols[kClients] = {"J1939", "CAN", "ISO15765", "J1708"};
short g_clients[kClients] = {-1, -1, -1, -1};

bool IsResult(short code) { return code == 0 || (code >= 128 && code <= 1000); }

#define Check(ok) CheckAt((ok), __LINE__)
void CheckAt(bool ok, int line)
{
    if (!ok) {
        std::fprintf(stderr, "client_records_fuzz: check of line %d failed\n", line);
        std::abort();
    }
}

// A client of each protocol, connected again when it was ended (a reset
// command ends a client).
void EnsureClients()
{
    for (int i = 0; i < kClients; ++i) {
        if (g_clients[i] >= 0 && g_clients[i] < 128) continue;
        std::string protocol = kProtocols[i];
        g_clients[i] = pxdr32_RP1210_ClientConnect(nullptr, 2, &protocol[0], 0, 0, 0);
    }
}

void Forget(int which, short result)
{
    if (result == 129) g_clients[which] = -1;
}

// Heap buffer of exactly n bytes (at least one, for a size of 0 or below).
std::vector<uint8_t> Exact(velko_fuzz::FuzzInput& in, short size)
{
    std::vector<uint8_t> bytes = in.Bytes(size > 0 ? static_cast<size_t>(size) : 0);
    if (size > 0) bytes.resize(static_cast<size_t>(size), 0);
    if (bytes.empty()) bytes.push_back(0);
    return bytes;
}

void Ioctl(velko_fuzz::FuzzInput& in, short client)
{
    static const unsigned long kIds[] = {1, 2, 4, 5, 6, 0x10000, 0x10001, 0x10002, 0x20000, 0x20004, 0x20005,
                                         0x20006, 3, 0x10003, 0x7FFFFFFF};
    const unsigned long id = kIds[in.Byte() % (sizeof(kIds) / sizeof(kIds[0]))];
    const uint8_t count = in.Byte() % 17;
    short result = 0;
    if (id == 1 || id == 2 || id == 6 || id == 0x10000 || id == 0x10001) {
        std::vector<SCONFIG> params(count == 0 ? 1 : count);
        for (auto& p : params) {
            p.Parameter = static_cast<uint32_t>(in.Word()) | (static_cast<uint32_t>(in.Byte()) << 16);
            p.Value = in.Word();
        }
        SCONFIG_LIST list{count, params.data()};
        result = pxdr32_RP1210_Ioctl(client, id, &list, nullptr);
    } else if (id == 4 || id == 5 || id == 0x10002) {
        std::vector<uint8_t> inBytes = in.Bytes(count);
        inBytes.resize(count == 0 ? 1 : count, 0);
        SBYTE_ARRAY input{count, inBytes.data()};
        std::vector<uint8_t> outBytes(count == 0 ? 1 : count);
        SBYTE_ARRAY output{count, outBytes.data()};
        result = pxdr32_RP1210_Ioctl(client, id, id == 0x10002 ? static_cast<void*>(inBytes.data()) : &input, &output);
        Check(output.NumOfBytes <= count);
    } else {
        std::vector<uint8_t> output(256, 0);
        result = pxdr32_RP1210_Ioctl(client, id, nullptr, output.data());
    }
    Check(IsResult(result));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    velko_fuzz::QuietDriverOutput();
    velko_sim::AdapterSimOptions options;
    options.heartbeatIntervalMs = 500;
    options.statusIntervalMs = 500;
    g_sim = velko_fuzz::StartSimulatedAdapter(
        202, options,
        "[VendorInformation]\nProtocols=1,2,3,4\n"
        "[ProtocolInformation1]\nProtocolString=J1939\nDevices=1\n"
        "[ProtocolInformation2]\nProtocolString=CAN\nDevices=1\n"
        "[ProtocolInformation3]\nProtocolString=ISO15765\nDevices=4\n"
        "[ProtocolInformation4]\nProtocolString=J1708\nDevices=5\n"
        "[DeviceInformation1]\nDeviceDescription=WiFi adapter\nDeviceParams=WIFI,215\n"
        "[DeviceInformation4]\nDeviceDescription=WiFi adapter\nDeviceParams=WIFI,224\n"
        "[DeviceInformation5]\nDeviceDescription=WiFi adapter\nDeviceParams=WIFI,254\n",
        "[J1939.2.1]\nDeviceID=1\n[CAN.2.1]\nDeviceID=1\n[ISO15765.2.1]\nDeviceID=4\n[J1708.2.1]\nDeviceID=5\n");
    EnsureClients();
    for (int i = 0; i < kClients; ++i) {
        if (g_clients[i] < 0 || g_clients[i] >= 128) {
            std::fprintf(stderr, "client_records_fuzz: connect of %s gave %d\n", kProtocols[i], g_clients[i]);
            std::exit(1);
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    EnsureClients();
    velko_fuzz::FuzzInput in(data, size);
    for (int op = 0; op < 16 && !in.Empty(); ++op) {
        const uint8_t kind = in.Byte() % 4;
        const int which = in.Byte() % kClients;
        const short client = g_clients[which];
        switch (kind) {
            case 0: {
                const short length = static_cast<short>(in.Word());
                std::vector<uint8_t> message = Exact(in, length);
                const short result = pxdr32_RP1210_SendMessage(client, reinterpret_cast<char*>(message.data()),
                                                               length, 0, 0);
                Check(IsResult(result));
                Forget(which, result);
                break;
            }
            case 1: {
                const short command = in.Byte();
                const short length = static_cast<short>(in.Word() % 300);
                std::vector<uint8_t> bytes = Exact(in, length);
                const short result =
                    pxdr32_RP1210_SendCommand(command, client, reinterpret_cast<char*>(bytes.data()), length);
                // The wireless-state command (48) answers with the state, 0 or 1.
                Check(IsResult(result) || (command == 48 && result == 1));
                Forget(which, result);
                break;
            }
            case 2:
                Ioctl(in, client);
                break;
            default: {
                const short length = static_cast<short>(in.Word() % 2100);
                std::vector<uint8_t> buffer(length > 0 ? static_cast<size_t>(length) : 1);
                const short result = pxdr32_RP1210_ReadMessage(client, reinterpret_cast<char*>(buffer.data()),
                                                               length, 0);
                Check(result <= length && (result >= 0 || IsResult(static_cast<short>(-result))));
                Forget(which, static_cast<short>(-result));
                break;
            }
        }
    }
    // What arrived meanwhile is read, so that the queues do not fill.
    std::vector<uint8_t> buffer(4096);
    for (short client : g_clients) {
        if (client < 0 || client >= 128) continue;
        for (int i = 0; i < 64; ++i) {
            if (pxdr32_RP1210_ReadMessage(client, reinterpret_cast<char*>(buffer.data()), 4096, 0) <= 0) break;
        }
    }
    return 0;
}
