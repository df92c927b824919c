// The paired adapters of the current family, for the discovery ioctl.
#pragma once

#include "rp1210/ioctl_records.h"

namespace velko_bt {

// Writes one 256-byte entry per paired device whose name contains the
// family's pattern, from the result's offset 4, at most the request's
// maximum. The number written; -1 for a family without a pattern; 0 when the
// bridge fails. The count word is the caller's.
int ScanBluetooth(velko_rp1210::Rp1210Discovery* request, velko_rp1210::RP1210DiscoveryResult* result);

}  // namespace velko_bt
