/*
 * Defines the process-wide family number, constant-initialised to 0 before dynamic initialisers
 * run.
 */
#include "rp1210/vci_type.h"

std::atomic<int> g_velko_vci_type{0};
