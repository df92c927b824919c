// The directory set-up of the library: the host's data directory and the
// setters that hand the INI directory, the data directory, the firmware
// directory and the pairing tool's directory to the INI names and the links.
//
// The directories are used as prefixes (file names are appended as they
// are), so the texts the setters get end in "/"; the family wrappers add it.
// A directory that does not fit its buffer, or that would leave no room for
// the file names appended to it, is refused whole and logged: nothing is
// ever cut.
//
// A C header: a native host includes it (through bindings/velko_rp1210.h);
// the driver's own set-up state is in bindings/path_setup.h.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Copies dir into g_velko_data_path; nothing else.
void VelkoSetDataPath(const char* dir);

// Makes dir the INI directory (the four INI names hold the bare directory
// until they are next built) and the directory of the firmware images.
void Velko_SetIniPath(const char* dir);

// Makes dir the data directory, the pairing tool's directory and the
// Bluetooth link's data directory, then the INI directory (Velko_SetIniPath).
void Velko_SetDataPath(const char* dir);

#ifdef __cplusplus
}  // extern "C"
#endif
