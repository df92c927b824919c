/*
 * Passes firmware-update queries and the image directory on to the Bluetooth link.
 */
#include "api/bluetooth_calls.h"

#include "links/bluetooth/bt_firmware_status.h"

namespace velko_rp1210 {

void BluetoothFirmwareStatus(uint32_t* status, uint32_t* size, uint32_t* sent)
{
    // Locals receive the values, so a caller may pass null for any it does not want.
    unsigned s = 0;
    unsigned n = 0;
    unsigned done = 0;
    velko_bt::BtDev_GetFirmwareStatus(&s, &n, &done);
    if (status != nullptr) *status = s;
    if (size != nullptr) *size = n;
    if (sent != nullptr) *sent = done;
}

void BluetoothSetFirmwarePath(const char* dir) { velko_bt::BtDev_SetFirmwarePath(dir); }

}  // namespace velko_rp1210
