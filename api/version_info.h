// The driver's version answers and the bounded copies behind the RP1210
// version, serial-number and error-name calls.
//
// Every copy here checks its output pointers: a null pointer gives 601
// (ERR_NULL_PARAMETER) and nothing is written. The adapter's firmware and
// serial texts are copied bounded to the link's fields (31 and 16
// characters and the NUL), whether or not the field holds a NUL.
#pragma once

#include <cstddef>

namespace velko_rp1210 {

// RP1210_ReadVersion: single characters, no terminator.
constexpr char kLibraryVersionMajor = '1';
constexpr char kLibraryVersionMinor = '3';
constexpr char kApiVersionMajor = '3';
constexpr char kApiVersionMinor = '0';

// RP1210_ReadDetailedVersion.
constexpr const char* kApiVersionText = "3.0";
constexpr const char* kLibraryVersionText = "1.4.4.5";

// Sizes of the adapter link's identity fields (CPhysicalDevice).
constexpr size_t kFirmwareVersionFieldSize = 32;
constexpr size_t kSerialNumberFieldSize = 17;

// RP1210_ReadVersion: one character into each non-null place.
void WriteVersionCharacters(char* libraryMajor, char* libraryMinor, char* apiMajor, char* apiMinor);

// RP1210_ReadDetailedVersion once the client is known: "3.0", "1.4.4.5" and
// the firmware field (at most 31 characters) with their NULs. 0, or 601 when
// any output is null (nothing written).
short CopyDetailedVersion(const char* firmwareField, char* apiVersion, char* libraryVersion,
                          char* firmwareVersion);

// RP1210_ReadSerialNumber once the client is known: the serial field (at
// most 16 characters) and a NUL. 0, or 601 for a null output.
short CopySerialNumber(const char* serialField, char* serial);

// RP1210_GetErrorMsg: the name of code and 0, "ERR_CODE_NOT_FOUND" and 154
// for a code without a name, 601 (nothing written) for a null text.
short CopyErrorMessage(short code, char* text);

// RP1210_GetLastErrorMsg: sub-error -1, empty text, 154; 601 and nothing
// written when either output is null.
short CopyLastErrorMessage(int* subError, char* text);

}  // namespace velko_rp1210
