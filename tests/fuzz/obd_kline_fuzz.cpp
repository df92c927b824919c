// Fuzz target: OBD answers on the K-line (ISO 9141-2); see obd_answers.h.
#include "obd_answers.h"

VELKO_OBD_ANSWERS_TARGET(207, 250, 0,
                         [](velko_sim::AdapterSim& sim) {
                             velko_fuzz::AddSerialEcu(sim, velko_sim::SerialLink::kIso9141);
                         })
