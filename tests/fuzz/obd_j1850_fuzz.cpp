// Fuzz target: OBD answers on J1850 VPW; see obd_answers.h.
#include "obd_answers.h"

namespace {

velko_fuzz::ObdAnswersTarget g_target;

void AddEcus(velko_sim::AdapterSim& sim)
{
    velko_sim::SerialObdEcuConfig ecu;
    ecu.link = velko_sim::SerialLink::kJ1850Vpw;
    ecu.dtcs = {0x0133, 0x0420, 0x0171, 0x0300};
    sim.AddSerialObdEcu(ecu);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_target.Initialize({206, 252, 0, &AddEcus});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_target.RunOne(data, size);
    return 0;
}
