/*
 * Builds the full names of four INI files from one directory and an adapter family number, and
 * keeps them in process-wide buffers. SetIniDirectory stores the directory and resets all four
 * names to it; a later VelkoSetupIniName appends the file names of the family that VciType
 * reports. Both write through Publish while holding IniNamesLock. CopyIniName takes the same lock,
 * so its result is never a mix of an old and a new name.
 */
#include "core/ini_names.h"

#include <cwchar>

#include "rp1210/vci_type.h"
#include "portability/dcritical_section.h"
#include "portability/dmonitor.h"

namespace velko_rp1210 {

wchar_t s_sz_ini_path[kIniNameSize] = {};
wchar_t s_szIni[kIniNameSize] = {};
wchar_t s_szMappingIni[kIniNameSize] = {};
wchar_t s_szInternalIni[kIniNameSize] = {};
wchar_t g_szDiagIni[kIniNameSize] = {};

const wchar_t s_szIni_px2_root[] = L"pxdr32.ini";
const wchar_t s_szMappingIni_px2_root[] = L"pxrn2map.ini";
const wchar_t s_szInternalIni_px2_root[] = L"pxdr32_internal.ini";
const wchar_t s_szDiagIni_px2_root[] = L"PXRN2Diag.ini";
const wchar_t s_szIni_kv7_root[] = L"kov7r32.ini";
const wchar_t s_szMappingIni_kv7_root[] = L"kov7map.ini";
const wchar_t s_szInternalIni_kv7_root[] = L"kov7r32_internal.ini";
const wchar_t s_szDiagIni_kv7_root[] = L"KOV7Diag.ini";
const wchar_t s_szIni_fq3_root[] = L"frdr32.ini";
const wchar_t s_szMappingIni_fq3_root[] = L"frd3map.ini";
const wchar_t s_szInternalIni_fq3_root[] = L"frdr32_internal.ini";
const wchar_t s_szDiagIni_fq3_root[] = L"FRD3Diag.ini";
const wchar_t s_szIni_osr_root[] = L"osrr32.ini";
const wchar_t s_szMappingIni_osr_root[] = L"osrmap.ini";
const wchar_t s_szInternalIni_osr_root[] = L"osrr32_internal.ini";
const wchar_t s_szDiagIni_osr_root[] = L"OSRDiag.ini";
const wchar_t s_szIni_tvx_root[] = L"tvxr32.ini";
const wchar_t s_szMappingIni_tvx_root[] = L"tvxmap.ini";
const wchar_t s_szInternalIni_tvx_root[] = L"tvxr32_internal.ini";
const wchar_t s_szDiagIni_tvx_root[] = L"TVMDiag.ini";
const wchar_t s_szIni_osr16_root[] = L"osr16r32.ini";
const wchar_t s_szMappingIni_osr16_root[] = L"osr16map.ini";
const wchar_t s_szInternalIni_osr16_root[] = L"osr16r32_internal.ini";
const wchar_t s_szDiagIni_osr16_root[] = L"OSR16Diag.ini";

namespace {

// One row of kFamilies. The pointers refer to the constant arrays above, so a row owns nothing and
// nothing is freed.
struct FamilyFiles {
    const wchar_t* vendor;
    const wchar_t* mapping;
    const wchar_t* internal;
    const wchar_t* diag;
};

// Families 1 to 6.
const FamilyFiles kFamilies[] = {
    {s_szIni_px2_root, s_szMappingIni_px2_root, s_szInternalIni_px2_root, s_szDiagIni_px2_root},
    {s_szIni_kv7_root, s_szMappingIni_kv7_root, s_szInternalIni_kv7_root, s_szDiagIni_kv7_root},
    {s_szIni_fq3_root, s_szMappingIni_fq3_root, s_szInternalIni_fq3_root, s_szDiagIni_fq3_root},
    {s_szIni_osr_root, s_szMappingIni_osr_root, s_szInternalIni_osr_root, s_szDiagIni_osr_root},
    {s_szIni_tvx_root, s_szMappingIni_tvx_root, s_szInternalIni_tvx_root, s_szDiagIni_tvx_root},
    {s_szIni_osr16_root, s_szMappingIni_osr16_root, s_szInternalIni_osr16_root, s_szDiagIni_osr16_root},
};

// Directory followed by file (null: the bare directory) into out; the bare
// directory when the whole name would not fit.
void Compose(const wchar_t* dir, size_t dirLength, const wchar_t* file, wchar_t* out)
{
    // Needs dirLength of at most kIniNameSize - 1, or the terminator would land past out. No
    // separator is inserted, so the directory must bring its own. Writing the bare directory first
    // leaves a complete text for both early returns.
    wmemcpy(out, dir, dirLength);
    out[dirLength] = L'\0';
    if (file == nullptr) {
        return;
    }
    size_t fileLength = wcslen(file);
    // The test keeps one place for the terminator: "pxdr32.ini" has 10 characters, so a
    // 4085-character directory fits (4095) and one of 4086 stays bare.
    if (dirLength + fileLength >= kIniNameSize) {
        return;
    }
    wmemcpy(out + dirLength, file, fileLength + 1);
}

// Writes name into target only when it differs, so readers of an unchanged
// name never meet a write. The caller holds IniNamesLock().
void Publish(wchar_t* target, const wchar_t* name)
{
    // wcscpy checks no bounds: name must be at most 4095 characters, which Compose and the length
    // test in SetIniDirectory ensure.
    if (wcscmp(target, name) != 0) {
        wcscpy(target, name);
    }
}

}  // namespace

DCriticalSection& IniNamesLock()
{
    // Never destroyed: static destructors of other objects may still build
    // names at unload.
    static DCriticalSection* lock = new DCriticalSection;
    return *lock;
}

void VelkoSetupIniName()
{
    int family = VciType();
    // Family 3 selects kFamilies[2], the fq3 row. A number outside 1 to 6 gives null, which
    // Compose turns into the bare directory.
    const FamilyFiles* files = family >= 1 && family <= 6 ? &kFamilies[family - 1] : nullptr;

    // Held across all four names, so they are built from the same directory and the same family.
    DMonitor hold(IniNamesLock());
    size_t dirLength = wcsnlen(s_sz_ini_path, kIniNameSize - 1);
    // Composed on the side (the lock is recursive and a leaf; the buffers are
    // static to keep 64 KB off the caller's stack and are used only under the
    // lock).
    static wchar_t composed[kIniNameSize];
    // The one scratch buffer serves all four names, so each must be published before the next is
    // composed.
    Compose(s_sz_ini_path, dirLength, files ? files->vendor : nullptr, composed);
    Publish(s_szIni, composed);
    Compose(s_sz_ini_path, dirLength, files ? files->mapping : nullptr, composed);
    Publish(s_szMappingIni, composed);
    Compose(s_sz_ini_path, dirLength, files ? files->internal : nullptr, composed);
    Publish(s_szInternalIni, composed);
    Compose(s_sz_ini_path, dirLength, files ? files->diag : nullptr, composed);
    Publish(g_szDiagIni, composed);
}

bool SetIniDirectory(const wchar_t* dir)
{
    if (dir == nullptr) {
        return false;
    }
    // The scan stops after kIniNameSize characters, so an overlong text is not read to its end:
    // 4095 characters pass, 4096 are refused.
    size_t length = wcsnlen(dir, kIniNameSize);
    if (length >= kIniNameSize) {
        return false;
    }
    DMonitor hold(IniNamesLock());
    Publish(s_sz_ini_path, dir);
    Publish(s_szIni, dir);
    Publish(s_szMappingIni, dir);
    Publish(s_szInternalIni, dir);
    Publish(g_szDiagIni, dir);
    return true;
}

bool CopyIniName(const wchar_t* name, wchar_t* out, size_t size)
{
    if (out == nullptr || size == 0) {
        return false;
    }
    // Emptied before the remaining tests, so a later failure leaves a valid empty text.
    out[0] = L'\0';
    if (name == nullptr) {
        return false;
    }
    DMonitor hold(IniNamesLock());
    // Measured under the lock, since a rebuild could change the length before the copy. size
    // includes the terminator: a 10-character name needs 11.
    size_t length = wcsnlen(name, kIniNameSize);
    if (length >= size) {
        return false;
    }
    wmemcpy(out, name, length + 1);
    return true;
}

}  // namespace velko_rp1210
