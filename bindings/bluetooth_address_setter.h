// The two ways a host names the adapter's Bluetooth address: the native
// host's VelkoSetBluetoothAddress and the Java host's setBluetoothAddress.
// Both store through velko_rp1210::StoreBluetoothAddress and write the same
// log line.
#pragma once

#include "bindings/velko_rp1210.h"  // VelkoSetBluetoothAddress

namespace velko_bindings {

// Logs "bt address = " and the text given (a null text as empty) between
// double quotes.
void LogBluetoothAddressText(const char* mac);

}  // namespace velko_bindings
