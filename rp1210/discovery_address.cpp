/*
 * Parses an adapter address option and keeps it for other threads, as IPv4 text or as flagged MAC
 * bytes. StoreDiscoveryOption picks the form by its separator, and the two getters copy the values
 * out under the same lock. The forms are stored apart, so setting or clearing one leaves the other
 * as it was.
 */
#include "rp1210/discovery_address.h"

#include <cstdio>
#include <cstring>

std::mutex g_protocol_discovery_lock;
char g_protocol_discovery_string[kDiscoveryStringSize] = {};
uint8_t g_protocol_discovery_string_mac[kDiscoveryMacSize] = {};

namespace velko_rp1210 {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four decimal numbers 0 to 255 separated by '.', nothing after them.
bool ParseDotted(const char* p, size_t n, int out[4])
{
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= n || p[i] != '.') return false;
            ++i;
        }
        size_t digits = 0;
        int value = 0;
        while (i < n && IsDigit(p[i])) {
            // Three digits at most keep value below 1000, so it cannot overflow; 256 to 999 fail
            // the check after the loop.
            if (++digits > 3) return false;
            value = value * 10 + (p[i] - '0');
            ++i;
        }
        if (digits == 0 || value > 255) return false;
        out[part] = value;
    }
    return i == n;
}

// Six two-digit hexadecimal numbers separated by ':', nothing after them.
bool ParseMac(const char* p, size_t n, uint8_t out[6])
{
    // Six pairs and five colons make 17 characters.
    if (n != 17) return false;
    for (int part = 0; part < 6; ++part) {
        // Each part takes three characters: part 2 starts at index 6, and its colon is at 5.
        const char* q = p + part * 3;
        if (part > 0 && q[-1] != ':') return false;
        const int hi = HexValue(q[0]);
        const int lo = HexValue(q[1]);
        if (hi < 0 || lo < 0) return false;
        out[part] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return true;
}

}  // namespace

int GetDiscoveryIpAddress(char* out, size_t size)
{
    if (out == nullptr || size == 0) return 0;
    std::lock_guard<std::mutex> hold(g_protocol_discovery_lock);
    const size_t n = strnlen(g_protocol_discovery_string, kDiscoveryStringSize - 1);
    const size_t copied = n < size - 1 ? n : size - 1;
    memcpy(out, g_protocol_discovery_string, copied);
    out[copied] = '\0';
    return n != 0 ? 1 : 0;
}

int GetDiscoveryMacAddress(uint8_t mac[6])
{
    std::lock_guard<std::mutex> hold(g_protocol_discovery_lock);
    if (g_protocol_discovery_string_mac[0] != 1) return 0;
    // A null mac just asks whether an address is set.
    if (mac != nullptr) memcpy(mac, g_protocol_discovery_string_mac + 1, 6);
    return 1;
}

int StoreDiscoveryOption(const char* value, size_t length)
{
    if (value == nullptr) return 0;
    // The search is bounded by length, so value needs no terminator.
    const bool dotted = memchr(value, '.', length) != nullptr;
    const bool colons = memchr(value, ':', length) != nullptr;
    std::lock_guard<std::mutex> hold(g_protocol_discovery_lock);
    if (dotted) {
        int parts[4];
        if (!ParseDotted(value, length, parts)) {
            g_protocol_discovery_string[0] = '\0';
            return 0;
        }
        snprintf(g_protocol_discovery_string, kDiscoveryStringSize, "%d.%d.%d.%d", parts[0], parts[1],
                 parts[2], parts[3]);
        return 1;
    }
    if (colons) {
        uint8_t mac[6];
        if (!ParseMac(value, length, mac)) {
            g_protocol_discovery_string_mac[0] = 0;
            return 0;
        }
        memcpy(g_protocol_discovery_string_mac + 1, mac, 6);
        g_protocol_discovery_string_mac[0] = 1;
        return 1;
    }
    return 0;
}

}  // namespace velko_rp1210
