// The protocol engines a device makes for its clients: the API core
// installs them before its first connect, so the device layer, which knows
// the engines only through their interfaces, makes the real ones.
#pragma once

namespace velko_rp1210 {

// Makes every new device's J1939 channels run the J1939 engine. Idempotent.
void InstallProtocolEngines();

}  // namespace velko_rp1210
