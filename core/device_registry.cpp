/*
 * Finds, shares, creates and releases the process's devices. A look-up first checks the internal
 * INI for the protocol and device ID, then either takes another reference on the first listed node
 * of the same device type or builds, initialises and lists a new one. CreateDevice turns the INI
 * parameters into a physical link through a factory. The look-ups and the final release take
 * g_DeviceListLock, and do so again in nested calls on the same thread, so that lock has to be
 * re-entrant. Every device a look-up returns carries one reference, to be given back through
 * ReleaseDevice.
 */
#include "core/device_registry.h"

#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <new>

#include "core/device.h"
#include "core/device_release_threads.h"
#include "core/ini_names.h"
#include "portability/dini.h"
#include "portability/dmonitor.h"
#include "portability/token.h"
#include "portability/wide_string.h"

namespace velko_rp1210 {

DList g_DeviceList;
DCriticalSection g_DeviceListLock;

namespace {

// Room of the [VendorInformation] "Protocols" list.
constexpr int kProtocolsSize = 16384 + 1;
// Room of a "DeviceParams" or "ProtocolParams" value (at most 1020 characters).
constexpr int kParamsSize = 1020 + 1;
// Room of "ProtocolString" and "Devices" values.
constexpr int kValueSize = 1024;
// Room of a section name.
constexpr size_t kSectionSize = 64;
// Characters of the protocol name that take part in the look-up.
constexpr size_t kProtocolNameChars = 31;

std::atomic<LinkFactory> s_linkFactory{nullptr};

// Builds the INI names and opens the internal INI.
void OpenInternalIni(DIni& ini)
{
    VelkoSetupIniName();
    wchar_t path[kIniNameSize];
    CopyIniName(s_szInternalIni, path, kIniNameSize);
    ini.Open(path);
}

// The text of a "DeviceParams" value split at its first comma: the device
// type before it; the device parameters after it, or null when nothing
// follows the comma or there is none.
struct DeviceParams {
    wchar_t text[kParamsSize];
    // Both pointers point into text, so a copied DeviceParams would still refer to the original.
    // For "W,abc" type is "W" and params is "abc"; for "W," or "W" params is null.
    const wchar_t* type;
    const wchar_t* params;

    void Split()
    {
        type = text;
        params = nullptr;
        wchar_t* comma = wcschr(text, L',');
        if (comma != nullptr) {
            *comma = L'\0';
            if (comma[1] != L'\0') {
                params = comma + 1;
            }
        }
    }
};

bool ReadDeviceParams(DIni& ini, short deviceId, DeviceParams* out)
{
    wchar_t section[kSectionSize];
    swprintf(section, kSectionSize, L"DeviceInformation%d", static_cast<int>(deviceId));
    // Leaves a valid empty string even if the read stores nothing.
    out->text[0] = L'\0';
    ini.GetKeyValue(section, L"DeviceParams", L"", out->text, kParamsSize);
    // Missing or empty is no device; "," is one with an empty type.
    const bool present = out->text[0] != L'\0';
    // Has to follow the presence test: splitting "," overwrites the comma with a terminator, after
    // which the text would look empty.
    out->Split();
    return present;
}

void ReadProtocolParams(DIni& ini, short protocolInfoNo, wchar_t* out)
{
    wchar_t section[kSectionSize];
    swprintf(section, kSectionSize, L"ProtocolInformation%d", static_cast<int>(protocolInfoNo));
    out[0] = L'\0';
    ini.GetKeyValue(section, L"ProtocolParams", L"", out, kParamsSize);
}

// A "Devices" entry read as a decimal number (up to its first non-digit)
// that equals deviceId.
bool EntryIsDevice(const wchar_t* entry, short deviceId)
{
    // An entry such as "12abc" therefore matches device ID 12.
    return _wcstol(entry) == deviceId;
}

// Whether the internal INI lists the protocol (wide, already cut to 31
// characters) for the device ID.
bool ProtocolListed(DIni& ini, const wchar_t* protocol, short deviceId)
{
    // The list takes 65,540 bytes with Android's four-byte wchar_t, so it goes on the heap. A
    // failed allocation reads as "not listed".
    std::unique_ptr<wchar_t[]> protocols(new (std::nothrow) wchar_t[kProtocolsSize]);
    if (!protocols) {
        return false;
    }
    protocols[0] = L'\0';
    ini.GetKeyValue(L"VendorInformation", L"Protocols", L"", protocols.get(), kProtocolsSize);

    // Each list is walked with its own CToken, so reading a section's devices does not disturb the
    // position in the protocol list.
    CToken entries;
    for (wchar_t* entry = entries.Init(protocols.get(), L","); entry != nullptr; entry = entries.GetToken(L",")) {
        _trim(entry);
        wchar_t section[kSectionSize];
        // The prefix has 19 characters, which leaves 44 for the entry plus the terminator.
        // swprintf returns a negative value for anything longer.
        int written = swprintf(section, kSectionSize, L"ProtocolInformation%ls", entry);
        if (written < 0) {
            continue;  // an entry too long for any section name
        }
        wchar_t value[kValueSize];
        ini.GetKeyValue(section, L"ProtocolString", L"", value, kValueSize);
        if (_stricmp(value, protocol) != 0) {
            continue;
        }
        // Reuses the buffer, as the protocol string is no longer needed. A matching section
        // without the device ID does not end the search, since a later section may carry the same
        // protocol string.
        ini.GetKeyValue(section, L"Devices", L"", value, kValueSize);
        CToken devices;
        for (wchar_t* device = devices.Init(value, L","); device != nullptr; device = devices.GetToken(L",")) {
            if (EntryIsDevice(_trim(device), deviceId)) {
                return true;
            }
        }
    }
    return false;
}

// The caller must hold g_DeviceListLock, both for the walk and for as long as it uses the node
// without a reference of its own. Types compare without regard to case, and devices with no type
// yet are passed over.
DDeviceNode* FirstNodeOfType(const wchar_t* type)
{
    for (DListItem* item = g_DeviceList.Next(nullptr); item != nullptr; item = g_DeviceList.Next(item)) {
        DDeviceNode* node = static_cast<DDeviceNode*>(item);
        const wchar_t* nodeType = node->Device()->DeviceType();
        if (nodeType != nullptr && _stricmp(nodeType, type) == 0) {
            return node;
        }
    }
    return nullptr;
}

Rp1210SystemStatus StatusOf(CDevice* device)
{
    Rp1210SystemStatus status;
    device->GetHwStatus(&status);
    return status;
}

}  // namespace

void SetLinkFactoryOverride(LinkFactory factory)
{
    // Pairs with the acquire load in CreateDevice. Links that already exist are unaffected; the
    // next CreateDevice call sees the change.
    s_linkFactory.store(factory, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// DDeviceNode

DDeviceNode::DDeviceNode(short deviceId, short protocolInfoNo)
    : m_pDevice(new CDevice(deviceId, protocolInfoNo)), m_nRefCount(1), m_nDeviceId(deviceId)
{
}

DDeviceNode::~DDeviceNode()
{
    delete m_pDevice;
}

// Takes no lock itself. The look-up calls it with g_DeviceListLock held, so the node it found
// cannot be released to 0 before the count goes up.
int DDeviceNode::AddRef()
{
    return m_nRefCount.Increment();
}

int DDeviceNode::Release()
{
    // Locked before the count drops, so that reaching 0 and leaving the list are one step to a
    // look-up. Otherwise a look-up could take a reference on a node about to be deleted.
    DMonitor hold(g_DeviceListLock);
    int count = m_nRefCount.Decrement();
    if (count == 0) {
        g_DeviceList.Remove(this);
        delete this;
    }
    return count;
}

bool DDeviceNode::Init(short* error)
{
    short result = m_pDevice->Init();
    if (error != nullptr) {
        *error = result;
    }
    return result == 0;
}

void DDeviceNode::SetDevParams(const wchar_t* text)
{
    m_pDevice->SetDevParams(text);
}

// ---------------------------------------------------------------------------
// Look-up

CDevice* CDevice::GetDevice(const char* protocolName, short deviceId, short* error)
{
    // Held across the INI check and the nested GetDeviceExt call, so two simultaneous connects
    // cannot both miss and create the same device.
    DMonitor hold(g_DeviceListLock);
    if (error != nullptr) {
        *error = 0;
    }
    if (protocolName == nullptr) {
        return nullptr;
    }
    wchar_t protocol[kProtocolNameChars + 1];
    size_t i = 0;
    for (; i < kProtocolNameChars && protocolName[i] != '\0'; ++i) {
        // Going through unsigned char keeps bytes above 0x7F positive where char is signed: 0xE9
        // becomes 0x00E9. Only this look-up copy is cut to 31 characters; GetDeviceExt gets the
        // full name.
        protocol[i] = static_cast<unsigned char>(protocolName[i]);
    }
    protocol[i] = L'\0';

    DIni ini;
    OpenInternalIni(ini);
    if (!ProtocolListed(ini, protocol, deviceId)) {
        return nullptr;
    }
    // Closed here because GetDeviceExt opens the same INI again.
    ini.Close();
    return GetDeviceExt(protocolName, deviceId, error);
}

// Can be called directly, without the check that the INI lists the protocol. *error is passed only
// to Init, so the other null returns leave it as the caller set it.
CDevice* CDevice::GetDeviceExt(const char* protocolName, short deviceId, short* error)
{
    DMonitor hold(g_DeviceListLock);
    DIni ini;
    OpenInternalIni(ini);

    std::unique_ptr<DeviceParams> device(new (std::nothrow) DeviceParams);
    std::unique_ptr<wchar_t[]> protocolParams(new (std::nothrow) wchar_t[kParamsSize]);
    if (!device || !protocolParams) {
        return nullptr;
    }
    ReadDeviceParams(ini, deviceId, device.get());

    // An empty type cannot be matched to a listed device, so it goes straight to creating a new
    // node.
    if (device->type[0] != L'\0') {
        ReadProtocolParams(ini, -1, protocolParams.get());
        DDeviceNode* node = FirstNodeOfType(device->type);
        if (node != nullptr) {
            CDevice* shared = node->Device();
            CPhysicalDevice* link = shared->Link();
            // A refusal by the first device of this type ends the look-up: no later node is tried
            // and no second device of the type is created.
            if (link == nullptr || link->Support(deviceId, device->params, protocolParams.get()) == 0) {
                return nullptr;
            }
            if (link->ProtocolSupport(protocolName, StatusOf(shared)) == 0) {
                return nullptr;
            }
            // Counted only after both checks pass, so a refused connection leaves the count
            // unchanged.
            node->AddRef();
            if (device->params != nullptr) {
                shared->SetDevParams(device->params);
            }
            return shared;
        }
    }
    ini.Close();

    DDeviceNode* node = new (std::nothrow) DDeviceNode(deviceId, -1);
    if (node == nullptr) {
        return nullptr;
    }
    // Initialised before it is listed, so a failed device never enters the list and deleting the
    // node is enough.
    if (!node->Init(error)) {
        delete node;
        return nullptr;
    }
    g_DeviceList.AddTail(node);
    CDevice* created = node->Device();
    if (created->Link()->ProtocolSupport(protocolName, StatusOf(created)) == 0) {
        // The list does not own its nodes, so this one is unlinked before deletion to leave no
        // dangling entry. A new node starts at count 1, which is why the success path below adds
        // no reference.
        g_DeviceList.Remove(node);
        delete node;
        return nullptr;
    }
    if (device->params != nullptr) {
        created->SetDevParams(device->params);
    }
    return created;
}

int CDevice::CreateDevice(short deviceId, short protocolInfoNo)
{
    DIni ini;
    OpenInternalIni(ini);
    std::unique_ptr<DeviceParams> device(new (std::nothrow) DeviceParams);
    std::unique_ptr<wchar_t[]> protocolParams(new (std::nothrow) wchar_t[kParamsSize]);
    if (!device || !protocolParams || !ReadDeviceParams(ini, deviceId, device.get())) {
        // Reached when memory runs out as well as when the DeviceParams value is missing or empty.
        SetLastError(134);
        return 0;
    }
    ReadProtocolParams(ini, protocolInfoNo, protocolParams.get());
    ini.Close();

    // The old type string is freed first, so a repeated call does not leak it.
    free(m_szDeviceType);
    m_szDeviceType = _strdup(device->type);

    // An installed override takes precedence over the device type. Otherwise only the first
    // character counts, and case matters: "Wx" goes to WiFi, while "wx" or an empty type goes to
    // Bluetooth. The parameter strings passed on live only until this function returns.
    LinkFactory factory = s_linkFactory.load(std::memory_order_acquire);
    if (factory != nullptr) {
        m_pPhysicalDevice = factory(deviceId, device->params, protocolParams.get());
    } else if (device->type[0] == L'W') {
        m_pPhysicalDevice = velko_wifi::WifiDev_CreateDevice(deviceId, device->params, protocolParams.get());
    } else {
        m_pPhysicalDevice = velko_BtDev_CreateDevice(deviceId, device->params, protocolParams.get());
    }
    return m_pPhysicalDevice != nullptr ? 1 : 0;
}

namespace {

// The device whose transmit or receive thread this is; null on any other.
thread_local const CDevice* t_ownDevice = nullptr;

}  // namespace

// Runs on the thread being marked, before it handles any work; the receive dispatcher calls it at
// the start of its loop. The mark is only compared, never dereferenced.
void CDevice::EnterOwnThread()
{
    t_ownDevice = this;
}

void CDevice::ReleaseDevice()
{
    // A last release destroys the device, which waits for its threads to end, and a thread cannot
    // wait for itself.
    if (t_ownDevice == this) {
        // The reference still held keeps the device alive until the helper
        // drops it; the helper is collected, at the latest at unload.
        ReleaseDeviceElsewhere(this);
        return;
    }
    DMonitor hold(g_DeviceListLock);
    for (DListItem* item = g_DeviceList.Next(nullptr); item != nullptr; item = g_DeviceList.Next(item)) {
        DDeviceNode* node = static_cast<DDeviceNode*>(item);
        if (node->Device() == this) {
            // Must be followed by the return: this may have deleted both the node and this device,
            // so neither the list item nor a member may be touched again.
            node->Release();
            return;
        }
    }
}

IObdEngine* GetOBDInstance()
{
    DMonitor hold(g_DeviceListLock);
    for (DListItem* item = g_DeviceList.Next(nullptr); item != nullptr; item = g_DeviceList.Next(item)) {
        CDevice* device = static_cast<DDeviceNode*>(item)->Device();
        // The search goes device by device, so an earlier device's m_pOBD wins over a later
        // device's m_pActiveOBD. The lock covers the search, not the caller's later use of the
        // engine.
        if (IObdEngine* engine = device->m_pActiveOBD.load(std::memory_order_acquire)) {
            return engine;
        }
        if (IObdEngine* engine = device->m_pOBD.load(std::memory_order_acquire)) {
            return engine;
        }
    }
    return nullptr;
}

int DeviceCount()
{
    // The count is a snapshot and may change as soon as the lock is released.
    DMonitor hold(g_DeviceListLock);
    return g_DeviceList.m_count;
}

}  // namespace velko_rp1210
