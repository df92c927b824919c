// The send path: the length and address rules of each protocol, the
// adapter's framing, and blocking and notified transmits tracked by the
// blocking list.
#include <cstring>

#include "api/client.h"
#include "rp1210/protocol_table.h"
#include "rp1210/result_codes.h"
#include "core/device.h"

namespace velko_rp1210 {

namespace {

// The links carry frames whose length field (message + 3) is at most 4200.
constexpr int kMaxLinkFrameLength = 4200;
constexpr int kFrameLengthOverhead = 3;
// The most bytes the client's framing adds (J1850 length header).
constexpr int kMaxFramingBytes = 3;

short J1939AddressRules(const unsigned char* m, int length, uint8_t address, int16_t claimState)
{
    if (length >= 15) {
        const bool bam = (m[3] & 0x80) != 0;
        if (address == 255 || address != m[4] || (bam && m[5] != 255) || (!bam && m[5] == 254))
            return kErrAddressNeverClaimed;
        if (claimState == 0) return kErrAddressNeverClaimed;
    }
    return 0;
}

// A J1939 message the driver sends as a broadcast transfer (more than 8
// data bytes, the BAM bit set): its packets go out 50 ms apart, so its
// blocking wait and its transmit timer last at least its packets x 50 ms
// plus the 3000 ms any transmit gets, from the start of its transfer. 0 for
// any other message.
uint32_t BroadcastTransferFloorMs(int32_t protocol, const unsigned char* m, int length)
{
    if (!IsJ1939Protocol(protocol) || length < 15 || (m[3] & 0x80) == 0) return 0;
    const uint32_t packets = static_cast<uint32_t>(length - 6 + 6) / 7;
    return packets * 50 + 3000;
}

}  // namespace

short CRp1210Client::ValidSendLength(char* message, short length)
{
    const unsigned char* m = reinterpret_cast<const unsigned char*>(message);
    const int L = length;
    const int32_t protocol = Protocol();
    if (IsJ1939Protocol(protocol)) {
        if (L > 1791) return kErrMessageTooLong;
        if (L < 6) return kErrInvalidCommand;
        const short rule = J1939AddressRules(m, L, J1939Address(), ClaimState());
        if (rule != 0) return rule;
        // A long message to everyone goes out as a broadcast transfer.
        if (L >= 15 && (m[3] & 0x80) == 0 && m[5] == 255) message[3] = static_cast<char>(m[3] | 0x80);
        if (ClaimState() == 5) return kErrAddressLost;
        return 0;
    }
    if (IsCanProtocol(protocol)) {
        if (L < 1) return kErrInvalidCommand;
        if (m[0] != 0) {
            if (L > 13) return kErrMessageTooLong;
            if (L < 5) return kErrInvalidCommand;
        } else {
            if (L > 11) return kErrMessageTooLong;
            if (L < 3) return kErrInvalidCommand;
        }
        return 0;
    }
    if (IsIso15765Protocol(protocol)) {
        if (L > 4102) return kErrMessageTooLong;
        if (L < 6) return kErrInvalidCommand;
        const int type = m[0] & 0x7F;
        if (type <= 1) {
            if (!m_bFlowControlSet && L >= 14) return kErrInvalidCommand;
        } else if (type <= 4) {
            if (!m_bFlowControlSet && L >= 13) return kErrInvalidCommand;
        } else {
            return kErrInvalidCommand;
        }
        return 0;
    }
    switch (protocol) {
    case RP1210_J1708:
        if (J1708Raw()) return 0;
        if (L > 506) return kErrMessageTooLong;
        if (L < 2) return kErrInvalidCommand;
        return 0;
    case RP1210_J1850_VPW:
    case RP1210_J1850_PWM:
        if (!m_bJ1850Framing) return L < 1 ? kErrInvalidCommand : 0;
        if (L > 4099) return kErrMessageTooLong;
        if (L < 3) return kErrInvalidCommand;
        return 0;
    case RP1210_ISO9141:
    case RP1210_KWP2000: {
        if (!Kwp2000Mode()) return 0;
        if (L < 1) return kErrInvalidCommand;
        const int H = m[0];
        if (L > 4135 || H > 4 || L < H) return kErrMessageTooLong;
        if (L < 2) return kErrInvalidCommand;
        if (L - 1 - H - (Kwp2000Raw() ? 1 : 0) > 4129) return kErrMessageTooLong;
        return 0;
    }
    case 4: case 5: case 6: case 7: case 8: case 11: case 12: case 21: case 22: case 24: case 26:
    case RP1210_USBTEST: case RP1210_BLUETEST: case RP1210_USBWIFISETTINGS:
        return 0;
    default:
        return kErrInvalidProtocol;
    }
}

const char* CRp1210Client::ProtocolSpeed(short* error)
{
    *error = 0;
    Lock();
    if (m_szSpeedOverride[0] != '\0') {
        Unlock();
        return m_szSpeedOverride;
    }
    Unlock();
    CDevice* device = Device();
    if (device == nullptr) {
        *error = 134;
        return nullptr;
    }
    const char* speed = device->GetProtocolSpeed(Protocol());
    if (speed == nullptr) *error = kErrClientDisconnected;
    return speed;
}

int CRp1210Client::FramingBytes() const
{
    const int32_t protocol = Protocol();
    if (IsJ1850Protocol(protocol) && m_bJ1850Framing) return 3;
    if ((protocol == RP1210_ISO9141 || protocol == RP1210_KWP2000) && Kwp2000Mode()) return 2;
    return 0;
}

// The bytes the device queues: the caller's message, in the driver's own
// buffer whenever the adapter's form differs from it (J1850 length header,
// KWP2000 length header, J1850 byte order). The caller's buffer is never
// written here.
short CRp1210Client::QueueMessage(const char* message, short length, unsigned char handle)
{
    CDevice* device = Device();
    if (device == nullptr) return 134;
    const int L = length;
    const int32_t protocol = Protocol();
    const bool j1850 = IsJ1850Protocol(protocol);
    const bool kwp = (protocol == RP1210_ISO9141 || protocol == RP1210_KWP2000) && Kwp2000Mode();
    const bool swap = j1850 && m_bJ1850LittleEndian && L > 2;

    if (!(j1850 && m_bJ1850Framing) && !kwp && !swap)
        return device->Send(this, RP1210_COMMAND_MESSAGE, handle, message, length);

    unsigned char frame[kMaxLinkFrameLength + kMaxFramingBytes];
    const unsigned char* m = reinterpret_cast<const unsigned char*>(message);
    int n = 0;
    if (j1850 && m_bJ1850Framing) {
        frame[0] = 3;
        frame[1] = static_cast<unsigned char>((L - 3) >> 8);
        frame[2] = static_cast<unsigned char>(L - 3);
        memcpy(frame + 3, m, static_cast<size_t>(L));
        if (swap) {
            frame[4] = m[2];
            frame[5] = m[1];
        }
        n = L + 3;
    } else if (kwp) {
        const int H = m[0];
        frame[0] = m[0];
        frame[1] = static_cast<unsigned char>((L - 1 - H) >> 8);
        frame[2] = static_cast<unsigned char>(L - 1 - H);
        memcpy(frame + 3, m + 1, static_cast<size_t>(L - 1));
        n = L + 2;
    } else {
        memcpy(frame, m, static_cast<size_t>(L));
        frame[1] = m[2];
        frame[2] = m[1];
        n = L;
    }
    return device->Send(this, RP1210_COMMAND_MESSAGE, handle, frame, static_cast<short>(n));
}

short CRp1210Client::SendMessage(char* message, short length, short notify, short blocking)
{
    if (notify) {
        if (m_hNotify == nullptr) return kErrWindowHandleRequired;
        if (blocking) return kErrBlockNotAllowed;
    }
    // The protocol's rules read the message's bytes.
    if (message == nullptr) return kErrNullParameter;
    const short rule = ValidSendLength(message, length);
    if (rule != 0) return rule;
    // Nothing is queued for a message the links could not carry (protocols
    // without a length rule).
    if (length < 0) return kErrInvalidCommand;
    if (length + FramingBytes() + kFrameLengthOverhead > kMaxLinkFrameLength) return kErrMessageTooLong;

    short speedError = 0;
    const char* speed = ProtocolSpeed(&speedError);
    if (speedError != 0) return speedError;
    if (speed != nullptr && strcmp(speed, "0") == 0) return kErrCannotDetermineBaud;

    Lock();
    if (IsDisconnected()) {
        Unlock();
        return kErrClientDisconnected;
    }
    if (m_nPendingHwError != 0) {
        const short pending = m_nPendingHwError;
        m_nPendingHwError = 0;
        Unlock();
        return pending;
    }
    unsigned char handle = 0;
    void* entry = nullptr;
    const bool tracked = (blocking || notify) && m_pBlockedList != nullptr;
    const uint32_t floorMs =
        BroadcastTransferFloorMs(Protocol(), reinterpret_cast<const unsigned char*>(message), length);
    if (tracked) {
        const short added = m_pBlockedList->Add(blocking ? 1 : 0, &handle, &entry, floorMs);
        if (added != 0) {
            Unlock();
            return added;
        }
    }
    const short sent = QueueMessage(message, length, handle);
    if (sent != 0) {
        // Taken back before the lock goes, so no other send can reuse the
        // entry meanwhile.
        if (entry != nullptr) m_pBlockedList->Cancel(handle);
        Unlock();
        return sent;
    }
    Unlock();

    if (entry == nullptr) return 0;
    if (!blocking) return handle;
    const uint16_t timeout = BlockingTimeout();
    long ms = IsIso15765Protocol(Protocol()) ? kIso15765BlockingMs
              : timeout != 0                   ? timeout
                                               : kDefaultBlockingMs;
    if (ms < static_cast<long>(floorMs)) ms = static_cast<long>(floorMs);
    if (floorMs == 0) return m_pBlockedList->Wait(entry, ms);
    // A broadcast transfer may wait in the J1939 engine behind another of
    // its source: its wait counts from the start of its own transfer.
    return m_pBlockedList->WaitFromStart(entry, ms, [this, handle] { return EngineHoldsTransfer(handle); });
}

bool CRp1210Client::EngineHoldsTransfer(unsigned char handle)
{
    CDevice* device = Device();
    IJ1939Engine* engine = device != nullptr ? device->J1939Engine(Protocol()) : nullptr;
    return engine != nullptr && engine->HoldsTransfer(ClientId(), handle);
}

short CRp1210Client::Notify(unsigned char handle, short status)
{
    if (m_pBlockedList == nullptr) return 0;
    if (handle == kAllPendingHandle)
        m_pBlockedList->Flush(status);
    else
        m_pBlockedList->Signal(this, handle, status);
    return 0;
}

void CRp1210Client::StartTimer(unsigned char handle)
{
    if (m_pBlockedList == nullptr) return;
    const uint16_t timeout = BlockingTimeout();
    int ms = timeout != 0 ? timeout : static_cast<int>(kDefaultBlockingMs);
    if (IsIso15765Protocol(Protocol()) && ms == static_cast<int>(kDefaultBlockingMs))
        ms = static_cast<int>(kIso15765BlockingMs);
    m_pBlockedList->StartTimer(handle, ms);
}

}  // namespace velko_rp1210
