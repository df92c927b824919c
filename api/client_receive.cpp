// The receive side of a client: which frames of its slot it takes, and the
// read that undoes the adapter's framing on the record it returns.
#include <cstring>

#include "api/client.h"
#include "rp1210/protocol_table.h"
#include "rp1210/result_codes.h"

namespace velko_rp1210 {

void CRp1210Client::PutMessage(BufferMsg* frame)
{
    // A data frame shorter than its device ID, client ID, handle and
    // timestamp carries nothing to take.
    if (frame == nullptr || m_pRxQ == nullptr || FrameLength(frame) < 7) return;
    const bool own = frame->clientId == ClientId();
    const int32_t protocol = Protocol();
    const bool echo = m_pRxQ->EchoMode() != 0;
    if (IsIso15765Protocol(protocol)) {
        // Data byte 0 of 1: the adapter's confirmation of a transmit, for the
        // sender only.
        const bool confirmation = FrameLength(frame) >= 8 && frame->payload[4] == 1;
        if (confirmation ? !own : (own && !echo)) return;
    } else if (own && !echo && protocol != RP1210_USBTEST) {
        return;
    }
    m_pRxQ->PutMessage(frame);
}

short CRp1210Client::ReadMessage(char* buffer, short size, short blocking)
{
    if (buffer == nullptr) return -kErrNullParameter;
    Lock();
    if (IsDisconnected()) {
        Unlock();
        return -kErrClientDisconnected;
    }
    if (m_nPendingHwError != 0) {
        const short pending = m_nPendingHwError;
        m_nPendingHwError = 0;
        Unlock();
        return static_cast<short>(-pending);
    }
    Unlock();

    short speedError = 0;
    const char* speed = ProtocolSpeed(&speedError);
    if (speed != nullptr && strcmp(speed, "0") == 0) return -kErrCannotDetermineBaud;
    if (m_pRxQ == nullptr) return -kErrClientDisconnected;

    short result = m_pRxQ->Read(buffer, size, blocking);
    if (result < 0) {
        if (m_bDisconnecting.load() == 0) {
            Lock();
            if (m_nPendingHwError == -result) m_nPendingHwError = 0;
            Unlock();
        }
        return result;
    }

    // The data part follows the timestamp and the echo byte.
    const int32_t protocol = Protocol();
    const int header = 4 + (m_pRxQ->EchoMode() || (protocol == RP1210_OBDII && Promiscuous()) ? 1 : 0);
    const int dataLength = result - header;
    unsigned char* data = reinterpret_cast<unsigned char*>(buffer) + header;
    if (IsJ1850Protocol(protocol) && !m_bJ1850Framing) {
        // Only bytes the record holds are swapped.
        if (result > 6 && m_bJ1850LittleEndian && dataLength >= 3) {
            const unsigned char byte1 = data[1];
            data[1] = data[2];
            data[2] = byte1;
        }
    } else if (IsJ1850Protocol(protocol)) {
        if (result >= 9 && dataLength >= 4) {
            // Drop data byte 0 and data byte 3 (the adapter's length header).
            memmove(data, data + 1, 2);
            memmove(data + 2, data + 4, static_cast<size_t>(dataLength - 4));
            result = static_cast<short>(result - 2);
        }
    } else if ((protocol == RP1210_ISO9141 || protocol == RP1210_KWP2000) && Kwp2000Mode()) {
        if (result >= 9 && dataLength >= 4) {
            // Drop data bytes 1 to 3.
            memmove(data + 1, data + 4, static_cast<size_t>(dataLength - 4));
            result = static_cast<short>(result - 3);
        }
    }
    return result;
}

}  // namespace velko_rp1210
