#include "links/wifi/wifi_dev.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>

#include "rp1210/error_strings.h"
#include "rp1210/firmware_number.h"
#include "rp1210/result_codes.h"
#include "links/wifi/wifi_family.h"
#include "links/wifi/wifi_identity.h"
#include "links/wifi/wifi_ip_settings.h"
#include "links/wifi/wifi_packet.h"
#include "portability/platform_log.h"
#include "portability/tick_count.h"
#include "portability/wide_string.h"

namespace velko_wifi {

namespace {

const char kTag[] = "debug_tag";

using velko_rp1210::kErrResettingDevice;
using velko_rp1210::kErrVerifyingId;

// The error number of a framing fault on the command channel.
constexpr int kErrorFraming = 13;

// Applies to a whole command send, but to each single read step of an answer, so a slow answer can
// take longer in total.
constexpr int32_t kCommandWaitMs = 5000;
constexpr uint32_t kDisconnectSendTimeoutMs = 1000;
constexpr uint32_t kOfflineMailboxWaitMs = 1000;

// Where the IP INI files are looked for when no pairing-tool directory was
// set before the link was built: a development location that does not
// exist on a target, so no address is found and Open fails with 142.
const wchar_t kFallbackPairKitDir[] = L"/data/local/tmp/velko-pairing-tool-unset/";

// The first comma-separated field of the device parameters as a decimal
// number; -1 when there is none.
short ReadConnectionId(const wchar_t* deviceParams)
{
    if (deviceParams == nullptr) {
        return -1;
    }
    // For L"3,abc" the field is L"3". A text that starts with a comma has an empty field and gives
    // -1.
    const wchar_t* end = wcschr(deviceParams, L',');
    const size_t length = end != nullptr ? static_cast<size_t>(end - deviceParams) : wcslen(deviceParams);
    if (length == 0) {
        return -1;
    }
    wchar_t field[32];
    // Cut to 31 characters so that the terminator fits in the field buffer.
    const size_t n = length < 31 ? length : 31;
    wmemcpy(field, deviceParams, n);
    field[n] = L'\0';
    return static_cast<short>(_wcstol(field));
}

}  // namespace

CWIFIDev::CWIFIDev(short deviceId, const wchar_t* deviceParams, const wchar_t* /*protocolParams*/)
    : CAdapterLink(velko_link::LinkKind::kWifi, gConnections, gEvtConnectResponse, gConnectedID, *this),
      DThread("tWIFI_DEV", 98, 32768, 0),
      m_onlineEvent(false, false),
      m_rxStarted(false),
      m_nSocket(-1),
      m_nUSBCommandSocket(-1),
      m_stopEvent(false, false),
      m_szAddress{},
      m_rxBuffer(new uint8_t[kReceiveBufferSize]),
      m_openTick(0),
      m_deviceId(deviceId),
      m_lastError(0),
      m_callback(nullptr),
      m_context(nullptr),
      m_stop(false),
      m_online(false),
      m_closed(false),
      m_connectionId(ReadConnectionId(deviceParams)),
      m_heartbeatCheck(1),
      m_pairKitDir{},
      m_lastPacketTick(0),
      m_transmit(nullptr)
{
    if (!CopyPairKitPath(m_pairKitDir, kPairKitDirSize)) {
        wcsncpy(m_pairKitDir, kFallbackPairKitDir, kPairKitDirSize - 1);
    }
    m_transmit = new CTransmit("tTX_WIFI", 99, 32768, 0, kBatchSize, kMessagesPerPacket, this);
    m_onlineEvent.Reset();
    m_control.AutobaudEvent().Signal();
}

CWIFIDev::~CWIFIDev()
{
    // Set before anything is woken, so that a woken thread finds the stop flag already true.
    m_stop.store(true);
    m_stopEvent.Signal();
    // Wake every wait on the connection; it is closed once no thread can
    // use it any more.
    ShutdownSockets();
    m_online.store(false);
    // A link that never got through Open has no running receive thread. It is started here, with
    // m_stop already set, so that the wait below has a thread to collect. The exchange prevents a
    // second Start.
    if (!m_rxStarted.exchange(true)) {
        Start();
    }
    // After a successful Open this is the second call of StartThread.
    m_transmit->StartThread();
    m_transmit->Wake();
    m_onlineEvent.Signal();
    WaitForThreadDeath(5000);
    delete m_transmit;  // collects its thread
    m_transmit = nullptr;
    CloseOpenSockets();
    // Freed last, since the receive thread works in this buffer until it has ended.
    delete[] m_rxBuffer;
}

short CWIFIDev::Open(FrameCallback callback, void* context)
{
    m_callback = callback;
    m_context = context;
    m_receiver.SetCallback(callback, context);

    // On failure OpenSocket has already closed its socket, so there is nothing to release here.
    if (!OpenSocket(m_nUSBCommandSocket)) {
        return velko_rp1210::ERR_HARDWARE_NOT_RESPONDING;
    }
    // The reset and identify answers are read on this thread. That works because the receive
    // thread, which would compete for the same bytes, starts further down.
    if (!ResetUSB()) {
        // Never a value below 128, which a caller would take for a client
        // ID: a refusal keeps its code, a malformed answer is a failed reset,
        // anything else (no answer, socket error, connection closed) means
        // the adapter does not respond.
        const short error = LastError();
        if (error == velko_rp1210::ERR_CONNECT_NOT_ALLOWED || error == kErrResettingDevice) {
            return error;
        }
        return error == kErrorFraming ? kErrResettingDevice : velko_rp1210::ERR_HARDWARE_NOT_RESPONDING;
    }
    const short verified = VerifyDeviceID();
    __android_log_print(ANDROID_LOG_INFO, kTag, "CWIFIDev::Open() 5");
    if (verified != 0) {
        m_stopEvent.Signal();
        return verified;
    }
    // From here both members hold the same descriptor, which is why the closing code compares
    // them. It is stored before m_online, so whoever sees the link online also finds the socket.
    m_nSocket.store(m_nUSBCommandSocket.load());
    m_online.store(true);
    m_onlineEvent.Signal();
    m_openTick.store(GetTickCount());
    // Set before Start, so that the destructor does not start the thread again.
    m_rxStarted.store(true);
    Start();
    m_transmit->StartThread();
    // Only the low byte is passed on: ID 3 stays 3, and the -1 of a missing ID becomes 255.
    return m_control.ActivateConnectionLink(static_cast<uint8_t>(m_connectionId & 0xFF));
}

void CWIFIDev::Close()
{
    if (m_closed.exchange(true)) {
        return;  // a second Close does nothing
    }
    // From here OnlineAndOpen is false and new frames are refused. SendCommand does not look at
    // m_stop, so the reset below still goes out.
    m_stop.store(true);
    m_stopEvent.Signal();
    if (m_online.load()) {
        // The adapter is told to reset; its answer is not awaited (the
        // receive thread may read it, and nobody else reads the socket).
        __android_log_print(ANDROID_LOG_INFO, kTag, "Online - now closing socket");
        __android_log_print(ANDROID_LOG_INFO, kTag, "ResetUSB()");
        SendCommand(kCommandReset);
    }
}

short CWIFIDev::PutFrame(FrameHdr* frame, unsigned int timeoutMs)
{
    // A frame waits for the mailbox until the link closes: while the link
    // is offline the transmit thread takes the message waiting there only
    // after the reconnection.
    return PostFrame(
        frame, timeoutMs, OnlineAndOpen(), *m_transmit, [this] { return m_transmit->AcquireMailbox(); },
        [](const FrameHdr&) {});
}

short CWIFIDev::Cmd2(short kind, RP1210_PROTOCOL protocol, const void* data, short length, void* /*reply*/,
                     short /*replyLength*/)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // Null or empty data counts as 0, which means off for kinds 3 and 4.
    const uint8_t first = bytes != nullptr && length > 0 ? bytes[0] : 0;
    switch (kind) {
    case 1:
        return 0;
    case 3:
        // Offline, the command is dropped and still answered with 0; the outcome of the write is
        // not reported either.
        if (OnlineAndOpen()) {
            // One size serves both messages, so they must have the same length.
            WritePacketOfMessage(first != 0 ? velko_link::kLinkOnMessage : velko_link::kLinkOffMessage,
                                 sizeof(velko_link::kLinkOnMessage));
        }
        return 0;
    case 4:
        m_heartbeatCheck.store(first != 0 ? 1 : 0);
        return 0;
    case 255:
        return velko_link::SendRawAdapterCommand(
            m_control, protocol, bytes, length, OnlineAndOpen(), m_immediateCompletion,
            [this](const uint8_t* message, int size) -> short {
                // The write returns the packet's size including framing, so the expected value
                // adds header and size prefix. A packet sent in part counts as a write error.
                const size_t packetSize = static_cast<size_t>(size) + kPacketHeaderSize + kMessageSizePrefix;
                return WritePacketOfMessage(message, static_cast<size_t>(size)) == packetSize
                           ? 0
                           : velko_rp1210::ERR_WRITING_DATA;
            });
    default:
        return velko_rp1210::ERR_HARDWARE_NOT_RESPONDING;
    }
}

int CWIFIDev::FirmwareUpdate()
{
    return 0;  // no firmware update over WiFi
}

size_t CWIFIDev::WritePacketOfMessage(const uint8_t* message, size_t length)
{
    uint8_t packet[kPacketHeaderSize + kMessageSizePrefix + velko_link::kMessageHeaderSize +
                   velko_link::kMaxAdapterCommand];
    // The sum of constants is subtracted from the buffer size instead of being added to length, so
    // a huge length cannot wrap past the test.
    if (length > sizeof(packet) - kPacketHeaderSize - kMessageSizePrefix) {
        return 0;
    }
    const size_t size = BuildSingleMessagePacket(message, length, packet);
    return m_transmit->WriteData(m_nSocket.load(), packet, size);
}

int CWIFIDev::WriteConnectMessage(const uint8_t* message, size_t length)
{
    // Converts the packet count back to a message length: all of it or 0, never a partial value.
    const size_t packetSize = length + kPacketHeaderSize + kMessageSizePrefix;
    return WritePacketOfMessage(message, length) == packetSize ? static_cast<int>(length) : 0;
}

bool CWIFIDev::LinkOnline() const
{
    return m_online.load() && !m_stop.load();
}

void CWIFIDev::PostDisconnectMessage(const uint8_t* message, size_t length)
{
    // Online: wait for the mailbox. Offline: do not wait for the transmit
    // thread, which takes nothing then; a message waiting in the mailbox is
    // replaced. A link that goes offline during the wait ends it the same
    // way (the caller holds the device lock).
    bool owned = m_online.load() && !m_stop.load() && m_transmit->AcquireMailboxWhileOnline();
    if (!owned) {
        owned = m_transmit->AcquireMailboxReplacing(kOfflineMailboxWaitMs);
    }
    if (!owned) {
        __android_log_print(ANDROID_LOG_INFO, kTag, "disconnect message not posted: the link is closing");
        return;
    }
    // A longer message is cut so that the copy stays inside the mailbox.
    if (length > CTransmit::kMailboxSize) {
        length = CTransmit::kMailboxSize;
    }
    std::memcpy(m_transmit->Mailbox(), message, length);
    m_transmit->PostMailbox(kDisconnectSendTimeoutMs);
}

// True means that the command bytes went out; the answer has to be read by the caller.
bool CWIFIDev::SendCommand(uint8_t command)
{
    uint8_t bytes[kCommandSize];
    BuildCommand(command, bytes);
    size_t sent = 0;
    return SockSend(m_nUSBCommandSocket.load(), sizeof(bytes), bytes, sent, kCommandWaitMs);
}

bool CWIFIDev::ResetUSB()
{
    __android_log_print(ANDROID_LOG_INFO, kTag, "ResetUSB()");
    if (!SendCommand(kCommandReset)) {
        SetLastError(velko_rp1210::ERR_HARDWARE_NOT_RESPONDING);
        return false;
    }
    // Cleared so that after a failure LastError belongs to this exchange: either what
    // read_client_msg stored or the code chosen below.
    SetLastError(0);
    uint8_t answer[kIdentityBufferSize];
    size_t got = 0;
    if (read_client_msg(m_nUSBCommandSocket.load(), answer, sizeof(answer), kCommandMarker, kCommandMarker, got,
                        kCommandWaitMs) != 0) {
        return false;
    }
    // A single zero byte is the one accepted answer. An empty answer fails the length tests here
    // and below and ends as kErrResettingDevice.
    if (got == 1 && answer[0] == 0x00) {
        __android_log_print(ANDROID_LOG_INFO, kTag, "  ResetUSB() success");
        return true;
    }
    SetLastError(got >= 1 && answer[0] == kCommandRefusal ? velko_rp1210::ERR_CONNECT_NOT_ALLOWED
                                                          : kErrResettingDevice);
    return false;
}

short CWIFIDev::VerifyDeviceID()
{
    if (!SendCommand(kCommandIdentify)) {
        return kErrVerifyingId;
    }
    // The text and, always, its terminator.
    char text[kIdentityBufferSize] = {};
    constexpr size_t kTextRoom = kIdentityBufferSize - 1;
    // The text may come in several messages, and a piece of exactly 64 bytes means that more
    // follows. 100 bytes arrive as 64 and 36; 128 bytes need an empty third piece to end the loop.
    constexpr size_t kPiece = 64;
    size_t have = 0;
    for (;;) {
        size_t got = 0;
        // The room shrinks with each piece. After three full ones 63 bytes are left, so a fourth
        // piece of 64 is refused as a framing error and the longest text is 255 bytes.
        const int r = read_client_msg(m_nUSBCommandSocket.load(), reinterpret_cast<uint8_t*>(text) + have,
                                      kTextRoom - have, kCommandMarker, kCommandMarker, got, kCommandWaitMs);
        if (r != 0) {
            return kErrVerifyingId;
        }
        // The length must be 1 as well, so that the same byte inside a longer text is not taken
        // for a refusal.
        if (got == 1 && static_cast<uint8_t>(text[have]) == kCommandRefusal) {
            return velko_rp1210::ERR_CONNECT_NOT_ALLOWED;
        }
        have += got;
        if (got != kPiece || have >= kTextRoom) {
            break;
        }
    }
    text[have] = '\0';

    const int family = CurrentVciFamily();
    __android_log_print(ANDROID_LOG_INFO, kTag, "temp_usb_class = %s, temp_ver_str = %s", AdapterClassText(family),
                        VersionMarker(family));
    const AdapterIdentity identity = ParseAdapterIdentity(text, have, family);
    // Checked before any field is stored, so a foreign adapter leaves the version and serial
    // number as they were.
    if (!identity.valid) {
        return kErrVerifyingId;
    }
    // Client threads copy the fields meanwhile: both sides take the
    // identity lock.
    if (identity.hasVersion) {
        char version[kFirmwareVersionSize] = {};
        // If formatting fails, the earlier version text stays and the verification still succeeds.
        if (velko_rp1210::FormatFirmwareNumber(identity.firmwareVersion, version, sizeof(version))) {
            SetFirmwareVersionText(version);
            __android_log_print(ANDROID_LOG_INFO, kTag, "fw version = %s", version);
        }
    }
    if (identity.hasSerial) {
        SetSerialNumberText(identity.serial);
    }
    __android_log_print(ANDROID_LOG_INFO, kTag, "VerifyDeviceID() retVal = %d", 0);
    return 0;
}

bool CWIFIDev::ReconnectDevice()
{
    __android_log_print(ANDROID_LOG_INFO, kTag, "Re-connecting to the Pexaron 2 WiFi");
    // Needs a command socket that is already open, and skips the identity check when the reset
    // fails. It does not set m_online; that is left to the caller.
    return ResetUSB() && VerifyDeviceID() == 0;
}

velko_rp1210::CPhysicalDevice* WifiDev_CreateDevice(short deviceId, const wchar_t* deviceParams,
                                                    const wchar_t* protocolParams)
{
    __android_log_print(ANDROID_LOG_INFO, kTag, "WifiDev_CreateDevice, dev id = %d", deviceId);
    // Null when there is no memory for the object itself; otherwise the caller owns it.
    return new (std::nothrow) CWIFIDev(deviceId, deviceParams, protocolParams);
}

}  // namespace velko_wifi
