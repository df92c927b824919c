// The library's static objects and their order at load and unload.
//
// Loading the library builds, in this order: the Java host's package
// directory text; the device list and its lock; the API core's send lock and
// connect lock; the client ioctl semaphore; the client table g_Connections;
// the connect-response events of the WiFi and the Bluetooth link; the lock
// of the Java bridge's one-time set-up; the dynamic-library lock; the
// registry of named semaphores. No thread is started at load.
//
// Unloading the library (dlclose, or the end of the process) first shuts the
// client table down, while every other object still exists: each client left
// is disconnected, which stops its device, the device's threads and its
// link. Only then are the static objects destroyed, in the reverse order of
// their construction.
#pragma once

namespace velko_rp1210 {

// Arranges, once per process, that the client table is shut down before any
// static object of the library is destroyed. The API core calls it at the
// start of every connect, before the first client exists: the shutdown is
// then registered after every static object built at load, so it runs
// before all of their destructors.
void ShutDownClientTableBeforeStaticObjects();

}  // namespace velko_rp1210
