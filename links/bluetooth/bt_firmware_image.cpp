#include "links/bluetooth/bt_firmware_image.h"

#include <cstring>
#include <cwchar>

#include "rp1210/firmware_number.h"

namespace velko_bt {

namespace {
// Each prefix is padded to ten characters ending in 'v', so the version number is expected right
// behind it.
const char kVersionOsr[] = "RODuvo   v";
const char kVersionTvm[] = "DIDave   v";
const char kVersionTv[] = "Tamvanex v";
const char kVersionOsr16[] = "OSR16    v";
const char kImageOsr[] = "osr.bin";
const char kImageTvm[] = "didave.bin";
const char kImageOsr16[] = "osr16.bin";

struct Prefix {
    const char* text;
    const char* image;
};

// The prefix within text (a NUL ends it), or null.
const char* FindText(const char* text, size_t count, const char* prefix)
{
    const size_t length = strnlen(text, count);
    const size_t prefixLength = std::strlen(prefix);
    // Adding on the left keeps the unsigned arithmetic from wrapping when the text is shorter than
    // the prefix; the loop then does not run.
    for (size_t at = 0; at + prefixLength <= length; ++at) {
        if (std::memcmp(text + at, prefix, prefixLength) == 0) {
            return text + at;
        }
    }
    return nullptr;
}
}  // namespace

AdapterFirmware FindAdapterFirmware(const char* identity, size_t count, int family)
{
    AdapterFirmware result{false, 0.0, nullptr};
    if (identity == nullptr || count < 2) {
        return result;
    }
    Prefix prefixes[2] = {{nullptr, nullptr}, {nullptr, nullptr}};
    switch (family) {
    case 4: prefixes[0] = {kVersionOsr, kImageOsr}; break;
    case 5:
        prefixes[0] = {kVersionTvm, kImageTvm};
        prefixes[1] = {kVersionTv, kImageTvm};
        break;
    case 6: prefixes[0] = {kVersionOsr16, kImageOsr16}; break;
    default: return result;
    }
    for (const Prefix& prefix : prefixes) {
        if (prefix.text == nullptr) {
            continue;
        }
        // The text may hold no NUL: the search and the number stay in it.
        const char* at = FindText(identity + 1, count - 1, prefix.text);
        if (at == nullptr) {
            continue;
        }
        const char* number = at + std::strlen(prefix.text);
        const size_t left = count - static_cast<size_t>(number - identity);
        // The prefix alone decides found, whatever follows it; left is 0 when the prefix ends at
        // the last byte.
        result.found = true;
        result.imageName = prefix.image;
        result.version = velko_rp1210::FirmwareFieldNumber(number, left);
        return result;
    }
    return result;
}

const char* FamilyImageName(int family)
{
    switch (family) {
    case 4: return kImageOsr;
    case 5: return kImageTvm;
    case 6: return kImageOsr16;
    default: return nullptr;
    }
}

ImageInfo ReadImageInfo(const uint8_t* head, size_t headSize, uint64_t size)
{
    ImageInfo info{false, 0.0, kUploadModeDefault};
    const size_t fieldEnd = kImageFieldOffset + kImageFieldSize;
    if (head == nullptr || size < fieldEnd || headSize < fieldEnd || size > INT32_MAX) {
        return info;
    }
    const char* field = reinterpret_cast<const char*>(head + kImageFieldOffset);
    // Looking at 19 bytes tells an 18-character text from one without a NUL. The longest text puts
    // the mode letter at index 19, the field's last byte.
    const size_t length = strnlen(field, kImageVersionMaxLength + 1);
    if (length == 0 || length > kImageVersionMaxLength) {
        return info;
    }
    const char* end = nullptr;
    double version = 0.0;
    // The number must reach the NUL, so a text such as "1.2x" is refused.
    if (!velko_rp1210::ParseFirmwareNumber(field, &version, &end) || end != field + length) {
        return info;
    }
    info.valid = true;
    info.version = version;
    info.mode = field[length + 1] == 'A' ? kUploadModeA : kUploadModeDefault;
    return info;
}

bool BinLoadFlagSet(const wchar_t* value)
{
    static const wchar_t kTrue[] = L"TRUE";
    if (value == nullptr) {
        return false;
    }
    for (size_t i = 0; i < 4; ++i) {
        wchar_t c = value[i];
        if (c >= L'a' && c <= L'z') {
            c = static_cast<wchar_t>(c - L'a' + L'A');
        }
        // A shorter value fails here at its own NUL, so nothing behind its end is read.
        if (c != kTrue[i]) {
            return false;
        }
    }
    return value[4] == L'\0';
}

FirmwareDecision DecideFirmware(double adapterVersion, double imageVersion, bool autoFlag, bool verifyOnConnect)
{
    // autoFlag enters this branch even for an equal or newer adapter: 2.0 against an image of 1.5
    // still uploads. verifyOnConnect counts only when the image is newer.
    if (adapterVersion < imageVersion || autoFlag) {
        if (adapterVersion <= kBootBlockVersion) {
            return {kFwUploadDue, true, "Device is in boot block so forcing firmware update..."};
        }
        if (autoFlag) {
            return {kFwUploadDue, true, "Updating firmware due to Auto-BinLoad flag being set..."};
        }
        if (verifyOnConnect) {
            return {kFwUploadDue, true,
                    "Updating firmware during connect due to VerifyOnConnect-BinLoad flag being set..."};
        }
        // An older adapter with neither flag set is reported as due, but nothing is sent.
        return {kFwUploadDue, false, nullptr};
    }
    return {adapterVersion == imageVersion ? kFwCurrent : kFwAdapterNewer, false, nullptr};
}

}  // namespace velko_bt
