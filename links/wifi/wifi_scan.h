// The WiFi scan (vendor ioctl 0x20002): lists the raw announcements of the
// WiFi adapters of the current family.
#pragma once

#include <cstddef>

#include "rp1210/ioctl_records.h"

namespace velko_wifi {

using velko_rp1210::Rp1210WifiScan;
using velko_rp1210::RP1210WifiScanResult;

// Listens for the request's time-out (seconds) or until its maximum number
// of entries is reached; each distinct announcement becomes one entry of
// the result. 0, -1 for a family without WiFi, or the negated RP1210 code
// of an announcement port that cannot be had (-230 in use, -275), given at
// once with no entries; the result's count is the number of entries. A
// maximum of 0 or below lists nothing.
int WiFiDev_Scan(Rp1210WifiScan* request, RP1210WifiScanResult* result);

// A hex dump of the bytes on standard output, 16 bytes a line: each byte as
// "%02x ", " | ", then the printable bytes and "." for the others.
void Wifi_HexDumpBuf(const void* data, size_t length);

}  // namespace velko_wifi
