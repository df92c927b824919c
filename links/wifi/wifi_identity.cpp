/*
 * Reads validity, firmware version and serial number out of an adapter's identity text.
 * ParseAdapterIdentity takes the class text and version marker of the given family from the two
 * lookup functions and searches for them independently, so the version and serial can be filled in
 * even when valid is false.
 */
#include "links/wifi/wifi_identity.h"

#include <cstring>

#include "rp1210/firmware_number.h"

namespace velko_wifi {

const char VELKO_PX2_USB_CLASS[] = "Pexaron2";
const char VELKO_PX2_VERSION_STR[] = "Pexaron2 v";
const char VELKO_KV7_USB_CLASS[] = "Kovara7";
const char VELKO_KV7_VERSION_STR[] = "Kovara7  v";
const char VELKO_FQ3_USB_CLASS[] = "FRD3";
const char VELKO_FQ3_VERSION_STR[] = "FRD3     v";
const char PNP_CLASS[] = "VehicleAdapter";

const char* AdapterClassText(int family)
{
    switch (family) {
    case 2: return VELKO_KV7_USB_CLASS;
    case 3: return VELKO_FQ3_USB_CLASS;
    default: return VELKO_PX2_USB_CLASS;
    }
}

const char* VersionMarker(int family)
{
    switch (family) {
    case 2: return VELKO_KV7_VERSION_STR;
    case 3: return VELKO_FQ3_VERSION_STR;
    default: return VELKO_PX2_VERSION_STR;
    }
}

AdapterIdentity ParseAdapterIdentity(const char* text, size_t length, int family)
{
    AdapterIdentity identity{};
    // The length only rules out an empty answer; the searches below run to the NUL.
    if (text == nullptr || length == 0) {
        return identity;
    }
    const char* rest = text + 1;
    identity.valid = std::strstr(rest, PNP_CLASS) != nullptr && std::strstr(rest, AdapterClassText(family)) != nullptr;
    const char* marker = VersionMarker(family);
    const char* version = std::strstr(text, marker);
    if (version != nullptr) {
        // No number after the marker reads as 0, as strtod reads it.
        double value = 0.0;
        // For family 2, "Kovara7  v2.5" puts the parser at "2.5", just past the marker.
        velko_rp1210::ParseFirmwareNumber(version + std::strlen(marker), &value);
        identity.hasVersion = true;
        identity.firmwareVersion = value;
    }
    const char* backslash = std::strchr(text, '\\');
    if (backslash != nullptr) {
        identity.hasSerial = true;
        size_t n = 0;
        // Stops at the NUL or after 8 characters, so "\123456789" gives "12345678" and the last
        // byte stays free for the terminator.
        while (n < sizeof(identity.serial) - 1 && backslash[1 + n] != '\0') {
            identity.serial[n] = backslash[1 + n];
            ++n;
        }
        identity.serial[n] = '\0';
    }
    return identity;
}

}  // namespace velko_wifi
