// Fuzz target: OBD answers on ISO 15765 with two 11-bit ECUs (their answers
// merged); see obd_answers.h.
#include "obd_answers.h"

namespace {

void AddEcus(velko_sim::AdapterSim& sim)
{
    velko_sim::ObdEcuConfig first;
    first.index = 0;
    sim.AddObdEcu(first);
    velko_sim::ObdEcuConfig second;
    second.index = 1;
    second.pids = {{0x00, {0x98, 0x18, 0x00, 0x01}}, {0x0D, {0x40}}, {0x20, {0x00, 0x00, 0x00, 0x00}}};
    second.dtcs = {0x0300, 0x0301, 0x0302};
    sim.AddObdEcu(second);
}

}  // namespace

VELKO_OBD_ANSWERS_TARGET(204, 225, 0xFF, &AddEcus)
