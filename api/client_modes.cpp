// The command handlers that set the client's modes and state: reset, the
// raw, pass-through, echo, receive and promiscuous modes, the blocking
// time-out, the flushes, disallowing connects, the connection speed and the
// wireless state, baud rates, the J1939 inter-packet time, the heartbeat
// check, the production test, and protecting or releasing a J1939 address.
#include <cstring>

#include "api/client.h"
#include "api/reply_exchange.h"
#include "core/connections.h"
#include "core/device.h"
#include "core/physical_device.h"
#include "rp1210/protocol_table.h"
#include "rp1210/result_codes.h"

namespace velko_rp1210 {

namespace {

constexpr size_t kSpeedTextSize = 17;

// Indexed by the second byte of the SetBaud command: 0 to 3 are for J1708, 4 to 7 for the
// protocols in IsBaudFamily.
const char* const kBaudTexts[8] = {"9600", "19200", "38400", "57600", "125000", "250000", "500000", "1000000"};

// A mode byte: 0 or '0' off, 1 or '1' on, -1 anything else.
int ModeByte(const char* data)
{
    switch (data[0]) {
    case 0: case '0': return 0;
    case 1: case '1': return 1;
    default: return -1;
    }
}

bool IsBaudFamily(int32_t protocol)
{
    return IsJ1939Protocol(protocol) || IsCanProtocol(protocol) || IsIso15765Protocol(protocol);
}

}  // namespace

short CRp1210Client::Reset(char*, short length)
{
    if (length != 0) return kErrInvalidCommand;
    Lock();
    if (IsDisconnected()) {
        Unlock();
        return kErrClientDisconnected;
    }
    g_Connections.Lock();
    const bool only = g_Connections.Count() == 1;
    g_Connections.Unlock();
    Unlock();
    if (!only) return kErrMultipleClientsConnected;
    // The disconnect runs without the client lock: it calls into the J1939
    // engine and the device, whose threads take their locks before a
    // client's.
    FlushTX();
    return Disconnect();
}

short CRp1210Client::SetRawMode(char* data, short length, int keepQueues)
{
    if (data == nullptr || length < 1) return kErrInvalidCommand;
    unsigned mode = static_cast<unsigned char>(data[0]);
    // The digits '0' and '1' become 0 and 1. The value is unsigned, so the one test below rejects
    // everything else, bytes above 127 included.
    if (mode == '0' || mode == '1') mode -= '0';
    if (mode > 1) return kErrInvalidCommand;
    // Mode 0: the application's bytes pass unchanged (raw 1).
    const bool raw = mode == 0;
    switch (Protocol()) {
    case RP1210_J1708: SetJ1708Raw(raw); break;
    case RP1210_KWP2000: SetKwp2000Raw(raw); break;
    // The J1850 protocols accept both modes without storing one, but the queues can still be
    // flushed below.
    case RP1210_J1850_VPW: case RP1210_J1850_PWM: break;
    default: return kErrInvalidCommand;
    }
    // SetPassthroughMode passes 1 here, so its switch leaves the queues as they are.
    if (keepQueues == 0) {
        FlushTX();
        if (m_pRxQ != nullptr) m_pRxQ->Flush(0);
    }
    return 0;
}

short CRp1210Client::SetPassthroughMode(char* data, short length)
{
    if (data == nullptr || length < 3) return kErrInvalidCommand;
    const unsigned char selector = static_cast<unsigned char>(data[1]);
    const int32_t protocol = Protocol();
    // A selector that does not fit the client's protocol counts as success with nothing done: 0
    // needs J1708 and 1 needs KWP2000.
    if (!((selector == 0 && protocol == RP1210_J1708) || (selector == 1 && protocol == RP1210_KWP2000))) return 0;
    int on;
    switch (data[2]) {
    case 1: case '1': on = 1; break;
    case 0: case '0': on = 0; break;
    default: return kErrInvalidCommand;
    }
    // SetRawMode counts the other way round: pass-through on needs mode 0, which turns raw on. The
    // client's raw flag is set before the device is told.
    char mode = static_cast<char>(on ? 0 : 1);
    const short result = SetRawMode(&mode, 1, 1);
    if (result != 0) return result;
    // The bytes go out as given, so a '1' stays a '1'; anything after the third is not sent.
    char command[3] = {data[0], data[1], data[2]};
    return SendDeviceCommand(command, sizeof command);
}

short CRp1210Client::SetEchoMode(char* data, short length)
{
    if (data == nullptr || length < 1) return kErrInvalidCommand;
    const int on = ModeByte(data);
    if (on < 0) return kErrInvalidCommand;
    Lock();
    // Only a change of mode flushes the transmits; repeating the current mode leaves them alone.
    // The comparison must come before SetEchoMode stores the new value.
    if (m_pRxQ != nullptr && on != m_pRxQ->EchoMode()) FlushTX();
    if (m_pRxQ != nullptr) m_pRxQ->SetEchoMode(on);
    Unlock();
    return 0;
}

short CRp1210Client::SetReceiveMode(char* data, short length)
{
    if (data == nullptr || length != 1) return kErrInvalidCommand;
    const int on = ModeByte(data);
    if (on < 0) return kErrInvalidCommand;
    if (m_pRxQ != nullptr) m_pRxQ->SetReceiveMode(on);
    return 0;
}

short CRp1210Client::SetPromiscuousMode(char* data, short length)
{
    if (data == nullptr || length != 1 || Protocol() != RP1210_OBDII) return kErrInvalidCommand;
    const int on = ModeByte(data);
    if (on < 0) return kErrInvalidCommand;
    // This also shapes reads: ReadMessage then allows for one more header byte on OBDII records,
    // as it does with echo on.
    SetPromiscuous(static_cast<uint32_t>(on));
    return 0;
}

short CRp1210Client::SetBlockingTimeoutCommand(char* data, short length)
{
    if (data == nullptr || length != 2) return kErrInvalidCommand;
    // The time-out is the product of the two bytes: 10 and 100 give 1000. The largest product, 255
    // x 255 = 65025, still fits 16 bits. It is stored before Unblock is called.
    SetBlockingTimeout(static_cast<uint16_t>(static_cast<unsigned char>(data[0]) * static_cast<unsigned char>(data[1])));
    if (m_pRxQ != nullptr) m_pRxQ->Unblock(0);
    return 0;
}

short CRp1210Client::FlushTxRxBuffers(char*, short length)
{
    if (length != 0) return kErrInvalidCommand;
    if (m_pRxQ != nullptr) m_pRxQ->Flush(0);
    FlushTX();
    return 0;
}

short CRp1210Client::SetDisallowFurtherConnections(char*, short length)
{
    if (length != 0) return kErrInvalidCommand;
    if (g_Connections.Count() > 1) return kErrMultipleClientsConnected;
    m_bDisallowConnects.store(1);
    return 0;
}

short CRp1210Client::GetProtocolConnectSpeed(char* data, short length)
{
    if (data == nullptr) return kErrNullParameter;
    if (length != static_cast<short>(kSpeedTextSize)) return kErrInvalidCommand;
    CDevice* device = Device();
    if (device == nullptr) return kErrInvalidDevice;
    // One byte longer than the reply and zero-filled, so the text stays terminated and no stale
    // bytes reach the caller: "250000" is returned as six characters and eleven zeros.
    char text[kSpeedTextSize + 1] = {};
    Lock();
    const bool overridden = m_szSpeedOverride[0] != '\0';
    if (overridden) strncpy(text, m_szSpeedOverride, kSpeedTextSize);
    Unlock();
    if (!overridden) {
        const char* speed = device->GetProtocolSpeed(Protocol());
        if (speed == nullptr) return kErrClientDisconnected;
        strncpy(text, speed, kSpeedTextSize);
    }
    memcpy(data, text, kSpeedTextSize);
    return 0;
}

short CRp1210Client::GetWirelessState(char*, short length)
{
    if (length != 0) return kErrInvalidCommand;
    // The state travels in the return value itself: device ID 1 gives 0 and 2 gives 1.
    switch (m_nAppDeviceId) {
    case 1: return 0;
    case 2: return 1;
    default: return kErrCommandNotSupported;
    }
}

short CRp1210Client::SetBaud(char* data, short length)
{
    if (data == nullptr || length != 2) return kErrInvalidCommand;
    const unsigned index = static_cast<unsigned char>(data[1]);
    if (index > 7) return kErrInvalidCommand;
    const int32_t protocol = Protocol();
    // Index 5, 250000 baud, is accepted on J1939, CAN and ISO 15765 but refused on J1708; index 1,
    // 19200 baud, is the reverse.
    if (index <= 3 ? protocol != RP1210_J1708 : !IsBaudFamily(protocol)) return kErrInvalidCommand;
    char command[3] = {0x15, data[0], static_cast<char>(index)};
    const short result = SendDeviceCommand(command, sizeof command);
    // Recorded only once the device command has succeeded, so GetProtocolConnectSpeed does not
    // report a speed that was refused.
    if (result == 0) {
        Lock();
        strncpy(m_szSpeedOverride, kBaudTexts[index], sizeof m_szSpeedOverride - 1);
        m_szSpeedOverride[sizeof m_szSpeedOverride - 1] = '\0';
        Unlock();
    }
    return result;
}

short CRp1210Client::SetJ1939InterpacketDelay(char* data, short length)
{
    if (length != 4) return kErrInvalidCommand;
    // With no device the call succeeds without sending anything, and this comes before data and
    // protocol are checked.
    if (Device() == nullptr) return 0;
    if (data == nullptr || !IsJ1939Protocol(Protocol())) return kErrInvalidCommand;
    char command[5] = {'R', data[0], data[1], data[2], data[3]};
    return SendDeviceCommand(command, sizeof command);
}

short CRp1210Client::SetHeartbeatCheckMode(char* data, short length)
{
    CDevice* device = Device();
    CPhysicalDevice* link = device != nullptr ? device->Link() : nullptr;
    if (data == nullptr || length != 2 || link == nullptr) return kErrInvalidCommand;
    // Only the second byte is handed on; the first is required by the length test but not used.
    return link->Cmd2(4, RP1210_NO_PROTOCOL, data + 1, 1, nullptr, 0);
}

short CRp1210Client::GetProdTestResult(char* data, short length)
{
    if (data == nullptr || length != 2) return kErrInvalidCommand;
    ReplyExchange exchange(*this);
    char command[2] = {data[0], data[1]};
    const short sent = SendDeviceCommand(command, sizeof command);
    if (sent != 0) return sent;
    return WaitProdTestResult(command);
}

short CRp1210Client::WaitProdTestResult(const char* command)
{
    // The reply is received into a local buffer and dropped; the caller gets only the result code.
    // The cast below keeps a command byte above 127 from turning negative.
    std::vector<unsigned char> reply(4096);
    short length = static_cast<short>(reply.size());
    return GetIoctlResponse(reply.data(), &length, static_cast<unsigned char>(command[1]), 3000);
}

short CRp1210Client::ProtectJ1939Address(char* data, short length)
{
    if (data == nullptr || length != 10 || !IsJ1939Protocol(Protocol())) return kErrInvalidCommand;
    const unsigned char address = static_cast<unsigned char>(data[0]);
    const unsigned char mode = static_cast<unsigned char>(data[9]);
    if (mode >= 3) return kErrInvalidCommand;
    if (mode == 1 && NotificationHandle() == nullptr) return kErrWindowHandleRequired;
    CDevice* device = Device();
    if (device == nullptr) return kErrInvalidDevice;

    Lock();
    m_nProtectMode = mode;
    // The engine begins the claim (ClaimStarted) only once no outcome of an
    // earlier claim can come any more, and sets this mode again then: the
    // wait below ends with this claim's own outcome.
    m_nClaimMode = address != 255 ? mode : 255;
    if (mode == 0 && address != 255) m_ClaimEvent.Reset();
    Unlock();
    unsigned char name[8];
    memcpy(name, data + 1, sizeof name);
    const short result = device->ProtectAddress(ClientId(), address, name, kErrAddressLost, Protocol());

    if (address == 255) {
        Lock();
        m_nJ1939Address.store(255);
        m_nClaimState.store(0);
        m_nProtectMode = 255;
        Unlock();
        return 0;
    }
    // A claim the engine refused has no outcome to wait for.
    if (result != 0) {
        Lock();
        m_nProtectMode = 255;
        m_nClaimMode = 255;
        Unlock();
        return result;
    }
    if (mode != 0) return result;
    // The engine reports once the claim time has passed or the address is
    // lost; a client disconnected meanwhile gets no report.
    while (m_ClaimEvent.Wait(100) != 0) {
        if (IsDisconnected()) return kErrClientDisconnected;
    }
    Lock();
    const int16_t state = m_nClaimState.load();
    Unlock();
    return state == 3 ? 0 : kErrAddressClaimFailed;
}

}  // namespace velko_rp1210
