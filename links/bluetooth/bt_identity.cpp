#include "links/bluetooth/bt_identity.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "rp1210/firmware_number.h"

namespace velko_bt {

const uint8_t kRefusalBytes[9] = {0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0xFF};
const uint8_t kAdapterReadyBytes[5] = {0x0A, 0x00, 0x01, 0x00, 0x03};
const uint8_t kIdentityRequestBytes[5] = {0x02, 0x00, 0x01, 0x00, 0x05};

namespace {
const char kVehicleAdapter[] = "VehicleAdapter";
const char* const kFamily1[] = {"Pexaron2", nullptr};
const char* const kFamily2[] = {"Kovara7", nullptr};
const char* const kFamily3[] = {"FRD3", nullptr};
const char* const kFamily4[] = {"RODuvo", nullptr};
const char* const kFamily5[] = {"Tamvanex", "DIDave", nullptr};
const char* const kFamily6[] = {"OSR16", nullptr};
// Counted from the start of the class name: in "RODuvo   v1.05" the 'v' is at index 9 and the
// number starts at 10.
constexpr size_t kVersionOffset = 10;
constexpr size_t kSerialLength = 8;
}  // namespace

const char* const* FamilyClassNames(int family)
{
    switch (family) {
    case 1: return kFamily1;
    case 2: return kFamily2;
    case 3: return kFamily3;
    case 4: return kFamily4;
    case 5: return kFamily5;
    case 6: return kFamily6;
    default: return nullptr;
    }
}

// These are not the class names of the identity text; only family 3 uses the same text for both.
const char* PairedNamePattern(int family)
{
    switch (family) {
    case 1: return "PXRN2";
    case 2: return "KOV7";
    case 3: return "FRD3";
    case 4: return "KOVMini";
    case 5: return "TV";
    case 6: return "VEZI16";
    default: return nullptr;
    }
}

uint8_t RfcommChannel(int family) { return family >= 4 && family <= 6 ? 5 : 1; }

BtIdentity ParseBtIdentity(const char* text, size_t count, int family)
{
    BtIdentity identity{};
    const char* const* classes = FamilyClassNames(family);
    if (text == nullptr || classes == nullptr) {
        return identity;
    }
    // The bytes read as a text of their own: a NUL inside ends it.
    const std::string all(text, strnlen(text, count));
    const size_t open = all.find('(');
    if (open == std::string::npos) {
        return identity;
    }
    const std::string rest = all.substr(open);
    if (rest.find(kVehicleAdapter) == std::string::npos) {
        return identity;
    }
    size_t cls = std::string::npos;
    // The order of the table decides, not the position in the text: the first name found anywhere
    // in rest ends the search.
    for (const char* const* name = classes; *name != nullptr && cls == std::string::npos; ++name) {
        cls = rest.find(*name);
    }
    if (cls == std::string::npos) {
        return identity;
    }
    // From here on the identity counts as valid; a missing version or serial number only leaves
    // its own flag false.
    identity.valid = true;
    // A text that ends before the number would start has no version; otherwise the string's own
    // NUL ends the parse.
    if (cls + kVersionOffset < rest.size()) {
        double value = 0.0;
        const char* start = rest.c_str() + cls + kVersionOffset;
        if (velko_rp1210::ParseFirmwareNumber(start, &value)) {
            identity.hasVersion = true;
            identity.firmwareVersion = value;
        }
    }
    const size_t backslash = rest.find('\\');
    if (backslash != std::string::npos) {
        // A backslash at the very end gives an empty serial number, and a text that ends early a
        // shorter one. At most 8 characters are taken, which leaves the ninth byte of the field
        // for the NUL.
        const std::string serial = rest.substr(backslash + 1, kSerialLength);
        identity.hasSerial = true;
        std::memcpy(identity.serial, serial.data(), serial.size());
        identity.serial[serial.size()] = '\0';
    }
    return identity;
}

size_t BtAnswerEnd(const uint8_t* bytes, size_t count)
{
    const auto startsWith = [&](const uint8_t* sequence, size_t size) {
        return count >= size && std::memcmp(bytes, sequence, size) == 0;
    };
    if (startsWith(kRefusalBytes, sizeof(kRefusalBytes))) {
        return sizeof(kRefusalBytes);
    }
    if (startsWith(kAdapterReadyBytes, sizeof(kAdapterReadyBytes))) {
        return sizeof(kAdapterReadyBytes);
    }
    const uint8_t* end = bytes + count;
    const uint8_t* open = std::find(bytes, end, '(');
    if (open == end) {
        return 0;
    }
    const uint8_t* close = std::find(open, end, ')');
    if (close != end) {
        return static_cast<size_t>(close + 1 - bytes);
    }
    const uint8_t* ready = std::search(open, end, std::begin(kAdapterReadyBytes), std::end(kAdapterReadyBytes));
    return ready != end ? static_cast<size_t>(ready - bytes) : 0;
}

}  // namespace velko_bt
