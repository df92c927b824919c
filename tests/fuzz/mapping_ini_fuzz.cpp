// Fuzz target: the mapping INI a connect reads. Through the family 1
// exports, on a simulated WiFi adapter (the adapter simulator on a loopback
// address of this process), a client connects with a protocol string and a
// device ID of the input while the mapping INI holds the rest of the input:
// the section name built from the string is looked up in that file and its
// "DeviceID" read as the device to use. The connect must return a client ID
// or a result code; a client it makes is disconnected again. A J1939 client
// connected at the start keeps the adapter's connection open throughout.
//
// Input: a device ID byte, a length byte and that many bytes of protocol
// string (cut at a NUL), then the mapping INI.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bindings/family_exports.h"
#include "fuzz_input.h"
#include "quiet_output.h"
#include "simulated_adapter.h"

namespace {

std::unique_ptr<velko_sim::AdapterSim> g_sim;
std::string g_mappingIni;

void WriteMappingIni(const std::vector<uint8_t>& content)
{
    std::ofstream out(g_mappingIni, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    velko_fuzz::QuietDriverOutput();
    std::string dir;
    g_sim = velko_fuzz::StartSimulatedAdapter(
        203, velko_sim::AdapterSimOptions{},
        "[VendorInformation]\nProtocols=1,2,3,4\n"
        "[ProtocolInformation1]\nProtocolString=J1939\nDevices=1,4\n"
        "[ProtocolInformation2]\nProtocolString=CAN\nDevices=1,4\n"
        "[ProtocolInformation3]\nProtocolString=ISO15765\nDevices=4\n"
        "[ProtocolInformation4]\nProtocolString=J1708\nDevices=5\n"
        "[DeviceInformation1]\nDeviceDescription=WiFi adapter\nDeviceParams=WIFI,215\n"
        "[DeviceInformation4]\nDeviceDescription=WiFi adapter\nDeviceParams=WIFI,224\n"
        "[DeviceInformation5]\nDeviceDescription=WiFi adapter\nDeviceParams=WIFI,254\n",
        "[J1939.2.1]\nDeviceID=1\n", &dir);
    g_mappingIni = dir + "/pxrn2map.ini";
    std::string protocol = "J1939";
    const short anchor = pxdr32_RP1210_ClientConnect(nullptr, 2, &protocol[0], 0, 0, 0);
    if (anchor < 0 || anchor >= 128) {
        std::fprintf(stderr, "mapping_ini_fuzz: the first J1939 client (%d)\n", anchor);
        std::exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    velko_fuzz::FuzzInput in(data, size);
    const short deviceId = static_cast<short>(in.Byte() % 8);
    std::vector<uint8_t> text = in.Chunk();
    text.push_back(0);
    WriteMappingIni(in.Rest());
    // Exactly as long as the caller's string.
    std::string protocol(reinterpret_cast<const char*>(text.data()));
    std::vector<char> exact(protocol.begin(), protocol.end());
    exact.push_back('\0');
    const short client = pxdr32_RP1210_ClientConnect(nullptr, deviceId, exact.data(), 0, 0, 0);
    if (client >= 0 && client < 128) {
        if (pxdr32_RP1210_ClientDisconnect(client) != 0) std::abort();
    } else if (client < 128 || client > 1000) {
        std::fprintf(stderr, "mapping_ini_fuzz: a connect gave %d\n", client);
        std::abort();
    }
    return 0;
}
