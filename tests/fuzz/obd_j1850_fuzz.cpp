// Fuzz target: OBD answers on J1850 VPW; see obd_answers.h.
#include "obd_answers.h"

VELKO_OBD_ANSWERS_TARGET(206, 252, 0,
                         [](velko_sim::AdapterSim& sim) {
                             velko_fuzz::AddSerialEcu(sim, velko_sim::SerialLink::kJ1850Vpw);
                         })
