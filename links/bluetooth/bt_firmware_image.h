// The firmware images of the Bluetooth adapters of the families 4 to 6 and
// the decision of the first identification: which image goes with the
// adapter, the adapter's version read from its identity text, the image's
// version and upload mode read from its version field, and whether the image
// is uploaded.
//
// An image is sent to the adapter byte for byte; the driver cannot check its
// signature or digest (the keys are the vendor's), only its structure: it
// must be long enough to hold the version field at kImageFieldOffset, whose
// decimal version text ends in a NUL inside the field with the mode letter
// after it, and no larger than the 32-bit size of the upload header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velko_bt {

constexpr size_t kImageFieldOffset = 80;
constexpr size_t kImageFieldSize = 20;
// The version text leaves room for its NUL and the mode letter.
constexpr size_t kImageVersionMaxLength = kImageFieldSize - 2;
// Adapter versions up to this one are the boot block.
constexpr double kBootBlockVersion = 0.0001;

// Upload modes of the header.
constexpr uint8_t kUploadModeDefault = 3;
constexpr uint8_t kUploadModeA = 4;

// Firmware status codes (vendor ioctl 0x20004).
enum FirmwareStatusCode : int32_t {
    kFwUndecided = 0,
    kFwUploading = 1,
    kFwUploaded = 2,
    kFwCurrent = 3,
    kFwAdapterNewer = 4,
    kFwUploadDue = 5,
    kFwNoUpdate = 6,
    kFwFailed = 7,
};

// The adapter's version found in its identity text, and the image that goes
// with it.
struct AdapterFirmware {
    bool found;
    double version;
    const char* imageName;  // "osr.bin", "didave.bin" or "osr16.bin"
};

// Searches the family's version prefix in the identity text of count bytes
// (from its second byte on, a NUL ends it); for family 5 "DIDave   v" first,
// then "Tamvanex v". Not found, or a family without firmware update:
// found false.
AdapterFirmware FindAdapterFirmware(const char* identity, size_t count, int family);

// True for the families whose firmware the Bluetooth link updates.
inline bool FamilyTakesFirmwareUpdate(int family) { return family >= 4 && family <= 6; }

// The image of the family's adapters ("osr.bin", "didave.bin" for both
// class names of family 5, "osr16.bin"); null for a family without firmware
// update.
const char* FamilyImageName(int family);

struct ImageInfo {
    bool valid;
    double version;
    uint8_t mode;  // kUploadModeA when the mode letter is 'A'
};

// Checks the structure of an image of size bytes whose first bytes (at least
// kImageFieldOffset + kImageFieldSize when the image is that long) are in
// head, and reads its version and mode. valid is false for an image shorter
// than the field's end or larger than INT32_MAX, a field with no NUL within
// its first kImageVersionMaxLength + 1 bytes, or a version text that is not
// wholly a decimal number.
ImageInfo ReadImageInfo(const uint8_t* head, size_t headSize, uint64_t size);

// True when a "BinLoad" value is "TRUE", compared without regard to case.
bool BinLoadFlagSet(const wchar_t* value);

// What the first identification does with the adapter's and the image's
// versions and the two "BinLoad" flags.
struct FirmwareDecision {
    int32_t status;       // kFwCurrent, kFwAdapterNewer or kFwUploadDue
    bool upload;          // status kFwUploadDue and a reason to upload
    const char* message;  // the log line of the reason; null when none
};
FirmwareDecision DecideFirmware(double adapterVersion, double imageVersion, bool autoFlag, bool verifyOnConnect);

}  // namespace velko_bt
