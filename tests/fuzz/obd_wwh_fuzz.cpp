// Fuzz target: OBD answers on ISO 15765 with a 29-bit ECU that answers only
// WWH-OBD; see obd_answers.h.
#include "obd_answers.h"

namespace {

velko_fuzz::ObdAnswersTarget g_target;

void AddEcus(velko_sim::AdapterSim& sim)
{
    velko_sim::ObdEcuConfig ecu;
    ecu.extended = true;
    ecu.address = 0x10;
    ecu.answersObd = false;
    ecu.answersWwh = true;
    sim.AddObdEcu(ecu);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_target.Initialize({205, 225, 0xFF, &AddEcus});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_target.RunOne(data, size);
    return 0;
}
