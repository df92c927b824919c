// Fuzz target: the UDP announcements of WiFi adapters, as the scan and the
// discovery take them: each datagram is dumped, stored unless too long, too
// short, a duplicate or (discovery) of too few fields, and every stored
// entry of a discovery becomes "name,flag,address".
// Input: a byte with the mode (bit 0) and the maximum number of entries,
// then datagrams, each a 16-bit big-endian length (modulo 600) and its bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "links/wifi/wifi_announcement_listener.h"
#include "links/wifi/wifi_discovery.h"
#include "links/wifi/wifi_scan.h"
#include "quiet_output.h"

using namespace velko_wifi;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    velko_fuzz::QuietDriverOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    velko_fuzz::FuzzInput in(data, size);
    const uint8_t first = in.Byte();
    const ListenMode mode = (first & 1) != 0 ? ListenMode::kDiscovery : ListenMode::kScan;
    const int maxEntries = 1 + (first >> 1) % 16;
    std::vector<uint8_t> entries(kEntrySize * static_cast<size_t>(maxEntries), 0);
    int count = 0;
    while (!in.Empty() && count < maxEntries) {
        const size_t length = in.Word() % 600;
        std::vector<uint8_t> bytes = in.Bytes(length);
        if (bytes.size() > kDatagramMax) bytes.resize(kDatagramMax);  // what one receive takes
        // As the listener holds it: the bytes and a terminator.
        uint8_t* datagram = static_cast<uint8_t*>(std::malloc(bytes.size() + 1));
        if (!bytes.empty()) std::memcpy(datagram, bytes.data(), bytes.size());
        datagram[bytes.size()] = 0;
        Wifi_HexDumpBuf(datagram, bytes.size());
        const int before = count;
        count = StoreAnnouncement(entries.data(), count, datagram, bytes.size(), mode);
        if (count != before && count != before + 1) std::abort();
        std::free(datagram);
    }
    if (mode == ListenMode::kDiscovery) {
        for (int i = 0; i < count; ++i) {
            char* entry = reinterpret_cast<char*>(entries.data() + kEntrySize * static_cast<size_t>(i));
            char copy[kEntrySize];
            std::memcpy(copy, entry, kEntrySize);
            copy[kEntrySize - 1] = '\0';
            std::memset(entry, 0, kEntrySize);
            if (!DiscoveryEntryFromAnnouncement(copy, entry, kEntrySize)) std::abort();  // five fields were checked
            if (std::memchr(entry, 0, kEntrySize) == nullptr) std::abort();
        }
    }
    return 0;
}
