// The releases of a device's last reference that come on one of the
// device's own threads (a client let go while that thread delivered to it).
// The device cannot be torn down there, since the teardown collects that
// very thread, so the release runs on a helper thread of its own. Helpers
// are joinable and collected here: finished ones whenever a new one starts,
// all of them by the client table's shutdown at unload, so none runs while
// the library goes. A release that finds no thread to run on waits in a list
// and runs at the next collection, on the collecting thread.
//
// Locking: the helper list has a lock of its own, taken for list changes
// only; a collection holds no lock while it joins or releases, and must run
// on a thread that is neither a device's own nor holding g_DeviceListLock.
#pragma once

namespace velko_rp1210 {

class CDevice;

// Runs device->ReleaseDevice() on a helper thread, or keeps it for the next
// collection when no thread can be made.
void ReleaseDeviceElsewhere(CDevice* device);

// Joins every helper and runs the releases kept for want of a thread.
void CollectDeviceReleases();

// Test hook: while set, no helper thread is made (as when the platform has
// none to give).
void SetDeviceReleaseThreadsRefused(bool refused);

}  // namespace velko_rp1210
