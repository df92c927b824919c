// Adapter discovery over WiFi (the WiFi half of vendor ioctl 0x20003): each
// announcement becomes an entry "name,flag,address".
#pragma once

#include <cstddef>

#include "rp1210/ioctl_records.h"

namespace velko_wifi {

using velko_rp1210::Rp1210Discovery;
using velko_rp1210::RP1210DiscoveryResult;

// Listens like the scan, then rewrites every entry as field 3, ",", "0"
// when field 5 begins with '0' else "1", ",", field 1. Returns the number of
// entries, -1 for a family without WiFi, or the negated RP1210 code of an
// announcement port that cannot be had (-230 in use, -275), given at once;
// the result's count word is set to 0 (the caller counts). Announcements
// with fewer than five fields are not listed.
int WiFiDev_Discovery(Rp1210Discovery* request, RP1210DiscoveryResult* result);

// The discovery entry of one announcement text into out (256 bytes); false
// when the text has fewer than five fields.
bool DiscoveryEntryFromAnnouncement(const char* text, char* out, size_t size);

}  // namespace velko_wifi
