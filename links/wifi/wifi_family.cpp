/*
 * Reads the current family number afresh on each call and maps a family to its port.
 */
#include "links/wifi/wifi_family.h"

#include "rp1210/vci_type.h"

namespace velko_wifi {

int CurrentVciFamily()
{
    return velko_rp1210::VciType();
}

int AnnouncementPort(int family)
{
    switch (family) {
    case 1: return 9295;
    case 2: return 9297;
    case 3: return 9296;
    default: return 0;
    }
}

}  // namespace velko_wifi
