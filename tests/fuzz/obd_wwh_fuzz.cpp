// Fuzz target: OBD answers on ISO 15765 with a 29-bit ECU that answers only
// WWH-OBD; see obd_answers.h.
#include "obd_answers.h"

namespace {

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

VELKO_OBD_ANSWERS_TARGET(205, 225, 0xFF, &AddEcus)
