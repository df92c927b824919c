// What a Bluetooth adapter does on its RFCOMM stream: the identification on
// a new connection (identity text or refusal, the ready bytes), the
// driver's standard messages and AA 55 markers in, messages out back to back
// and condensed where they can be, with the slot table and routing
// dictionary kept as the driver keeps them.
#include <cstdio>

#include "adapter_sim_impl.h"

namespace velko_sim {

namespace {

constexpr uint32_t kIdentityDelayMs = 20;

// The class text of the family and its padding: the version starts 10
// characters after the start of the class name.
const char* ClassName(int family)
{
    switch (family) {
    case 2: return "Kovara7";
    case 3: return "FRD3";
    case 4: return "RODuvo";
    case 5: return "Tamvanex";
    case 6: return "OSR16";
    default: return "Pexaron2";
    }
}

}  // namespace

std::string AdapterSim::Impl::BtIdentityText() const
{
    if (!m_options.identity.empty()) return m_options.identity;
    std::string cls = ClassName(m_options.family);
    cls.resize(9, ' ');
    return "(VehicleAdapter " + cls + "v" + m_options.firmwareVersion + " \\" + m_options.serialNumber +
           " adapter-sim)";
}

void AdapterSim::Impl::BtOnConnected()
{
    // An upload belongs to the connection it started on.
    if (m_btUpload.headerSeen) m_btUploadArmed = false;
    m_btParser.Reset();
    m_btSlots.Clear();
    m_btKeptValid = false;
    const BtIdentify mode = m_options.btIdentify;
    m_btIdentifyTimer.Arm(kIdentityDelayMs, [this, mode] {
        switch (mode) {
        case BtIdentify::kIdentity:
        case BtIdentify::kIdentityWithReady:
        case BtIdentify::kNeverReady:
            BtSendIdentity(false);
            break;
        case BtIdentify::kRefuse:
            BtSendIdentity(true);
            break;
        case BtIdentify::kReadyFirst:
        case BtIdentify::kReadyFirstThenRefuse:
            Log("adapter-sim: ready before the identity");
            Output(kBtAdapterReady);
            break;
        case BtIdentify::kSilent:
            break;
        }
    });
}

void AdapterSim::Impl::BtSendIdentity(bool refuse)
{
    if (refuse) {
        Log("adapter-sim: identification refused");
        Output(kBtRefusal);
        return;
    }
    const std::string text = BtIdentityText();
    Log("adapter-sim: identity " + text);
    Bytes identity(text.begin(), text.end());
    const bool readyWithIt = m_options.btIdentify == BtIdentify::kIdentityWithReady;
    if (readyWithIt) identity.insert(identity.end(), kBtAdapterReady.begin(), kBtAdapterReady.end());
    Output(identity);
    m_identified = true;
    ArmSessionTimers();
    if (!readyWithIt && m_options.btIdentify != BtIdentify::kNeverReady) {
        m_btReadyTimer.Arm(m_options.btReadyDelayMs, [this] { Output(kBtAdapterReady); });
    }
}

void AdapterSim::Impl::BtOnIdentityRequest()
{
    Log("adapter-sim: the driver asks for the identity again");
    BtSendIdentity(m_options.btIdentify == BtIdentify::kReadyFirstThenRefuse);
}

void AdapterSim::Impl::BtActivated(uint8_t adapterProtocol)
{
    if (m_options.bluetooth) m_btSlots.Append(adapterProtocol);
}

void AdapterSim::Impl::BtFeed(const uint8_t* data, size_t length)
{
    // An armed upload starts at the mode byte (3 or 4) of its header, which
    // comes between messages; until then the messages are taken as ever.
    while (length > 0) {
        const bool started = m_btUpload.headerSeen || !m_btUpload.image.empty();
        const bool startsHere = m_btParser.Idle() && (data[0] == 3 || data[0] == 4);
        if (m_btUploadArmed && (started || startsHere)) {
            const size_t used = BtUploadFeed(data, length);
            data += used;
            length -= used;
            continue;
        }
        // One byte at a time while an upload may start, so that it starts
        // at the right byte.
        const size_t take = m_btUploadArmed ? 1 : length;
        BtParse(data, take);
        if (m_clientFd < 0) return;
        data += take;
        length -= take;
    }
}

void AdapterSim::Impl::BtParse(const uint8_t* data, size_t length)
{
    std::vector<BtDriverEvent> events;
    m_btParser.Feed(data, length, events);
    for (const BtDriverEvent& e : events) {
        DriverMessage m;
        m.timeMs = NowMs();
        m.connection = m_connections;
        m.bytes = e.bytes;
        m.kind = e.kind == BtDriverEvent::Kind::kMessage ? DriverMessage::Kind::kMessage
                                                          : DriverMessage::Kind::kGarbage;
        m_messages.push_back(m);
        switch (e.kind) {
        case BtDriverEvent::Kind::kMarker:
            ++m_btMarkers;
            Log("adapter-sim: AA 55 from the driver, answered");
            Output(kBtResyncMarker);
            break;
        case BtDriverEvent::Kind::kGarbage:
            Log("adapter-sim: garbage from the driver (" + std::to_string(e.bytes.size()) + " bytes)");
            break;
        case BtDriverEvent::Kind::kMessage:
            if (e.bytes[0] == wire::kConnection && e.bytes.size() == 5 && e.bytes[4] == 0x05) {
                BtOnIdentityRequest();
                break;
            }
            if (e.bytes[0] == wire::kVehicle && e.bytes.size() > 4) m_btDictionary.Append(e.bytes[4]);
            OnMessage(e.bytes);
            break;
        }
        if (m_clientFd < 0) return;
    }
}

void AdapterSim::Impl::BtFlushUp()
{
    for (const Bytes& m : m_up) {
        if (m_options.condensed) {
            const Bytes c = CondenseMessage(m, m_btSlots, m_btDictionary, &m_btKept, &m_btKeptValid);
            if (!c.empty()) {
                ++m_btCondensedSent;
                Output(c);
                continue;
            }
        }
        Output(m);
    }
    m_up.clear();
}

// ---------------------------------------------------------------------------
// Public calls

void AdapterSim::SetBtIdentify(BtIdentify mode)
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    m_impl->m_options.btIdentify = mode;
}

void AdapterSim::SetCondensed(bool condensed)
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    m_impl->m_options.condensed = condensed;
}

std::vector<uint8_t> AdapterSim::BtSlotTable() const
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    return m_impl->m_btSlots.Entries();
}

std::vector<uint8_t> AdapterSim::BtDictionary() const
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    return m_impl->m_btDictionary.Entries();
}

size_t AdapterSim::CondensedSent() const
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    return m_impl->m_btCondensedSent;
}

size_t AdapterSim::MarkersReceived() const
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    return m_impl->m_btMarkers;
}

bool AdapterSim::WaitForMarkers(size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_impl->m_mutex);
    return m_impl->m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                      [&] { return m_impl->m_btMarkers >= count; });
}

void AdapterSim::SetReadPaused(bool paused)
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    m_impl->m_readPaused = paused;
    m_impl->Wake();
}

}  // namespace velko_sim
