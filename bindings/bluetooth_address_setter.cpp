// VelkoSetBluetoothAddress: the native host's way to name the adapter's
// Bluetooth address (the Java host's is setBluetoothAddress).
#include "bindings/bluetooth_address_setter.h"

#include "portability/platform_log.h"
#include "rp1210/bluetooth_address.h"

namespace velko_bindings {

void LogBluetoothAddressText(const char* mac)
{
    __android_log_print(ANDROID_LOG_INFO, "RP1210_TEST", "bt address = \"%s\"", mac != nullptr ? mac : "");
}

}  // namespace velko_bindings

extern "C" int VelkoSetBluetoothAddress(const char* mac)
{
    velko_bindings::LogBluetoothAddressText(mac);
    return velko_rp1210::StoreBluetoothAddress(mac);
}
