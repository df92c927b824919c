// Fuzz target: J1939 transport reassembly. A J1939 client of the family 1
// exports has claimed address 0x80 on a simulated WiFi adapter (the adapter
// simulator on a loopback address of this process); the input becomes CAN
// frames that other nodes put on the bus: connection management (TP.CM) and
// data transfer (TP.DT) frames to that address or to all, and others, from
// four senders whose transfers meet. What the client reads must be whole
// J1939 messages that fit their record.
//
// Input: frames, each a kind byte (bits 0-1: TP.CM, TP.DT, a request, any
// PGN; bit 2: to all, else to 0x80; bits 3-4: the sender), a length byte
// (modulo 9) and the data bytes.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bindings/family_exports.h"
#include "fuzz_input.h"
#include "quiet_output.h"
#include "simulated_adapter.h"

namespace {

constexpr uint8_t kOurs = 0x80;
std::unique_ptr<velko_sim::AdapterSim> g_sim;
short g_client = -1;

void Fail(const char* what)
{
    std::fprintf(stderr, "j1939_transport_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    velko_fuzz::QuietDriverOutput();
    g_sim = velko_fuzz::StartSimulatedAdapter(
        203, velko_sim::AdapterSimOptions{},
        "[VendorInformation]\nProtocols=1\n[ProtocolInformation1]\nProtocolString=J1939\nDevices=1\n"
        "[DeviceInformation1]\nDeviceDescription=WiFi adapter\nDeviceParams=WIFI,215\n",
        "[J1939.2.1]\nDeviceID=1\n");
    std::string protocol = "J1939";
    g_client = pxdr32_RP1210_ClientConnect(nullptr, 2, &protocol[0], 0, 0, 0);
    if (g_client < 0 || g_client >= 128) {
        std::fprintf(stderr, "j1939_transport_fuzz: connect gave %d\n", g_client);
        std::exit(1);
    }
    pxdr32_RP1210_SendCommand(3, g_client, nullptr, 0);  // every message passes
    // Address 0x80 with the NAME 0x1000, claimed without waiting.
    char record[10] = {static_cast<char>(kOurs), 0x00, 0x10, 0, 0, 0, 0, 0, 0, 2};
    if (pxdr32_RP1210_SendCommand(19, g_client, record, sizeof record) != 0) {
        std::fprintf(stderr, "j1939_transport_fuzz: the claim was refused\n");
        std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    velko_fuzz::FuzzInput in(data, size);
    for (int n = 0; n < 32 && !in.Empty(); ++n) {
        const uint8_t kind = in.Byte();
        const uint8_t destination = (kind & 0x04) != 0 ? 0xFF : kOurs;
        const uint8_t source = static_cast<uint8_t>(0x30 + ((kind >> 3) & 0x03));
        static const uint8_t kFormats[4] = {0xEC, 0xEB, 0xEA, 0xFE};
        const uint8_t format = kFormats[kind & 0x03];
        const uint32_t id = (6u << 26) | (static_cast<uint32_t>(format) << 16) |
                            (format == 0xFE ? 0xCAu << 8 : static_cast<uint32_t>(destination) << 8) | source;
        g_sim->InjectBusFrame(1, velko_sim::CanFrame::Make(id, true, in.Bytes(in.Byte() % 9)));
    }
    // What the client reads: a 4-byte timestamp, then PGN, how/priority,
    // source, destination and at most 1785 data bytes.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::vector<char> buffer(4 + 6 + 1785 + 16);
    for (int i = 0; i < 64; ++i) {
        const short n = pxdr32_RP1210_ReadMessage(g_client, buffer.data(), static_cast<short>(buffer.size()), 0);
        if (n == 0) break;
        if (n < 0) {
            if (n <= -128) continue;  // a code, reported once
            Fail("a read gave a negative length that is no code");
        }
        if (n < 4 + 6 || n > 4 + 6 + 1785) Fail("a record that is no J1939 message");
    }
    return 0;
}
