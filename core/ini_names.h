// The names of the adapter family's INI files: the INI directory and the four
// file names built from it (vendor, mapping, internal and diagnostic INI).
//
// Every reader of one of these files calls VelkoSetupIniName just before it
// opens the file, so a change of family (g_velko_vci_type) takes effect at the
// next use. The names are process-wide; a rebuild composes each name on the
// side and publishes it under IniNamesLock(), writing only names that change,
// so a concurrent reader never sees half a name. Readers that may run while
// another thread rebuilds take a consistent copy with CopyIniName.
#pragma once

#include <cstddef>

class DCriticalSection;

namespace velko_rp1210 {

// Characters of each INI name buffer, terminator included.
constexpr size_t kIniNameSize = 4096;

// The INI directory (ends in "/"), set by Velko_SetIniPath. Guarded by
// IniNamesLock() for writers.
extern wchar_t s_sz_ini_path[kIniNameSize];
// The four names: directory followed by the family's file name, or the bare
// directory while no family (or an unknown one) is set. Written only under
// IniNamesLock().
extern wchar_t s_szIni[kIniNameSize];
extern wchar_t s_szMappingIni[kIniNameSize];
extern wchar_t s_szInternalIni[kIniNameSize];
extern wchar_t g_szDiagIni[kIniNameSize];

// The file names of the six families (px2, kv7, fq3, osr, tvx, osr16 are
// families 1 to 6).
extern const wchar_t s_szIni_px2_root[];
extern const wchar_t s_szMappingIni_px2_root[];
extern const wchar_t s_szInternalIni_px2_root[];
extern const wchar_t s_szDiagIni_px2_root[];
extern const wchar_t s_szIni_kv7_root[];
extern const wchar_t s_szMappingIni_kv7_root[];
extern const wchar_t s_szInternalIni_kv7_root[];
extern const wchar_t s_szDiagIni_kv7_root[];
extern const wchar_t s_szIni_fq3_root[];
extern const wchar_t s_szMappingIni_fq3_root[];
extern const wchar_t s_szInternalIni_fq3_root[];
extern const wchar_t s_szDiagIni_fq3_root[];
extern const wchar_t s_szIni_osr_root[];
extern const wchar_t s_szMappingIni_osr_root[];
extern const wchar_t s_szInternalIni_osr_root[];
extern const wchar_t s_szDiagIni_osr_root[];
extern const wchar_t s_szIni_tvx_root[];
extern const wchar_t s_szMappingIni_tvx_root[];
extern const wchar_t s_szInternalIni_tvx_root[];
extern const wchar_t s_szDiagIni_tvx_root[];
extern const wchar_t s_szIni_osr16_root[];
extern const wchar_t s_szMappingIni_osr16_root[];
extern const wchar_t s_szInternalIni_osr16_root[];
extern const wchar_t s_szDiagIni_osr16_root[];

// The lock under which the five texts above are written. A leaf: nothing
// else is taken while it is held.
DCriticalSection& IniNamesLock();

// Copies s_sz_ini_path into the four names and appends the file names of the
// family in g_velko_vci_type; for any other family value the four names are
// the bare directory. A name that would not fit its buffer is left as the
// bare directory (the directory setter keeps room for the longest file name).
void VelkoSetupIniName();

// Makes dir (at most kIniNameSize - 1 characters; longer is refused and
// nothing changes) the INI directory and each of the four names, until
// VelkoSetupIniName next runs. False when refused.
bool SetIniDirectory(const wchar_t* dir);

// A consistent copy of one of the five texts (pass the global itself, e.g.
// s_szInternalIni) into out of size characters; false, out empty, when it
// does not fit.
bool CopyIniName(const wchar_t* name, wchar_t* out, size_t size);

}  // namespace velko_rp1210
