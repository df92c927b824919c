// Connect and disconnect: protocol-string parsing, device-ID remapping
// through the mapping INI, the table slot, the device, the queues, the
// protocol's start-up commands; and the orderly way out.
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>

#include "api/client.h"
#include "core/connections.h"
#include "api/protocol_string.h"
#include "rp1210/protocol_table.h"
#include "rp1210/result_codes.h"
#include "core/device.h"
#include "core/ini_names.h"
#include "portability/dini.h"
#include "portability/monotonic_deadline.h"

namespace velko_rp1210 {

namespace {

// The largest transmit or receive queue a connect makes; a larger (or, seen
// as unsigned, negative) size cannot be made.
constexpr uint32_t kMaxQueueSize = 16u * 1024u * 1024u;

// A value of the internal INI's section for the device, upper-cased.
void ReadDeviceValue(IIni& ini, short deviceId, const wchar_t* key, char* out, size_t size)
{
    wchar_t section[64];
    swprintf(section, 64, L"DeviceInformation%d", static_cast<int>(deviceId));
    wchar_t value[1024];
    ini.GetKeyValue(section, key, L"", value, 1024);
    size_t i = 0;
    for (; i + 1 < size && value[i] != 0; ++i) {
        const wchar_t c = value[i];
        out[i] = c >= L'a' && c <= L'z' ? static_cast<char>(c - L'a' + 'A') : c < 128 ? static_cast<char>(c) : '?';
    }
    out[i] = '\0';
}

}  // namespace

short CRp1210Client::RemapDeviceID(short deviceId, const char* protocol)
{
    char section[kMappingSectionSize];
    if (!BuildMappingSectionName(protocol, deviceId, section, sizeof section)) return -1;
    VelkoSetupIniName();
    wchar_t path[kIniNameSize];
    if (!CopyIniName(s_szMappingIni, path, kIniNameSize)) return -1;
    // The section name byte for byte, terminated.
    wchar_t wideSection[kMappingSectionSize];
    size_t i = 0;
    for (; i + 1 < kMappingSectionSize && section[i] != '\0'; ++i)
        wideSection[i] = static_cast<wchar_t>(static_cast<unsigned char>(section[i]));
    wideSection[i] = L'\0';
    DIni ini(path);
    wchar_t value[64];
    ini.GetKeyValue(wideSection, L"DeviceID", L"", value, 64);
    ini.Close();
    if (value[0] == 0) return -1;
    wchar_t* end = nullptr;
    const long mapped = wcstol(value, &end, 10);
    if (end == value || mapped < 0 || mapped > 0x7FFF) return -1;
    return static_cast<short>(mapped);
}

int32_t CRp1210Client::ResolveProtocol(char* work, short deviceId)
{
    VelkoSetupIniName();
    wchar_t path[kIniNameSize];
    CopyIniName(s_szInternalIni, path, kIniNameSize);
    DIni ini(path);
    if (strstr(work, "1850") != nullptr) {
        char format[1024];
        ReadDeviceValue(ini, deviceId, L"DeviceDataLengthFormat", format, sizeof format);
        if (strstr(format, "LITTLEENDIAN") != nullptr) m_bJ1850LittleEndian = 1;
        if (strstr(work, "J1850_104") != nullptr || strstr(work, "J1850_416") != nullptr) m_bJ1850Framing = 1;
    }
    char description[1024];
    ReadDeviceValue(ini, deviceId, L"DeviceDescription", description, sizeof description);
    ini.Close();

    const char* suffix = strstr(description, "CAN2") != nullptr   ? "_CH2"
                         : strstr(description, "CAN3") != nullptr ? "_CH3"
                         : strstr(description, "CAN4") != nullptr ? "_CH4"
                                                                  : "";
    // The channel suffix takes part in the look-up only; the working string
    // keeps its name.
    char named[kProtocolStringSize + 8];
    snprintf(named, sizeof named, "%s%s", work, suffix);
    return LookupProtocol(named);
}

bool CRp1210Client::CreateQueues()
{
    if (m_nTxSize > kMaxQueueSize || m_nRxSize > kMaxQueueSize) return false;
    m_pBlockedList = new (std::nothrow) CBlockedList(this, m_hNotify);
    m_pRxQ = new (std::nothrow) CClientRxQ(static_cast<long>(m_nRxSize), this, m_hNotify);
    const bool ring = CreateTxRing();
    return m_pBlockedList != nullptr && m_pRxQ != nullptr && m_pRxQ->IsValid() && ring;
}

bool CRp1210Client::CreateTxRing()
{
    RING_ID ring = RingCreate(static_cast<int32_t>(m_nTxSize));
    m_pTxRing.store(ring, std::memory_order_release);
    return ring != nullptr;
}

void CRp1210Client::DeleteTxRing()
{
    RING_ID ring = m_pTxRing.exchange(nullptr, std::memory_order_acq_rel);
    RingDelete(ring);
}

short CRp1210Client::Connect(void* notifyHandle, short deviceId, char* protocol, long txSize, long rxSize,
                             short appPacketizes, unsigned long)
{
    // 1. Connects may be disallowed, and none is made during a firmware
    // update.
    if ((g_Connections.Count() != 0 && m_bDisallowConnects.load() != 0) || m_bIsFirmwareUpdating.load() != 0)
        return kErrMultipleConnections;

    // 2. The working copy.
    char work[kProtocolStringSize];
    if (!CopyProtocolString(work, protocol)) return kErrInvalidProtocol;
    const uint32_t txBytes = txSize == 0 ? kDefaultQueueSize : static_cast<uint32_t>(txSize);
    const uint32_t rxBytes = rxSize == 0 ? kDefaultQueueSize : static_cast<uint32_t>(rxSize);

    // 3. The K-line exclusion: a process runs ISO9141 or KWP2000 clients,
    // not both.
    const bool othersExist = g_Connections.Count() != 0;
    switch (KLineNameOf(work)) {
    case kKwp2000Name:
        if (othersExist && s_kwpState.load() == 1) return kErrConnectNotAllowed;
        SetKwp2000Mode(true);
        break;
    case kIso9141Name:
        if (othersExist && s_kwpState.load() == 2) return kErrConnectNotAllowed;
        SetKwp2000Mode(false);
        break;
    case kNoKLineName:
        break;
    }

    // 4. Device IDs 1 to 3 name an adapter through the mapping INI.
    m_nAppDeviceId = deviceId;
    if (deviceId >= 1 && deviceId <= 3) {
        const short mapped = RemapDeviceID(deviceId, work);
        if (mapped < 0) return kErrInvalidProtocol;
        deviceId = mapped;
    }

    // 5. The protocol name without its options.
    CutProtocolOptions(work);

    // 6. The table slot; from here on the client lock is held.
    Lock();
    m_hNotify = notifyHandle;
    SetDriverPacketizes(appPacketizes != 1);
    const short added = g_Connections.AddClient(this);
    if (added >= 128) {
        Unlock();
        return added;
    }
    SetClientId(static_cast<uint8_t>(added));
    // A firmware update that began after the check of step 1 has counted
    // this client or is seen here.
    bool updating;
    {
        std::lock_guard<std::mutex> gate(s_FirmwareGate);
        updating = m_bIsFirmwareUpdating.load() != 0;
    }
    if (updating) {
        AbandonConnect();
        Unlock();
        return kErrMultipleConnections;
    }

    // 7. The protocol as the device describes it, and the device.
    m_nTxSize = txBytes;
    m_nRxSize = rxBytes;
    CDevice* device = nullptr;
    short error = 0;
    if (deviceId >= 0) {
        const int32_t found = ResolveProtocol(work, deviceId);
        if (found == RP1210_NO_PROTOCOL) {
            AbandonConnect();
            Unlock();
            return kErrInvalidProtocol;
        }
        SetProtocol(static_cast<RP1210_PROTOCOL>(found));
        SetDeviceId(static_cast<uint16_t>(deviceId));
        device = CDevice::GetDevice(work, deviceId, &error);
    }

    // 8. No device.
    if (device == nullptr) {
        AbandonConnect();
        Unlock();
        return error != 0 ? error : kErrInvalidDevice;
    }
    SetDevice(device);

    // 9. The queues.
    if (!CreateQueues()) {
        AbandonConnect();
        Unlock();
        return kErrNotEnoughMemory;
    }

    // 10. The device's protocol slot.
    const short attached = device->Connect(this);
    if (attached != 0) {
        AbandonConnect();
        Unlock();
        return attached;
    }
    m_nIso15765Channel = Iso15765ChannelIndex(Protocol());

    // 11. Start-up.
    SendStartUpCommands(appPacketizes);
    Unlock();
    return added;
}

void CRp1210Client::AbandonConnect()
{
    m_bDisconnected.store(1);
    if (m_pRxQ != nullptr) m_pRxQ->Flush(1);
    if (ClientId() != kNoClientId) g_Connections.RemoveClient(ClientId());
    if (g_Connections.Count() == 0) m_bDisallowConnects.store(0);
}

void CRp1210Client::SendStartUpCommands(short appPacketizes)
{
    FlushTX();
    const int32_t protocol = Protocol();
    if (IsJ1939Protocol(protocol) && appPacketizes == 1) {
        char passAll[1] = {'S'};
        SendCommand(14, passAll, 1, 0);
        m_bJ1939PassAllSent = 1;
    }
    if (IsKLineProtocol(protocol) && s_kwpState.load() == 0) {
        char mode[2] = {0x08, static_cast<char>(Kwp2000Mode() ? 1 : 0)};
        SendCommand(14, mode, 2, 0);
        s_kwpState.store(Kwp2000Mode() ? 2 : 1);
    }
}

// Disconnect marks and flushes the client under its lock, then releases the
// lock before it calls into the J1939 engine and the device: their threads
// take the device lock and then a client's, so holding the client lock here
// could deadlock against them.
short CRp1210Client::Disconnect()
{
    Lock();
    if (m_bDisconnected.load() != 0 || m_bDisconnecting.load() != 0) {
        Unlock();
        return kErrClientDisconnected;
    }
    m_bDisconnecting.store(1);
    m_bDisconnected.store(1);
    if (m_pRxQ != nullptr) m_pRxQ->Flush(1);
    Unlock();
    // The broadcasts send by client ID: they end before the ID is free for
    // another client.
    DestroyBroadcastList();

    CDevice* device = Device();
    if (m_pBlockedList != nullptr) {
        if (IsJ1939Protocol(Protocol()) && device != nullptr) {
            // The engine tells the adapter through this client's commands,
            // which a disconnected client would refuse.
            m_bDisconnected.store(0);
            device->ProtectAddress(ClientId(), 255, nullptr, kErrClientDisconnected, Protocol());
            m_bDisconnected.store(1);
        }
        FlushTX();
        m_pBlockedList->Flush(kErrClientDisconnected);
    }
    if (device != nullptr) device->Disconnect(this);

    StatusChangeEvent().Signal();
    MonotonicSleep(100);
    g_Connections.RemoveClient(ClientId());

    // The K-line mode ends with the last K-line client.
    bool kLineLeft = false;
    for (short id = 0; id < CConnections::kMaxClients && !kLineLeft; ++id) {
        CClient* other = g_Connections.GetClient(id);
        if (other == nullptr) continue;
        kLineLeft = IsKLineProtocol(other->Protocol());
        other->Release();
    }
    if (!kLineLeft) s_kwpState.store(0);
    if (g_Connections.Count() == 0) m_bDisallowConnects.store(0);
    m_bDisconnecting.store(0);
    return 0;
}

}  // namespace velko_rp1210
