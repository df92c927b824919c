// Fuzz target: the protocol string of a connect, as the client takes it
// apart: its working copy, the K-line name, the cut options, the look-up in
// the protocol table and the mapping INI section name with the discovery
// address it may carry. Input: a device ID byte, an output size byte, then
// the string (cut at its first NUL, as a C caller's string ends there).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/protocol_string.h"
#include "fuzz_input.h"
#include "quiet_output.h"
#include "rp1210/discovery_address.h"
#include "rp1210/protocol_table.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    velko_fuzz::QuietDriverOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    velko_fuzz::FuzzInput in(data, size);
    const int deviceId = static_cast<int8_t>(in.Byte());
    const size_t outSize = in.Byte();
    std::vector<uint8_t> text = in.Rest();
    text.push_back(0);
    // Exactly as long as the caller's string.
    const size_t length = std::strlen(reinterpret_cast<const char*>(text.data()));
    char* protocol = static_cast<char*>(std::malloc(length + 1));
    std::memcpy(protocol, text.data(), length + 1);

    char work[velko_rp1210::kProtocolStringSize];
    std::memset(work, 0x55, sizeof(work));
    velko_rp1210::CopyProtocolString(work, protocol);
    if (std::memchr(work, 0, sizeof(work)) == nullptr) std::abort();
    velko_rp1210::KLineNameOf(protocol);
    velko_rp1210::CutProtocolOptions(work);
    velko_rp1210::LookupProtocol(work);

    char* section = static_cast<char*>(std::malloc(outSize == 0 ? 1 : outSize));
    if (velko_rp1210::BuildMappingSectionName(protocol, deviceId, section, outSize) == 1) {
        if (outSize == 0 || std::strlen(section) >= outSize) std::abort();
    }
    char address[32];
    if (velko_rp1210::GetDiscoveryIpAddress(address, sizeof(address)) == 1 &&
        std::memchr(address, 0, sizeof(address)) == nullptr) {
        std::abort();
    }
    uint8_t mac[6];
    velko_rp1210::GetDiscoveryMacAddress(mac);
    std::free(section);
    std::free(protocol);
    return 0;
}
