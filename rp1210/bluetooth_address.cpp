/*
 * Holds one process-wide address behind a lock. Storing parses into a local array first and locks
 * only to copy all six bytes, so bad text changes nothing and CopyBluetoothAddress never returns a
 * mix of two addresses.
 */
#include "rp1210/bluetooth_address.h"

#include <cstdio>
#include <cstring>

std::mutex g_velko_bluetooth_address_lock;
uint8_t g_velko_bluetooth_address[kBluetoothAddressSize] = {};

namespace velko_rp1210 {

bool ParseBluetoothAddress(const char* text, uint8_t address[kBluetoothAddressSize])
{
    if (text == nullptr) return false;
    // "%x" writes a whole unsigned int, so bytes cannot be its targets; address stays untouched
    // until all six have converted.
    unsigned int value[kBluetoothAddressSize];
    if (sscanf(text, "%02x:%02x:%02x:%02x:%02x:%02x", &value[0], &value[1], &value[2], &value[3], &value[4],
               &value[5]) != static_cast<int>(kBluetoothAddressSize)) {
        return false;
    }
    for (size_t i = 0; i < kBluetoothAddressSize; ++i) address[i] = static_cast<uint8_t>(value[i]);
    return true;
}

int StoreBluetoothAddress(const char* text)
{
    uint8_t parsed[kBluetoothAddressSize];
    if (!ParseBluetoothAddress(text, parsed)) return 0;
    std::lock_guard<std::mutex> hold(g_velko_bluetooth_address_lock);
    memcpy(g_velko_bluetooth_address, parsed, sizeof parsed);
    return 1;
}

void CopyBluetoothAddress(uint8_t address[kBluetoothAddressSize])
{
    std::lock_guard<std::mutex> hold(g_velko_bluetooth_address_lock);
    memcpy(address, g_velko_bluetooth_address, kBluetoothAddressSize);
}

}  // namespace velko_rp1210
