// The client's construction, reference counting and teardown, and the calls
// by which the device and the J1939 engine report status changes, address
// claims and hardware status.
#include "api/client.h"

#include <cstring>

#include "core/connections.h"
#include "api/filter_node.h"
#include "rp1210/protocol_table.h"
#include "api/receive_filter.h"
#include "core/device.h"

namespace velko_rp1210 {

std::atomic<int32_t> s_kwpState{0};
std::atomic<int32_t> CRp1210Client::m_bDisallowConnects{0};
std::atomic<int32_t> CRp1210Client::m_bIsFirmwareUpdating{0};
std::mutex CRp1210Client::s_FirmwareGate;

CRp1210Client::CRp1210Client(int)
    : m_hNotify(nullptr), m_bDisconnected(0), m_bDisconnecting(0), m_nPendingHwError(0), m_nTxSize(0),
      m_nRxSize(0), m_LastHwStatus(), m_bPromiscuous(0), m_nJ1939Address(255), m_nClaimState(0),
      m_nProtectMode(255), m_nClaimMode(255), m_ClaimEvent(false, false), m_pRxQ(nullptr), m_pBlockedList(nullptr),
      m_pTxRing(nullptr), m_nBlockingTimeout(0), m_bFlowControlSet(0), m_nIso15765Channel(255), m_bJ1850Raw(0),
      m_nFilterType(0), m_pBroadcasts(), m_nBroadcastCount(0), m_bJ1850Framing(0), m_bJ1850LittleEndian(0),
      m_nAppDeviceId(255), m_szSpeedOverride(), m_pFilterRestore(nullptr), m_nReplyBytes(0), m_ReplyEvent(false, true),
      m_bReplyAwaited(0), m_bJ1939PassAllSent(0)
{
}

void CRp1210Client::FinalRelease()
{
    delete this;
}

// Teardown order: nothing of the client may still run when its device goes,
// and nothing may reach the device's rings once they are freed. So the
// client's own threads (broadcasts, filter restore) are stopped and joined
// first, then the device is released and the pointer cleared, and only then
// are the queues freed.
CRp1210Client::~CRp1210Client()
{
    ClearSignature();
    // A filter restore walks the saved filters and waits on the queues: it
    // ends before either goes.
    DestroyFilterRestore();
    if (m_pRxQ != nullptr) m_pRxQ->RemoveFilters();
    while (DListItem* item = m_SavedDevFilters.Remove(nullptr)) delete static_cast<CFilterNode*>(item);
    Flush15765FlowFilters();
    DestroyBroadcastList();

    if (CDevice* device = Device()) {
        SetDevice(nullptr);
        device->ReleaseDevice();
    }

    delete m_pRxQ;
    m_pRxQ = nullptr;
    delete m_pBlockedList;
    m_pBlockedList = nullptr;
    DeleteTxRing();
}

bool CRp1210Client::IsEchoOn() { return m_pRxQ != nullptr && m_pRxQ->EchoMode() != 0; }

void CRp1210Client::AppendEcho(const FrameHdr* header, const unsigned char* message, short length)
{
    if (m_pRxQ == nullptr || header == nullptr || length < 0 || !m_pRxQ->EchoMode()) return;
    const size_t n = static_cast<size_t>(length);
    if (IsJ1939Protocol(header->protocol))
        m_pRxQ->AppendEcho(new C1939EchoNode(header, message, n));
    else if (IsIso15765Protocol(header->protocol))
        m_pRxQ->AppendEcho(new C15765EchoNode(header, message, n));
}

short CRp1210Client::HWStatusChange(short error)
{
    Lock();
    m_nPendingHwError = error;
    Unlock();
    if (error != 0) {
        if (m_pBlockedList != nullptr) m_pBlockedList->Flush(error);
        FlushTX();
        if (m_pRxQ != nullptr) m_pRxQ->Unblock(error);
    } else if (Kwp2000Mode()) {
        char command[2] = {0x08, 0x01};
        SendCommand(14, command, 2, 0);
    } else if (IsCanProtocol(Protocol())) {
        char command[1] = {'S'};
        SendCommand(14, command, 1, 0);
    }
    if (m_hNotify != nullptr) SendMsg(CConnections::WM_RP1210_ERROR_MESSAGE, 162, 0);
    return 0;
}

short CRp1210Client::SetJ1939Address(unsigned char address, short state)
{
    bool lost = false;
    Lock();
    if (m_nProtectMode == 0) m_ClaimEvent.Signal();
    if (m_nProtectMode == 1 && state == 3 && m_hNotify != nullptr)
        SendMsg(CConnections::WM_RP1210_ERROR_MESSAGE, 19, 146);
    m_nProtectMode = 255;
    if (m_nClaimState.load() != 5 && state == 5 && m_hNotify != nullptr) {
        SendMsg(CConnections::WM_RP1210_ERROR_MESSAGE, 153, address);
        lost = true;
    }
    m_nClaimState.store(state);
    m_nJ1939Address.store(address);
    Unlock();
    if (lost && m_pBlockedList != nullptr) m_pBlockedList->Flush(153);
    return 0;
}

void CRp1210Client::ClaimStarted()
{
    Lock();
    if (m_nClaimMode != 255) {
        m_nProtectMode = m_nClaimMode;
        if (m_nProtectMode == 0) m_ClaimEvent.Reset();
        m_nClaimMode = 255;
    }
    Unlock();
}

short CRp1210Client::GetHardwareStatus(char* buffer, short size, short blocking)
{
    if (buffer == nullptr || size > 64 || size < 24) return 141;
    memset(buffer, 0, static_cast<size_t>(size));
    CDevice* device = Device();
    Rp1210SystemStatus mask = {};
    if (device != nullptr) device->GetHwMask(this, &mask, Protocol());
    StatusChangeEvent().Signal();

    Rp1210SystemStatus status = {};
    short result = 0;
    for (;;) {
        if (device != nullptr) device->GetHwStatus(&status);
        if (IsDisconnected()) {
            // The event resets itself as it wakes one caller: pass the wake
            // on, so every caller blocked on this client returns.
            StatusChangeEvent().Signal();
            result = 148;
            break;
        }
        Lock();
        bool changed = false;
        for (size_t i = 0; i < sizeof status.bytes; ++i) {
            if (mask.bytes[i] != 0 && status.bytes[i] != m_LastHwStatus.bytes[i]) {
                changed = true;
                break;
            }
        }
        Unlock();
        if (changed || !blocking) break;
        StatusChangeEvent().Wait(-1);
    }
    if ((status.bytes[kStatusFlagsByte] & kStatusOnline) == 0) result = 142;
    Lock();
    m_LastHwStatus = status;
    Unlock();
    memcpy(buffer, status.bytes, sizeof status.bytes);
    return result;
}

void CRp1210Client::CheckTimer()
{
    if (m_pBlockedList != nullptr) m_pBlockedList->CheckTimer();
}

}  // namespace velko_rp1210
