// The registry of the process's devices: one reference-counted node per
// CDevice, in order of creation.
//
// A client connect and the OBD engine's link search ask CDevice::GetDevice
// for the device that serves a protocol on an RP1210 device ID. The registry
// checks the family's internal INI, reuses the first device of the same
// device type whose link takes the connection, or creates, opens and lists a
// new one. Releasing a node's last reference unlinks it and destroys its
// device, with g_DeviceListLock held.
//
// Locking: g_DeviceListLock guards g_DeviceList, every node's membership and
// reference count changes that may reach 0, and the creation and destruction
// of devices. It may be taken while a device lock is held (device, then
// device list); the registry never takes a device lock while holding it.
#pragma once

#include "core/engine_interfaces.h"
#include "core/physical_device.h"
#include "portability/dcritical_section.h"
#include "portability/dinterlocked_value.h"
#include "portability/dlist.h"

namespace velko_rp1210 {

class CDevice;

class DDeviceNode : public DListItem {
public:
    // Reference count 1; creates the node's CDevice with the same arguments.
    DDeviceNode(short deviceId, short protocolInfoNo);
    // Deletes the device.
    virtual ~DDeviceNode();

    DDeviceNode(const DDeviceNode&) = delete;
    DDeviceNode& operator=(const DDeviceNode&) = delete;

    int AddRef();
    // Counts down; at 0 unlinks the node from g_DeviceList and deletes it
    // (which destroys the device). Returns the new count. Takes
    // g_DeviceListLock.
    int Release();
    // CDevice::Init of the node's device; the result into *error when error
    // is not null; true when it is 0.
    bool Init(short* error);
    void SetDevParams(const wchar_t* text);

    CDevice* Device() const { return m_pDevice; }
    short DeviceId() const { return m_nDeviceId; }
    int RefCount() { return m_nRefCount.GetValue(); }

private:
    // Owned. Constant.
    CDevice* m_pDevice;
    DInterlockedValue m_nRefCount;
    const short m_nDeviceId;
};

// The process's devices (DDeviceNode), not owning them. Guarded by
// g_DeviceListLock.
extern DList g_DeviceList;
extern DCriticalSection g_DeviceListLock;

// The process's OBD engine: the first engine a listed device uses, as its
// vehicle link (m_pActiveOBD) or for its "OBDII" clients (m_pOBD); null when
// there is none. Takes g_DeviceListLock.
IObdEngine* GetOBDInstance();

// The number of listed devices (tests and diagnostics).
int DeviceCount();

// The link factory a device uses in place of the WiFi and Bluetooth
// factories; null (the default) restores them. Tests install a scripted link
// here.
using LinkFactory = CPhysicalDevice* (*)(short deviceId, const wchar_t* deviceParams,
                                         const wchar_t* protocolParams);
void SetLinkFactoryOverride(LinkFactory factory);

}  // namespace velko_rp1210
