/*
 * Keeps the pairing tool's directory and reads or writes the adapter address in the family's INI
 * file there. The path setter stores the directory under a lock; each get or set takes its own
 * copy, appends the family's file name and opens that file. Until a directory has been set, both
 * fail with -1. A write checks the address before the file is opened, while a read falls back to
 * the default address and type 1.
 */
#include "links/wifi/wifi_ip_settings.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "links/wifi/wifi_family.h"
#include "portability/dini.h"
#include "portability/text_conversion.h"

namespace velko_wifi {

wchar_t g_pszConnectINI[kPairKitPathSize] = {};
int b_connect_ini_set = 0;

const wchar_t* const kDefaultAdapterAddress = L"192.168.4.1";

namespace {

// Guards g_pszConnectINI and b_connect_ini_set: the path setter writes them
// on one thread while ioctls and link construction read them on others.
std::mutex& PairKitLock()
{
    // Built on first use, which the language makes thread-safe, so the lock is ready whichever
    // thread comes first.
    static std::mutex lock;
    return lock;
}

const wchar_t kSection[] = L"SELECTED";
const wchar_t kKeyIp[] = L"IP";
const wchar_t kKeyType[] = L"TYPE";

constexpr size_t kReadTextMax = velko_rp1210::kIpAddressReadMaxChars;
constexpr size_t kWriteTextMax = velko_rp1210::kIpAddressWriteMaxChars;
constexpr int kIniValueMax = 256;

// The lock is held only while the directory is copied, not during the path building or the file
// access that follows.
bool IpIniPathOfFamily(int family, wchar_t* out, size_t size)
{
    wchar_t dir[kPairKitPathSize];
    if (!CopyPairKitPath(dir, kPairKitPathSize)) {
        return false;
    }
    return BuildIpIniPath(dir, family, out, size);
}

}  // namespace

void WiFiDev_SetPairKitPath(const wchar_t* dir)
{
    if (dir == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(PairKitLock());
    size_t length = wcslen(dir);
    // A longer directory is cut to leave room for the terminator, not refused.
    if (length > kPairKitPathSize - 1) {
        length = kPairKitPathSize - 1;
    }
    wmemcpy(g_pszConnectINI, dir, length);
    g_pszConnectINI[length] = L'\0';
    b_connect_ini_set = 1;
}

bool CopyPairKitPath(wchar_t* out, size_t size)
{
    if (out == nullptr || size == 0) {
        return false;
    }
    std::lock_guard<std::mutex> hold(PairKitLock());
    const size_t length = wcsnlen(g_pszConnectINI, kPairKitPathSize - 1);
    // A directory that does not fit is refused rather than cut, since a shortened path would name
    // another place: 10 characters need a size of at least 11.
    if (b_connect_ini_set == 0 || length + 1 > size) {
        out[0] = L'\0';
        return false;
    }
    wmemcpy(out, g_pszConnectINI, length);
    out[length] = L'\0';
    return true;
}

const wchar_t* IpIniFileName(int family)
{
    switch (family) {
    case 1: return L"px2_ip_adr.ini";
    case 2: return L"kv7_ip_adr.ini";
    case 3: return L"fq3_ip_adr.ini";
    default: return nullptr;
    }
}

bool BuildIpIniPath(const wchar_t* dir, int family, wchar_t* out, size_t size)
{
    const wchar_t* name = IpIniFileName(family);
    if (dir == nullptr || name == nullptr || out == nullptr) {
        return false;
    }
    const size_t dirLength = wcslen(dir);
    const size_t nameLength = wcslen(name);
    // No separator is put between the parts, so dir must bring its own. "/a/" with
    // "kv7_ip_adr.ini" needs 3 + 14 + 1 = 18 characters.
    if (dirLength + nameLength + 1 > size) {
        return false;
    }
    wmemcpy(out, dir, dirLength);
    wmemcpy(out + dirLength, name, nameLength);
    out[dirLength + nameLength] = L'\0';
    return true;
}

bool IsValidAdapterAddress(int type, const char* text)
{
    if (text == nullptr) {
        return false;
    }
    // Looking one character past the limit tells a text of exactly 64 characters, which passes,
    // from a longer or unterminated one, which counts as 65 and is refused.
    const size_t length = strnlen(text, kWriteTextMax + 1);
    if (length == 0 || length > kWriteTextMax) {
        return false;
    }
    // inet_pton accepts exactly the plain forms: four decimal numbers of 0
    // to 255 for IPv4, the RFC 4291 text forms for IPv6; no blanks, no
    // control characters, nothing after the address.
    uint8_t binary[16];
    if (type == 1) {
        return inet_pton(AF_INET, text, binary) == 1;
    }
    if (type == 2) {
        return inet_pton(AF_INET6, text, binary) == 1;
    }
    return false;
}

int GetIpAddressOfFamily(int family, Rp1210IpAddress* address)
{
    wchar_t path[kPairKitPathSize];
    if (address == nullptr || !IpIniPathOfFamily(family, path, kPairKitPathSize)) {
        return -1;
    }
    // A file that cannot be opened leaves the values untouched: the
    // defaults then stand.
    wchar_t ip[kIniValueMax + 1] = {};
    wchar_t type[kIniValueMax + 1] = {L'1'};
    wcsncpy(ip, kDefaultAdapterAddress, kIniValueMax);
    {
        DIni ini(path);
        ini.GetKeyValue(kSection, kKeyIp, kDefaultAdapterAddress, ip, kIniValueMax + 1);
        ini.GetKeyValue(kSection, kKeyType, L"1", type, kIniValueMax + 1);
    }
    // Cuts the value to what the record can hold before it is converted.
    ip[kReadTextMax] = L'\0';
    char narrow[kReadTextMax + 1] = {};
    if (MBSToAscii(narrow, ip, static_cast<int>(kReadTextMax)) == 0) {
        narrow[0] = '\0';  // not representable as narrow text
    }
    narrow[kReadTextMax] = '\0';

    // Only the first character of TYPE counts: "2x" reads as IPv6 and succeeds, while "7" is
    // reported as IPv4 together with -1. The record is filled before that result is decided, so
    // callers must check the return value.
    address->nType = type[0] == L'2' ? velko_rp1210::kIpAddressTypeV6 : velko_rp1210::kIpAddressTypeV4;
    std::memcpy(address->szAddress, narrow, strlen(narrow) + 1);
    return type[0] == L'1' || type[0] == L'2' ? 0 : -1;
}

int SetIpAddressOfFamily(int family, const Rp1210IpAddress* address)
{
    wchar_t path[kPairKitPathSize];
    if (address == nullptr || !IpIniPathOfFamily(family, path, kPairKitPathSize)) {
        return -1;
    }
    const int type = address->nType;
    const char* text = address->szAddress;
    // Must come before the file is touched, so that a refused address leaves the stored setting as
    // it was. It also guarantees that type is 1 or 2 from here on.
    if (!IsValidAdapterAddress(type, text)) {
        return -1;
    }
    wchar_t wide[kWriteTextMax + 1] = {};
    if (AsciiToMBS(wide, text, static_cast<int>(kWriteTextMax)) == 0) {
        return -1;
    }
    DIni ini(path);
    if (ini.PutKeyValue(kSection, kKeyIp, wide) == 0) {
        return -1;
    }
    // IP is already written at this point, so a failure here leaves the new address beside the old
    // TYPE.
    return ini.PutKeyValue(kSection, kKeyType, type == 1 ? L"1" : L"2") != 0 ? 0 : -1;
}

int WiFiDev_GetIpAddress(Rp1210IpAddress* address)
{
    // The family is looked up at the time of the call, so a later family change makes the same
    // call use another file.
    return GetIpAddressOfFamily(CurrentVciFamily(), address);
}

int WiFiDev_SetIpAddress(Rp1210IpAddress* address)
{
    return SetIpAddressOfFamily(CurrentVciFamily(), address);
}

}  // namespace velko_wifi
