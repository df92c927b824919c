// The bridge's calls on the Java Bluetooth adapter: the device object of an
// address, the listing of bonded devices, and the address text the Java
// adapter expects. Each call keeps its own one-time cache (the adapter class,
// the default adapter and the method IDs, as global references), filled
// under a lock of its own on the first successful call. Failures throw
// std::runtime_error (jni_helper.h).
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Brantor {

// The Java BluetoothDevice (a local reference, the caller's to delete) for
// the 6-byte address, or null when Bluetooth is switched off. flags is not
// used. Every Java call is checked for an exception.
jobject GetBluetoothDevice(JNIEnv* env, const uint8_t* address, int flags);

// Writes one entry per bonded device whose name contains pattern (exact,
// case-sensitive), at out + stride * i, as "<name>,0,<address>" cut to
// stride - 1 characters and terminated; at most max entries. Devices whose
// name or address is null are skipped. Returns the number written.
int EnumBluetoothDevices(JNIEnv* env, const char* pattern, char* out, size_t stride, int max);

// "%02X:%02X:%02X:%02X:%02X:%02X" of bytes 0 to 5.
std::string ConvertBluetoothAddressToString(const uint8_t* address);

}  // namespace Brantor
