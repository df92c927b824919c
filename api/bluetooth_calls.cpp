#include "api/bluetooth_calls.h"

namespace velko_rp1210 {

namespace {
// Firmware status code of a process whose adapters take no firmware update.
constexpr uint32_t kFirmwareStatusNoUpdate = 6;
}  // namespace

void BluetoothFirmwareStatus(uint32_t* status, uint32_t* size, uint32_t* sent)
{
    if (status != nullptr) *status = kFirmwareStatusNoUpdate;
    if (size != nullptr) *size = 0;
    if (sent != nullptr) *sent = 0;
}

void BluetoothSetFirmwarePath(const char*) {}

}  // namespace velko_rp1210
