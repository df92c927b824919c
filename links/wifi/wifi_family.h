// The adapter family the WiFi link and its free functions work for: the
// process-wide family number of the latest family export (1 to 3 have WiFi).
#pragma once

namespace velko_wifi {

int CurrentVciFamily();

// The UDP port on which adapters of the family announce themselves; 0 for a
// family without WiFi.
int AnnouncementPort(int family);

}  // namespace velko_wifi
