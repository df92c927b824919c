// g_velko_bluetooth_address: the configured Bluetooth address of the adapter,
// six bytes in the order of its text (first pair first). The Java host sets
// it with setBluetoothAddress, a native host with VelkoSetBluetoothAddress;
// the Bluetooth link opens it unless the client's mapping INI names another.
//
// A host sets it once before its first connect, but nothing stops a second
// call while a link reads it: every access goes through
// g_velko_bluetooth_address_lock, and readers take a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

constexpr size_t kBluetoothAddressSize = 6;

// Guards g_velko_bluetooth_address.
extern std::mutex g_velko_bluetooth_address_lock;
// All zero from load.
extern uint8_t g_velko_bluetooth_address[kBluetoothAddressSize];

namespace velko_rp1210 {

// Reads text as "%02x:%02x:%02x:%02x:%02x:%02x": six hexadecimal numbers of
// up to two digits, separated by colons. When all six convert, their low
// bytes go into address in text order and the result is true; otherwise
// address is left alone. A null text converts nothing.
bool ParseBluetoothAddress(const char* text, uint8_t address[kBluetoothAddressSize]);

// Parses text and, when it converts, stores it as g_velko_bluetooth_address:
// 1; otherwise 0 and the stored address stays as it was.
int StoreBluetoothAddress(const char* text);

// The stored address.
void CopyBluetoothAddress(uint8_t address[kBluetoothAddressSize]);

}  // namespace velko_rp1210
