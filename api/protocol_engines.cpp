/*
 * Registers MakeJ1939Engine with CDevice; a repeated call sets the same pointer.
 */
#include "api/protocol_engines.h"

#include "core/device.h"
#include "j1939/j1939_dll.h"

namespace velko_rp1210 {

void InstallProtocolEngines()
{
    CDevice::SetJ1939EngineMaker(&MakeJ1939Engine);
}

}  // namespace velko_rp1210
