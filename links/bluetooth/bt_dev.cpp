#include "links/bluetooth/bt_dev.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>

#include "links/bluetooth/bt_data_path.h"
#include "links/bluetooth/bt_firmware_image.h"
#include "links/bluetooth/bt_firmware_status.h"
#include "links/java_bridge/bluetooth_device.h"
#include "portability/platform_log.h"
#include "portability/sleep_calls.h"
#include "portability/tick_count.h"
#include "portability/wide_string.h"
#include "portability/win32_events.h"
#include "rp1210/error_strings.h"
#include "rp1210/result_codes.h"
#include "rp1210/vci_type.h"

namespace velko_bt {

// While this is set, UpdateDevice reopens the port itself after an upload; once it is cleared,
// UpdateDevice returns with the port still closed.
std::atomic<bool> g_bInitDeviceFirstInit{true};
std::atomic<bool> g_bVerifyDeviceFirstInit{true};

namespace {

// The condensed timestamp kept between messages, one for the process.
std::atomic<uint32_t> s_keptTimestamp{0};

const char kTag[] = "debug_tag";
constexpr uint32_t kRawCommandTimeoutMs = 1000;
constexpr uint32_t kDisconnectSendTimeoutMs = 1000;
// While offline the transmit thread keeps its batch and takes a further
// message only while the batch has room, so a disconnect waits no longer
// than this for the mailbox.
constexpr int32_t kOfflineMailboxWaitMs = 1000;

// The first comma-separated token of the device parameters as a decimal
// number; -1 when there is none.
short ReadConnectionId(const wchar_t* deviceParams)
{
    if (deviceParams == nullptr) {
        return -1;
    }
    const wchar_t* field = deviceParams;
    // Leading commas are skipped, so ",,7,x" gives 7 just as "7,x" does; a text of commas alone
    // gives -1.
    while (*field == L',') {
        ++field;
    }
    if (*field == L'\0') {
        return -1;
    }
    const wchar_t* end = wcschr(field, L',');
    const size_t length = end != nullptr ? static_cast<size_t>(end - field) : wcslen(field);
    wchar_t text[32];
    // At most 31 characters are copied, which leaves room for the terminator in text[32].
    const size_t n = length < 31 ? length : 31;
    wmemcpy(text, field, n);
    text[n] = L'\0';
    return static_cast<short>(_wcstol(text));
}

}  // namespace

CBTDev::CBTDev(short deviceId, const wchar_t* deviceParams, const wchar_t* /*protocolParams*/)
    : CAdapterLink(velko_link::LinkKind::kBluetooth, gConnections, gEvtConnectResponse, gConnectedID, *this),
      DThread("tRX_BT", 98, 65536, 0),
      m_stop(false),
      m_updatePause(false),
      m_pauseEvent(false, false),
      m_online(false),
      m_outages(0),
      m_rxStarted(false),
      m_refused(false),
      m_reflashPending(false),
      m_closed(false),
      m_deviceId(deviceId),
      m_connectionId(ReadConnectionId(deviceParams)),
      m_adapterReady(CreateEvent(nullptr, 1, 0, nullptr)),
      m_adapterReadyClosed(false),
      m_portState(-1),
      m_openTick(0),
      m_callback(nullptr),
      m_context(nullptr),
      m_autoOffline(1),
      m_connection(nullptr),
      m_connectionClosing(false),
      m_identifiedFamily(0),
      m_stream(m_slots, m_dictionary, s_keptTimestamp, *this),
      m_resyncDeadline(0),
      m_transmit(nullptr)
{
    std::memset(m_szFirmwareVersion, 0, sizeof(m_szFirmwareVersion));
    std::memset(m_szSerialNumber, 0, sizeof(m_szSerialNumber));
    std::memset(m_BusLoad, 0, sizeof(m_BusLoad));
    m_control.AutobaudEvent().Signal();
    m_transmit = new CBtTransmit(kBatchSize, kMessagesPerBatch, this);
}

CBTDev::~CBTDev()
{
    m_stop.store(true);
    m_refused.store(false);
    m_online.store(false);
    g_bInitDeviceFirstInit.store(true);
    g_fw_size.store(0);
    g_fw_completed.store(0);
    // A write blocked in Java ends once the socket is closed.
    CloseConnectionSocket();
    if (!m_rxStarted.exchange(true)) {
        Start();  // it sees the stop flag and ends
    }
    WaitForThreadDeath(5000);
    // The connection goes while the transmit object, whose send lock guards
    // the pointer, is still there; the transmit thread's writes fail from
    // then on.
    VelkoBtClose();
    delete m_transmit;  // collects its thread
    m_transmit = nullptr;
    if (!m_adapterReadyClosed.exchange(true)) {
        CloseHandle(m_adapterReady);
    }
}

// Returns 0 or an error code from the step that failed. A failed identification or ready wait
// closes the port and puts the state back to -1, so a later Open connects afresh.
short CBTDev::Open(FrameCallback callback, void* context)
{
    // The event is manual reset, so a ready signal from an earlier Open would otherwise still
    // count.
    ResetEvent(m_adapterReady);
    if (m_connectionId < 0) {
        return velko_rp1210::kErrInvalidDevice;
    }
    short result = velko_rp1210::kErrInvalidDevice;
    if (m_portState.load() == -1 && !m_refused.load()) {
        OpenPort();
        if (m_portState.load() == -1) {
            result = velko_rp1210::kErrOpeningPort;
        }
    }
    // Tested after the opening error so that a refusal replaces kErrOpeningPort in the result.
    if (m_refused.load()) {
        result = velko_rp1210::ERR_CONNECT_NOT_ALLOWED;
    }
    // UpdateDevice leaves this flag set after an upload; the adapter must then identify itself
    // again before the link goes online, and the flag is cleared only once that succeeds.
    if (m_portState.load() != -1 && m_reflashPending.load() && !m_refused.load()) {
        int port = m_portState.load();
        if (!VerifyDeviceID(&port)) {
            VelkoBtClose();
            m_portState.store(-1);
            return velko_rp1210::kErrOpeningPort;
        }
        m_reflashPending.store(false);
    }
    m_callback = callback;
    m_context = context;
    m_receiver.SetCallback(callback, context);
    m_openTick.store(GetTickCount());
    if (m_portState.load() != -1 && !m_refused.load()) {
        m_online.store(true);
        if (!InitDevice()) {
            // The adapter never said it is ready.
            m_online.store(false);
            VelkoBtClose();
            m_portState.store(-1);
            return velko_rp1210::kErrOpeningPort;
        }
        // Set before Start so that the destructor does not start the thread a second time.
        m_rxStarted.store(true);
        Start();
        // The receive thread is already running here, so the adapter's answer can be read. Only
        // the low byte of the id is passed on: 300 (0x12C) becomes 44 (0x2C).
        result = m_control.ActivateConnectionLink(static_cast<uint8_t>(m_connectionId & 0xFF));
    }
    Sleep(50);
    return result;
}

void CBTDev::Close()
{
    m_stop.store(true);
    CloseBtDebugFile();
    m_online.store(false);
    if (m_closed.exchange(true)) {
        return;  // a second Close does nothing more
    }
    // A write blocked in Java fails once the socket is closed; the receive
    // thread (which may wait for the send lock) can then end.
    CloseConnectionSocket();
    WaitForThreadDeath(30000);
    VelkoBtClose();
    m_portState.store(-1);
    if (!m_adapterReadyClosed.exchange(true)) {
        CloseHandle(m_adapterReady);
    }
}

short CBTDev::PutFrame(FrameHdr* frame, unsigned int timeoutMs)
{
    // A frame waits for the mailbox only while the link takes traffic (while
    // it does not, the transmit thread keeps its batch and may leave the
    // mailbox full), and its device ID joins the routing dictionary.
    return PostFrame(
        frame, timeoutMs, m_online.load() && !m_stop.load(), *m_transmit,
        [this] { return m_transmit->AcquireMailbox(-1, true); },
        [this](const FrameHdr& posted) { m_dictionary.Append(posted.deviceId); });
}

// Kind 4 sets the auto-offline flag from the first data byte, and null or empty data switches it
// off. Kind 255 sends a raw adapter command. The reply buffer is left untouched.
short CBTDev::Cmd2(short kind, RP1210_PROTOCOL protocol, const void* data, short length, void* /*reply*/,
                   short /*replyLength*/)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    switch (kind) {
    case 4:
        m_autoOffline.store(bytes != nullptr && length > 0 && bytes[0] != 0 ? 1 : 0);
        return 0;
    case 255:
        return velko_link::SendRawAdapterCommand(
            m_control, protocol, bytes, length, m_online.load() && !m_stop.load(), m_immediateCompletion,
            [this](const uint8_t* message, int size) -> short {
                const int written = m_transmit->SendDataBlock(message, size, kRawCommandTimeoutMs, m_portState.load());
                // SendDataBlock reports failure as a negative code, and the command helper takes
                // it as positive: -5 becomes 5, and a byte count becomes 0.
                return written < 0 ? static_cast<short>(-written) : 0;
            });
    default:
        return velko_rp1210::ERR_HARDWARE_NOT_RESPONDING;
    }
}

// Returns -1 when there is no usable connection, otherwise the full length, even if the Java write
// threw.
int CBTDev::SendBtData(int /*port*/, const uint8_t* data, int length)
{
    // The caller holds the send lock, under which the connection is swapped.
    Brantor::BluetoothDevice* connection = m_connection.load();
    if (connection == nullptr || m_connectionClosing.load()) {
        return -1;
    }
    try {
        connection->sendData(data, length);
    } catch (...) {
        // A failed write is not reported: a lost connection shows as silence.
    }
    return length;
}

int CBTDev::WriteConnectMessage(const uint8_t* message, size_t length)
{
    const int written = m_transmit->SendDataBlock(message, static_cast<int>(length), kRawCommandTimeoutMs,
                                                  m_portState.load());
    // The connection code receives a count of bytes written, so an error code becomes 0 bytes.
    return written < 0 ? 0 : written;
}

void CBTDev::PostDisconnectMessage(const uint8_t* message, size_t length)
{
    // Always through the mailbox, so a message the device posted is never
    // overwritten; while offline the wait is bounded.
    const bool owned =
        m_online.load() ? m_transmit->AcquireMailbox() : m_transmit->AcquireMailbox(kOfflineMailboxWaitMs);
    if (!owned) {
        __android_log_print(ANDROID_LOG_INFO, kTag, "disconnect message not posted: the transmit mailbox stayed busy");
        return;
    }
    // Keeps the copy inside the mailbox; a longer message is cut to its size.
    if (length > CBtTransmit::kMailboxSize) {
        length = CBtTransmit::kMailboxSize;
    }
    std::memcpy(m_transmit->Mailbox(), message, length);
    m_transmit->PostMailbox(kDisconnectSendTimeoutMs);
}

void CBTDev::OnConnectionActivated(uint8_t adapterProtocol)
{
    // m_stream works on this same table, so the receive side sees the protocol from here on.
    m_slots.Append(adapterProtocol);
}

}  // namespace velko_bt

// The flags are raised before the object exists, so the new link's first identification runs the
// firmware check again. The status starts as undecided only for an adapter family that takes
// updates. Returns null when memory for the object cannot be had.
extern "C" velko_rp1210::CPhysicalDevice* velko_BtDev_CreateDevice(short deviceId, const wchar_t* deviceParams,
                                                                  const wchar_t* protocolParams)
{
    velko_bt::g_bVerifyDeviceFirstInit.store(true);
    velko_bt::g_bInitDeviceFirstInit.store(true);
    velko_bt::g_fw_stat.store(velko_bt::FamilyTakesFirmwareUpdate(velko_rp1210::VciType()) ? velko_bt::kFwUndecided
                                                                                        : velko_bt::kFwNoUpdate);
    return new (std::nothrow) velko_bt::CBTDev(deviceId, deviceParams, protocolParams);
}
