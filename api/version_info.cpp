/*
 * Answers the version, serial-number and error-name queries from constants, the adapter's identity
 * fields and the error-name table. Each function that returns a code tests its output pointers
 * before the first write, so a 601 leaves them all untouched.
 */
#include "api/version_info.h"

#include <cstring>

#include "rp1210/error_strings.h"

namespace velko_rp1210 {

namespace {

// Copies at most limit characters of field (stopping at a NUL) and a NUL.
void CopyBounded(char* dst, const char* field, size_t limit) {
    // The scan stops after limit characters, so a field without a NUL is not read past its end. A
    // null field counts as empty.
    size_t n = field != nullptr ? strnlen(field, limit) : 0;
    if (n > 0) {
        memcpy(dst, field, n);
    }
    // dst needs limit + 1 bytes: a full 31-character firmware field puts the NUL at dst[31].
    dst[n] = '\0';
}

}  // namespace

void WriteVersionCharacters(char* libraryMajor, char* libraryMinor, char* apiMajor, char* apiMinor) {
    if (libraryMajor != nullptr) *libraryMajor = kLibraryVersionMajor;
    if (libraryMinor != nullptr) *libraryMinor = kLibraryVersionMinor;
    if (apiMajor != nullptr) *apiMajor = kApiVersionMajor;
    if (apiMinor != nullptr) *apiMinor = kApiVersionMinor;
}

short CopyDetailedVersion(const char* firmwareField, char* apiVersion, char* libraryVersion,
                          char* firmwareVersion) {
    if (apiVersion == nullptr || libraryVersion == nullptr || firmwareVersion == nullptr) {
        return ERR_NULL_PARAMETER;
    }
    strcpy(apiVersion, kApiVersionText);
    strcpy(libraryVersion, kLibraryVersionText);
    CopyBounded(firmwareVersion, firmwareField, kFirmwareVersionFieldSize - 1);
    return 0;
}

short CopySerialNumber(const char* serialField, char* serial) {
    if (serial == nullptr) {
        return ERR_NULL_PARAMETER;
    }
    CopyBounded(serial, serialField, kSerialNumberFieldSize - 1);
    return 0;
}

short CopyErrorMessage(short code, char* text) {
    if (text == nullptr) {
        return ERR_NULL_PARAMETER;
    }
    // A null name marks an unknown code; the caller still gets a text, together with the 154.
    const char* name = FindErrorName(code);
    strcpy(text, name != nullptr ? name : ErrorNameOrNotFound(code));
    return name != nullptr ? 0 : ERR_CODE_NOT_FOUND;
}

short CopyLastErrorMessage(int* subError, char* text) {
    if (subError == nullptr || text == nullptr) {
        return ERR_NULL_PARAMETER;
    }
    *subError = -1;
    text[0] = '\0';
    return ERR_CODE_NOT_FOUND;
}

}  // namespace velko_rp1210
