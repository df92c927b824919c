// The once-per-process set-up of the directories behind the path setters
// (path_setters.h): the host's data directory, the two set-up flags of the
// family wrappers, and the helpers the setters and the wrappers share.
#pragma once

#include <cstddef>
#include <mutex>

#include "bindings/path_setters.h"

// Room of g_velko_data_path: at most 1023 bytes of text and the NUL.
constexpr size_t kVelkoDataPathSize = 1024;
// The wrappers' directory text: the data path, "/" and the NUL.
constexpr size_t kVelkoDirectoryTextSize = kVelkoDataPathSize + 1;

// The once-per-process set-up state, all guarded by g_velko_path_setup_lock:
// the host's data directory as narrow text (empty from load), and the two
// flags the family wrappers set once they have set up the INI directory and
// the data directory (0 from load, never reset). A wrapper tests a flag and
// does its set-up under the one lock, so two first calls at the same moment
// set up once.
extern std::mutex g_velko_path_setup_lock;
extern char g_velko_data_path[kVelkoDataPathSize];
extern int g_velko_ini_path_set;
extern int g_velko_data_path_set;

namespace velko_rp1210 {

// The longest text the INI directory may have: the longest INI file name
// ("osr16r32_internal.ini", 21 characters) and the terminator must still fit
// the 4096 characters of an INI name.
constexpr size_t kIniDirectoryMaxChars = 4096 - 1 - 21;

// Stores dir as the host's data directory (VelkoSetDataPath and the Java
// setPath). False, and nothing changed, for a null dir or one of more than
// 1023 bytes.
bool StoreDataPath(const char* dir);

// g_velko_data_path followed by "/" into out (kVelkoDirectoryTextSize
// bytes). The caller holds g_velko_path_setup_lock.
void BuildDirectoryText(char* out);

// The data directory as last set by Velko_SetDataPath (s_sz_data_path), at
// most size - 1 characters and a terminator; false when it does not fit.
bool CopyDataDirectory(wchar_t* out, size_t size);

// The two set-up flags, read under the set-up lock.
int IniPathSetUp();
int DataPathSetUp();

}  // namespace velko_rp1210
