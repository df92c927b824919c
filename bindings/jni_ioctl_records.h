// What the ioctl native must know of an ioctl ID that comes from Java, whose
// records arrive as byte arrays of any length:
//
// - the client ioctls whose records hold pointers (SCONFIG_LIST at 1, 2,
//   0x10000 and 0x10001; SBYTE_ARRAY at 4, 5, 6 and the output of 0x10002)
//   cannot be built in a byte array: the native refuses them with 600;
// - the records the vendor ioctls read and write have fixed sizes, but for
//   the scan and the discovery (0x20002, 0x20003), whose output holds as
//   many 256-byte entries as the input's maximum asks for.
//
// The native hands the driver buffers at least as large as these records,
// so a short array never lets the driver read or write past a buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velko_jni {

// True for the IDs whose records carry pointers.
bool IoctlCarriesPointers(uint32_t id);

// Bytes of the input record the ID reads (0 for none).
size_t IoctlInputSize(uint32_t id);

// For the scan and the discovery: lowers the maximum of entries in the
// input record (IoctlInputSize bytes) to the entries an output of
// outputLength bytes has room for, so that the driver writes no entry that
// the Java array could not take. Any other ID: nothing.
void FitEntriesToOutput(uint32_t id, char* input, size_t outputLength);

// Bytes of the output record the ID writes, given its input record
// (IoctlInputSize bytes); 0 for none.
size_t IoctlOutputSize(uint32_t id, const char* input);

}  // namespace velko_jni
