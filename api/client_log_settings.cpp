/*
 * Reads one section of an INI file into a ClientLogSettings. Level, file name and mode must be
 * present and valid or the read fails, while the size and the receive filter fall back to
 * defaults. Values are gathered in locals and stored only after the last check.
 */
#include "api/client_log_settings.h"

#include <cwchar>

#include "portability/dini.h"
#include "portability/wide_string.h"

namespace velko_rp1210 {

namespace {

constexpr const wchar_t* kSection = L"VendorInformation";
constexpr int kValueRoom = 512;

// The key's value, empty when missing.
void ReadKey(DIni& ini, const wchar_t* key, wchar_t (&value)[kValueRoom]) {
    value[0] = L'\0';
    ini.GetKeyValue(kSection, key, L"", value, kValueRoom);
    value[kValueRoom - 1] = L'\0';
}

}  // namespace

bool ReadClientLogSettings(const wchar_t* path, ClientLogSettings* settings) {
    if (path == nullptr || settings == nullptr) return false;
    DIni ini;
    if (!ini.Open(path)) return false;
    wchar_t value[kValueRoom];

    ReadKey(ini, L"DebugLevel", value);
    long level = _wcstol(value);
    if (value[0] == L'\0' || level < 1 || level > 4) return false;

    wchar_t file[kValueRoom];
    ReadKey(ini, L"DebugFile", file);
    if (file[0] == L'\0') return false;

    ReadKey(ini, L"DebugMode", value);
    long mode = _wcstol(value);
    // The test for an empty value keeps a missing key from passing as mode 0.
    if (value[0] == L'\0' || (mode != 0 && mode != 1)) return false;

    ReadKey(ini, L"DebugFileSize", value);
    // Units of 1024 characters, kept to 32 bits.
    uint32_t size = value[0] == L'\0' ? kDefaultClientLogSizeLimit
                                      : static_cast<uint32_t>(static_cast<unsigned long>(_wcstol(value))) << 10;

    ReadKey(ini, L"DebugRxFilter", value);
    int receiveFilter = value[0] != L'\0' && _wcstol(value) == 1 ? 1 : 0;

    settings->nLevel = static_cast<int>(level);
    // ReadKey bounds the name to 511 characters, so it fits whole.
    wcsncpy(settings->szFile, file, kValueRoom - 1);
    settings->szFile[kValueRoom - 1] = L'\0';
    settings->nMode = static_cast<int>(mode);
    settings->nSizeLimit = size;
    settings->nReceiveFilter = receiveFilter;
    return true;
}

}  // namespace velko_rp1210
