// The adapter address a client's connect string names with its
// "DiscoveryString=" option. The WiFi and Bluetooth links prefer it to their
// configured address when they connect.
//
// Written by a connect (under the API core's connect lock), read by the links
// on their own threads, also while a later connect rewrites it: every access
// goes through g_protocol_discovery_lock, and readers take a copy with the
// functions below rather than reading the arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

constexpr size_t kDiscoveryStringSize = 60;
constexpr size_t kDiscoveryMacSize = 7;

// Guards g_protocol_discovery_string and g_protocol_discovery_string_mac.
extern std::mutex g_protocol_discovery_lock;
// An IPv4 address as "%d.%d.%d.%d"; empty (first byte 0) when none is named.
extern char g_protocol_discovery_string[kDiscoveryStringSize];
// Byte 0: 1 when a MAC address is named; bytes 1 to 6 the address.
extern uint8_t g_protocol_discovery_string_mac[kDiscoveryMacSize];

namespace velko_rp1210 {

// Copies the IPv4 text (at most size - 1 characters and a terminator);
// returns 1 when one is set, 0 (and an empty text) otherwise.
int GetDiscoveryIpAddress(char* out, size_t size);
// Copies the six MAC bytes; returns 1 when one is set, 0 otherwise (mac is
// then left alone).
int GetDiscoveryMacAddress(uint8_t mac[6]);

// The value of a "DiscoveryString=" option (up to end, ',' or ';' as the
// caller cut it): a dotted value must read as four decimal numbers 0 to 255
// and is stored as text; a value with ':' and no '.' must read as six
// two-digit hexadecimal numbers and is stored as the MAC address. Returns 1
// when stored. A value that does not read so empties the text (dotted) or
// clears the MAC flag (colon form) and returns 0; a value with neither '.'
// nor ':' returns 0 and changes nothing.
int StoreDiscoveryOption(const char* value, size_t length);

}  // namespace velko_rp1210
