// The identity of a WiFi adapter: the text it answers to the identify
// command must name the vehicle-adapter class and the family's adapter
// class; it carries the firmware version after the family's version marker
// and the serial number after the first backslash.
#pragma once

#include <cstddef>

namespace velko_wifi {

extern const char VELKO_PX2_USB_CLASS[];
extern const char VELKO_PX2_VERSION_STR[];
extern const char VELKO_KV7_USB_CLASS[];
extern const char VELKO_KV7_VERSION_STR[];
extern const char VELKO_FQ3_USB_CLASS[];
extern const char VELKO_FQ3_VERSION_STR[];
extern const char PNP_CLASS[];

// The family's class text and version marker (family 1's for any family
// other than 2 and 3).
const char* AdapterClassText(int family);
const char* VersionMarker(int family);

struct AdapterIdentity {
    bool valid;             // PNP_CLASS and the class text are present
    bool hasVersion;        // the version marker was found (no number after it reads as 0)
    double firmwareVersion;
    bool hasSerial;         // a backslash was found
    char serial[9];         // up to 8 characters after the first backslash
};

// Reads a NUL-terminated identity text. The classes are looked for from its
// second byte on (the first is the answer's leading byte).
AdapterIdentity ParseAdapterIdentity(const char* text, size_t length, int family);

}  // namespace velko_wifi
