// The client's command entry and the pieces of it that connect, disconnect,
// status changes and the receive modes need: the generic command (raw bytes
// to the adapter), the echo, receive, filter-pass and discard, flush and
// blocking time-out commands, the transmit flush, and the adapter reply
// store. Baud, protect-address, broadcast, filter and flow-control
// commands, and the client ioctls, are not served by this client yet.
#include <cstring>

#include "api/client.h"
#include "core/connections.h"
#include "api/filter_node.h"
#include "rp1210/protocol_table.h"
#include "rp1210/result_codes.h"
#include "core/device.h"

namespace velko_rp1210 {

namespace {

// A mode byte: 0 or '0' off, 1 or '1' on, -1 anything else.
int ModeByte(const char* data)
{
    switch (data[0]) {
    case 0: case '0': return 0;
    case 1: case '1': return 1;
    default: return -1;
    }
}

}  // namespace

short CRp1210Client::SendCommand(short command, char* data, short length, int internal)
{
    Lock();
    if (IsDisconnected()) {
        Unlock();
        return kErrClientDisconnected;
    }
    // A command runs as if no status change were pending.
    m_nPendingHwError = 0;
    Unlock();
    m_bReplyAwaited.store(internal);

    switch (command) {
    case 3:  // all filters pass
        if (length != 0) return kErrInvalidCommand;
        if (m_pRxQ != nullptr) m_pRxQ->SetFilterMode(0);
        if (IsJ1939Protocol(Protocol())) {
            if (DriverPacketizes()) {
                char passAll[1] = {'S'};
                SendDeviceCommand(passAll, 1);
                m_bJ1939PassAllSent = 1;
            }
            Lock();
            while (DListItem* item = m_SavedDevFilters.Remove(nullptr)) delete static_cast<CFilterNode*>(item);
            Unlock();
        }
        return 0;
    case 14:  // generic: the bytes go to the adapter as they are
        if (data == nullptr || length < 1) return kErrInvalidCommand;
        return SendDeviceCommand(data, length);
    case 16: {  // echo
        if (data == nullptr || length < 1) return kErrInvalidCommand;
        const int on = ModeByte(data);
        if (on < 0) return kErrInvalidCommand;
        Lock();
        if (m_pRxQ != nullptr && on != m_pRxQ->EchoMode()) FlushTX();
        if (m_pRxQ != nullptr) m_pRxQ->SetEchoMode(on);
        Unlock();
        return 0;
    }
    case 17:  // all filters discard (local chain only: no adapter filters are kept yet)
        if (length != 0) return kErrInvalidCommand;
        if (m_pRxQ != nullptr) m_pRxQ->SetFilterMode(1);
        return 0;
    case 18: {  // receive on or off
        if (data == nullptr || length != 1) return kErrInvalidCommand;
        const int on = ModeByte(data);
        if (on < 0) return kErrInvalidCommand;
        if (m_pRxQ != nullptr) m_pRxQ->SetReceiveMode(on);
        return 0;
    }
    case 39:  // flush buffers
        if (length != 0) return kErrInvalidCommand;
        if (m_pRxQ != nullptr) m_pRxQ->Flush(0);
        FlushTX();
        return 0;
    case 215:  // blocking time-out: byte 0 times byte 1 milliseconds
        if (data == nullptr || length != 2) return kErrInvalidCommand;
        SetBlockingTimeout(static_cast<uint16_t>(static_cast<unsigned char>(data[0]) *
                                                 static_cast<unsigned char>(data[1])));
        if (m_pRxQ != nullptr) m_pRxQ->Unblock(0);
        return 0;
    default:
        return kErrInvalidCommand;
    }
}

short CRp1210Client::FlushTX()
{
    Lock();
    CDevice* device = Device();
    short result = 0;
    if (device != nullptr) result = device->TxFlush(this);
    if (m_pBlockedList != nullptr) m_pBlockedList->Flush(159);
    Unlock();
    return result;
}

short CRp1210Client::SendDeviceCommand(char* data, short length)
{
    if (data == nullptr || length < 0) return kErrInvalidCommand;
    Lock();
    if (IsDisconnected()) {
        Unlock();
        return kErrClientDisconnected;
    }
    CDevice* device = Device();
    if (device == nullptr) {
        Unlock();
        return kErrInvalidDevice;
    }
    short result;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    const bool kwpInit = Protocol() == RP1210_KWP2000 && Kwp2000Mode() && !Kwp2000Raw() && length >= 2 &&
                         ((bytes[0] == 4 && bytes[1] == 5) || (bytes[0] == 2 && bytes[1] == 1));
    if (kwpInit && length < static_cast<short>(kMaxFrameSize - kFrameHeaderSize)) {
        // Fast initialisation and its kin carry a checksum of the bytes
        // after the command code.
        unsigned char command[kMaxFrameSize];
        memcpy(command, bytes, static_cast<size_t>(length));
        unsigned sum = 0;
        for (int i = 2; i < length; ++i) sum += bytes[i];
        command[length] = static_cast<unsigned char>(sum);
        result = device->Send(this, RP1210_COMMAND_DEVICE, 0, command, static_cast<short>(length + 1));
    } else {
        result = device->Send(this, RP1210_COMMAND_DEVICE, 0, data, length);
    }
    Unlock();
    return result;
}

short CRp1210Client::Ioctl(unsigned long, void*, void*)
{
    return kErrInvalidIoctlId;
}

void CRp1210Client::PutCommand(unsigned char* reply, short length)
{
    if (reply == nullptr || length < 0) return;
    // One reply per request.
    if (m_bReplyAwaited.exchange(0) == 0) return;
    const size_t n = static_cast<size_t>(length);
    Lock();
    if (m_nReplyBytes + n + 2 > kReplyStoreSize) {
        m_Replies.clear();
        m_nReplyBytes = 0;
    }
    if (n + 2 <= kReplyStoreSize) {
        m_Replies.emplace_back(reply, reply + n);
        m_nReplyBytes += n + 2;
    }
    Unlock();
    m_ReplyEvent.Signal();
}

short CRp1210Client::GetCommand(unsigned char* buffer, short size, unsigned long ms)
{
    if (IsDisconnected()) return -kErrClientDisconnected;
    Lock();
    bool empty = m_Replies.empty();
    Unlock();
    if (empty) {
        if (m_ReplyEvent.Wait(ms > 0x7FFFFFFFul ? 0x7FFFFFFF : static_cast<int32_t>(ms)) != 0) return 0;
    }
    Lock();
    if (m_Replies.empty()) {
        Unlock();
        return 0;
    }
    std::vector<uint8_t> reply = std::move(m_Replies.front());
    m_Replies.pop_front();
    m_nReplyBytes -= reply.size() + 2;
    Unlock();
    const size_t copied = size <= 0 ? 0 : reply.size() < static_cast<size_t>(size) ? reply.size() : size;
    if (buffer != nullptr && copied != 0) memcpy(buffer, reply.data(), copied);
    return static_cast<short>(copied);
}

void CRp1210Client::RestoreDevFilters() {}

void CRp1210Client::DestroyBroadcastList()
{
    // No broadcast entries are made by this client yet.
    m_nBroadcastCount = 0;
}

void CRp1210Client::DestroyFilterRestore()
{
    // No filter-restore thread is started by this client yet.
    m_pFilterRestore = nullptr;
}

}  // namespace velko_rp1210
