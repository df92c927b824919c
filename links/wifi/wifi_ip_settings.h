// The IP address setting of the WiFi families 1 to 3: the pairing tool's
// directory, the family's IP INI file in it (section "SELECTED", keys "IP"
// and "TYPE") and the vendor ioctls that read and write it.
#pragma once

#include <cstddef>

#include "rp1210/ioctl_records.h"

namespace velko_wifi {

using velko_rp1210::Rp1210IpAddress;

// The pairing tool's directory, ending in "/" as the path setters give it;
// empty at load. b_connect_ini_set is 1 once the directory was set. Both are
// guarded by one process-wide lock: read them through CopyPairKitPath.
constexpr int kPairKitPathSize = 4096;
extern wchar_t g_pszConnectINI[kPairKitPathSize];
extern int b_connect_ini_set;

// Copies dir (at most 4095 characters) as the pairing tool's directory and
// marks it set. A null dir changes nothing.
void WiFiDev_SetPairKitPath(const wchar_t* dir);

// Copies the directory into out (room for size characters, terminator
// included); false when none was set (out then holds an empty text).
bool CopyPairKitPath(wchar_t* out, size_t size);

// The family's IP INI file name ("px2_ip_adr.ini", "kv7_ip_adr.ini",
// "fq3_ip_adr.ini"), null for a family without WiFi.
const wchar_t* IpIniFileName(int family);

// dir followed by the family's file name into out; false for a family
// without WiFi or a path that does not fit.
bool BuildIpIniPath(const wchar_t* dir, int family, wchar_t* out, size_t size);

// The address the link uses when the IP INI names none: the adapter's own
// address on its access-point network.
extern const wchar_t* const kDefaultAdapterAddress;

// Ioctl 0x20000: fills the record (type byte, address text of at most 50
// characters and a NUL) from the IP INI. 0, or -1 without a directory, for a
// family without WiFi, or when TYPE does not begin with '1' or '2' (the
// record is still filled then).
int WiFiDev_GetIpAddress(Rp1210IpAddress* address);

// Ioctl 0x20001: writes IP and TYPE into the IP INI. The address must be a
// dotted-quad IPv4 address for type 1 and an IPv6 address for type 2, at
// most 64 characters; anything else, a missing directory, a family without
// WiFi or a failed write gives -1 (the file untouched unless a write failed
// half way).
int WiFiDev_SetIpAddress(Rp1210IpAddress* address);

// The same with the family given (the ioctls pass g_velko_vci_type).
int GetIpAddressOfFamily(int family, Rp1210IpAddress* address);
int SetIpAddressOfFamily(int family, const Rp1210IpAddress* address);

// True when text (NUL-terminated within 64 characters) is a valid address of
// the type: 1 dotted-quad IPv4, 2 IPv6.
bool IsValidAdapterAddress(int type, const char* text);

}  // namespace velko_wifi
