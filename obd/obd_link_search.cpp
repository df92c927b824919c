// The OBD link search: probes ISO 15765-4 (11- and 29-bit, OBD and
// WWH-OBD), then J1850 VPW, J1850 PWM, ISO 9141-2 and ISO 14230-4, records
// the ECUs that answer, chooses the primary one, sets up the adapter's
// filters and flow control, learns the PIDs and info types each ECU
// supports and answers the client.
//
// Every wait of the search ends on the stop flag or a bounded time-out, so
// the engine's last release never waits long for it.
#include <cstring>

#include "core/device.h"
#include "core/physical_device.h"
#include "obd/obd_engine.h"
#include "portability/dmonitor.h"
#include "portability/sleep_calls.h"
#include "portability/tick_count.h"

namespace velko_rp1210 {

namespace {

// Each of the four CAN probes waits at most this long for a first answer, so a vehicle silent on
// CAN costs about 700 ms of waiting before the other protocols are tried.
constexpr uint32_t kCanStepMs = 175;
constexpr uint32_t kSettleMs = 500;
// The slice in which the waits sleep; the stop flag is looked at between slices, so this bounds
// how late a stop is noticed.
constexpr uint32_t kWaitStepMs = 25;
// The longest a status's time-out may take to run down (200 ticks, with
// room for the engine's loop).
constexpr uint32_t kStatusWaitLimitMs = 6000;

// The adapter commands of the search.
constexpr uint8_t kClearCanFilters[] = {0x11};
// Byte 2 selects 11-bit (0) or 29-bit (1), bytes 3 to 6 are the mask and bytes 8 to 11 the value,
// high byte first. Mask 0x7F8 with value 0x7E8 lets 0x7E8 to 0x7EF through. SetOBDCANFilters
// patches bytes 6 and 11, the low bytes of mask and value, so both filters must keep this layout
// and size.
constexpr uint8_t kFilter11[] = {0x09, 0x00, 0x00, 0x00, 0x00, 0x07, 0xF8, 0xFF, 0x00, 0x00, 0x07, 0xE8, 0xFF};
// Mask 0x1FFEF000 leaves the low twelve bits free, so an answer such as 0x18DAF110 passes
// whichever server sent it.
constexpr uint8_t kFilter29[] = {0x09, 0x00, 0x01, 0x1F, 0xFE, 0xF0, 0x00, 0xFF, 0x18, 0xDA, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kFiveBaudInit[] = {0x04, 0x04, 0x00, 0x00, 0x00, 0x01, 0x33};
constexpr uint8_t kFastInit[] = {0x04, 0x05, 0xC1, 0x33, 0xF1, 0x81};

// True for 0x7E0 to 0x7FF. The upper bound keeps out a 29-bit identifier whose low bits happen to
// match.
bool Is11Bit(uint32_t identifier)
{
    return (identifier & 0x7E0) == 0x7E0 && identifier <= 0x7FF;
}

// The identifier the engine sends to a server that answers on identifier.
uint32_t RequestIdentifierOf(uint32_t identifier)
{
    if (Is11Bit(identifier)) {
        // An 11-bit server answers 8 above the identifier it listens on: 0x7E8 gives 0x7E0.
        return identifier - 8;
    }
    // A 29-bit identifier carries target and source in its two low bytes; swapping them turns the
    // answer's direction round: 0x18DAF110 gives 0x18DA10F1.
    return (identifier & 0xFFFF0000u) | ((identifier & 0xFF) << 8) | ((identifier >> 8) & 0xFF);
}

int SetBits(const uint8_t* data, int length)
{
    int bits = 0;
    for (int i = 0; i < length; ++i) {
        // b & (b - 1) clears the lowest set bit, so the loop runs once per set bit: 0xBE takes six
        // passes.
        for (uint8_t b = data[i]; b != 0; b = static_cast<uint8_t>(b & (b - 1))) {
            ++bits;
        }
    }
    return bits;
}

// One probe outside CAN. stepMs is used twice: three times its value is the wait for a first
// answer, and its value in ticks becomes the standard time-out once the link is found.
struct NonCanStep {
    int32_t protocol;
    int deviceIndex;  // in m_deviceIds
    const char* name;
    uint32_t stepMs;
};

constexpr NonCanStep kNonCanSteps[] = {
    {RP1210_J1850_VPW, 2, "J1850VPW", 225},
    {RP1210_J1850_PWM, 3, "J1850PWM", 225},
    {RP1210_ISO9141, 4, "ISO9141", 300},
    {RP1210_KWP2000, 5, "ISO14230", 300},
};

}  // namespace

// ---------------------------------------------------------------------------
// The thread

CFindLinkThread::CFindLinkThread(COBDDLL* engine)
    : DThread(nullptr, 20, 8196, 0), m_evWake(false, false), m_engine(engine)
{
}

CFindLinkThread::~CFindLinkThread()
{
    Stop();
}

void CFindLinkThread::Stop()
{
    // The flag is set before the signal: a thread woken the other way round could still read false
    // and go back to an endless wait.
    m_stop.store(true);
    m_evWake.Signal();
    // Stop is called by the destructor too and may have been called before; the exchange lets just
    // the first call wait for the thread.
    if (!m_joined.exchange(true)) {
        WaitForThreadDeath(5000);
    }
}

void CFindLinkThread::Run()
{
    if (m_engine == nullptr) {
        return;
    }
    while (!m_stop.load()) {
        m_evWake.Wait(-1);
        // Stop wakes the thread through the same event as a request, so the flag is checked again
        // before a search starts.
        if (m_stop.load()) {
            break;
        }
        // Reset before the search: a find-link parsed once the search has
        // answered wakes the thread for a search of its own.
        m_evWake.Reset();
        m_engine->FindOBDLink();
    }
}

// ---------------------------------------------------------------------------
// Waits

bool COBDDLL::SearchSleep(uint32_t ms)
{
    // Passing false means the server event is not waited on. The wait's own result is then false
    // in either case, so the stop flag decides what is returned.
    WaitForServer(ms, false);
    return !Stopping();
}

// Returns true when the server event is signalled within ms, and false on time-out or stop. With
// onServer false it is a plain sleep that a stop can cut short.
bool COBDDLL::WaitForServer(uint32_t ms, bool onServer)
{
    const DWORD start = GetTickCount();
    while (!Stopping()) {
        const DWORD elapsed = TickDifference(GetTickCount(), start);
        if (elapsed >= ms) {
            return false;
        }
        // The last slice is cut to what remains: 60 ms runs as 25, 25 and 10.
        const DWORD left = ms - elapsed;
        const int32_t step = static_cast<int32_t>(left < kWaitStepMs ? left : kWaitStepMs);
        if (!onServer) {
            Sleep(static_cast<DWORD>(step));
        } else if (m_evServerFound.Wait(step) == 0) {
            return true;
        }
    }
    return false;
}

// Returns when the status is no longer kSent, its time-out has run down, the limit is reached or
// the engine stops. The caller is not told which. A request that was never sent returns at once.
void COBDDLL::WaitForStatusTimeout(OBD_CommandStatus& status)
{
    const DWORD start = GetTickCount();
    while (!Stopping() && TickDifference(GetTickCount(), start) < kStatusWaitLimitMs) {
        {
            // The lock is held for the check and dropped before the sleep, so other threads can
            // change the status meanwhile. Callers must not hold m_csStatus here for the same
            // reason.
            DMonitor hold(m_csStatus);
            if (status.state != OBD_CommandStatus::kSent || status.timeout <= 0) {
                return;
            }
        }
        Sleep(kWaitStepMs);
    }
}

int16_t COBDDLL::ServerCount()
{
    DMonitor hold(m_csStatus);
    return m_serverCount;
}

// ---------------------------------------------------------------------------
// The vehicle device

void COBDDLL::SetActiveEngine(CDevice* device, bool on)
{
    if (device == nullptr) {
        return;
    }
    DMonitor hold(device->Section());
    if (on) {
        device->m_pActiveOBD.store(this);
    } else {
        // Cleared only if the device still points to this engine; an engine that registered itself
        // in the meantime stays in place.
        IObdEngine* expected = this;
        device->m_pActiveOBD.compare_exchange_strong(expected, nullptr);
    }
}

bool COBDDLL::AcquireVehicleDevice(const char* protocolName, short deviceId, int32_t protocol)
{
    // The registry asks the link of a device of the same type to take the
    // protocol's connection (under the device list lock), or opens a new
    // device. The device held so far is given back after, so a shared one
    // is never torn down in between; and the new protocol is counted on
    // before the old one is counted off, so a search that takes the same
    // device for the same protocol again keeps its connection active.
    short error = 0;
    CDevice* device = CDevice::GetDevice(protocolName, deviceId, &error);
    // A device without a link counts as not had. The swap below still runs with null, so after a
    // failure the engine holds neither the new device nor the previous one.
    if (device != nullptr && device->Link() == nullptr) {
        device->ReleaseDevice();
        device = nullptr;
    }
    CDevice* previous;
    {
        // Device, link and counted protocol change together under m_csLink, so a sender that takes
        // the lock finds all three belonging together.
        DMonitor hold(m_csLink);
        previous = m_pVehicleDevice;
        CPhysicalDevice* const previousLink = m_pLink;
        const int32_t previousProtocol = m_linkProtocol;
        m_pVehicleDevice = device;
        m_pLink = device != nullptr ? device->Link() : nullptr;
        m_linkProtocol = RP1210_NO_PROTOCOL;
        if (m_pLink != nullptr) {
            m_pLink->SetProtocolCount(static_cast<RP1210_PROTOCOL>(protocol), 1);
            m_linkProtocol = protocol;
        }
        if (previousLink != nullptr && previousProtocol != RP1210_NO_PROTOCOL) {
            previousLink->SetProtocolCount(static_cast<RP1210_PROTOCOL>(previousProtocol), 0);
        }
    }
    if (device != nullptr) {
        SetActiveEngine(device, true);
    }
    if (previous != nullptr) {
        // The registry may hand back the device already held. Clearing its engine pointer would
        // then undo the registration just made, but the earlier hold must still be released, as
        // GetDevice was called once more.
        if (previous != device) {
            SetActiveEngine(previous, false);
        }
        previous->ReleaseDevice();
    }
    return device != nullptr;
}

void COBDDLL::ReleaseVehicleDevice()
{
    CDevice* device;
    {
        DMonitor hold(m_csLink);
        // The members are cleared under the lock and the device is released afterwards from the
        // local copy, so a second call finds null and does nothing.
        device = m_pVehicleDevice;
        if (m_pLink != nullptr && m_linkProtocol != RP1210_NO_PROTOCOL) {
            m_pLink->SetProtocolCount(static_cast<RP1210_PROTOCOL>(m_linkProtocol), 0);
        }
        m_linkProtocol = RP1210_NO_PROTOCOL;
        m_pVehicleDevice = nullptr;
        m_pLink = nullptr;
    }
    if (device != nullptr) {
        // No thread of the device calls this engine once the pointer is
        // clear (they call it under the device's lock).
        SetActiveEngine(device, false);
        device->ReleaseDevice();
    }
}

// ---------------------------------------------------------------------------
// The search

void COBDDLL::FindOBDLink()
{
    {
        DMonitor hold(m_csStatus);
        // A find-link parsed while the last search ran was answered by it.
        if (m_findLink.state != OBD_CommandStatus::kAsked) {
            return;
        }
        // A link that is up is answered at once, unless its K-line bus
        // failed: then it is searched again.
        const int32_t state = m_linkState.load();
        // This path keeps the server table of the earlier search, since the reply is built from
        // it.
        if ((state == kObdLink || state == kWwhLink) && !BusFailed()) {
            SendFindLinkResponse();
            m_findLink.state = OBD_CommandStatus::kIdle;
            return;
        }
    }
    m_searching.store(true);
    m_busState.store(kBusUntouched);
    m_busFailures.store(0);
    uint8_t scope;
    {
        DMonitor hold(m_csStatus);
        // The scope is read once, before probing; 0xFF keeps the search to CAN.
        scope = m_findLink.params[0];
        // A search starts afresh: no servers, no counts of an earlier one.
        for (OBDServerRecord*& server : m_servers) {
            delete server;
            server = nullptr;
        }
        m_serverCount = 0;
        m_primary = 0;
        m_ecuResponses.Clear();
        for (WWHDIDRefEntry& entry : g_WWHDIDRefArray) {
            entry.supportingEcus = 0;
            entry.replies = 0;
        }
    }
    // A signal left from an earlier search would end the first probe's wait with an empty server
    // table, and the code below reads m_servers[0] whenever a link was found.
    m_evServerFound.Reset();
    // Set before the first probe, because EnumerateOBDServers drops frames whose protocol byte
    // differs from it.
    m_protocol.store(RP1210_ISO15765);
    bool found = CheckOBDComplianceOnISO15765_4();
    if (!found && scope != 0xFF && !Stopping()) {
        found = CheckOBDComplianceOnNonCANProtocols();
    }
    if (found && !Stopping()) {
        // The first answer ends the probe's wait. This pause lets slower servers be recorded
        // before the primary is chosen and the set-up is built from the table.
        SearchSleep(kSettleMs);
        m_evEnumerating.Reset();
        bool iso;
        {
            DMonitor hold(m_csStatus);
            m_primary = 0;
            for (int i = 1; i < m_serverCount; ++i) {
                // The primary is the server with the most bits set in its answer. The comparison
                // is strict, so a tie stays with the one that answered first: counts 12, 17, 17
                // choose index 1.
                if (m_servers[i]->setBits > m_servers[m_primary]->setBits) {
                    m_primary = static_cast<int16_t>(i);
                }
            }
            iso = m_protocol.load() == RP1210_ISO15765;
            const uint32_t primary = m_servers[m_primary]->identifier;
            if (iso) {
                // Physical requests go to the primary's own identifier, for example 0x7E0 when it
                // answered on 0x7E8.
                m_physicalId = RequestIdentifierOf(primary);
                m_refilterPending = false;
            } else {
                // Outside CAN the recorded identifier is the single source address byte, so the
                // cast loses nothing.
                m_primaryAddress = static_cast<uint8_t>(primary);
            }
            if (m_pTimer != nullptr) {
                // A CAN request may carry up to six PIDs; the other protocols take one at a time.
                m_pTimer->m_pidsPerRequest = iso ? 6 : 1;
            }
            // A vehicle whose every server answered only the WWH-OBD probe
            // is served with the WWH-OBD requests.
            bool wwh = iso;
            for (int i = 0; i < m_serverCount; ++i) {
                wwh = wwh && m_servers[i]->kind == kWwhLink;
            }
            m_linkState.store(wwh ? kWwhLink : kObdLink);
        }
        if (iso) {
            SetFlowControlForOBDServers();
        }
        // With a single server the collection is skipped.
        if (ServerCount() > 1) {
            CollectPIDGroupResponses();
        }
        if (iso) {
            const int16_t count = ServerCount();
            for (int i = 0; i < count && !Stopping(); ++i) {
                uint8_t address;
                {
                    DMonitor hold(m_csStatus);
                    address = static_cast<uint8_t>(m_servers[i]->identifier);
                }
                // The first call clears the probe's wide filter and the later ones add to the
                // list, so one exact filter per server remains. Clearing on a later pass would
                // drop the servers already added. The address is the identifier's low byte: 0xE8
                // for 0x7E8, 0x10 for 0x18DAF110.
                SetOBDCANFilters(address, i == 0);
            }
        }
    }
    {
        // Reached after success, failure and stop alike. Ending the search and answering happen
        // under one lock, so a find-link that arrived during the search is answered here and set
        // idle; its wake-up then finds nothing asked.
        DMonitor hold(m_csStatus);
        m_pInFlight = nullptr;
        m_evIdle.Signal();
        m_searching.store(false);
        if (m_findLink.state == OBD_CommandStatus::kAsked) {
            SendFindLinkResponse();
            m_findLink.state = OBD_CommandStatus::kIdle;
        }
    }
    m_evWake.Signal();
}

bool COBDDLL::CheckOBDComplianceOnISO15765_4()
{
    m_linkState.store(kNoLink);
    // A second search gives back the device a failed one left (of whatever
    // protocol, with its count) and starts from the ISO15765 device.
    if (!AcquireVehicleDevice("ISO15765", m_deviceIds[0], RP1210_ISO15765)) {
        return false;
    }
    m_evEnumerating.Signal();

    struct Step {
        uint32_t functional;
        bool resetPhysical;
        uint8_t request[3];
        int16_t length;
    };
    // The order matters, as the first answer ends the probing: both OBD requests go out before the
    // WWH-OBD ones, so a vehicle that answers OBD is never asked the other.
    static const Step kSteps[] = {
        {kFunctional11, true, {0x01, 0x00}, 2},
        {kFunctional29, false, {0x01, 0x00}, 2},
        {kFunctional11, true, {0x22, 0xF8, 0x10}, 3},
        {kFunctional29, false, {0x22, 0xF8, 0x10}, 3},
    };
    bool found = false;
    for (int step = 0; step < 4 && !found && !Stopping(); ++step) {
        const Step& s = kSteps[step];
        {
            DMonitor hold(m_csStatus);
            // Must be set before the filters and the request: SetOBDCANFilters picks the 11- or
            // 29-bit filter by it, and EnumerateOBDServers uses it to tell answers from the
            // engine's own request.
            m_functionalId = s.functional;
            if (s.resetPhysical) {
                m_physicalId = kPhysical11;
            }
        }
        // While probing, the link state holds the number of the probe, 1 to 4.
        m_linkState.store(step + 1);
        // 0xFF names no particular ECU, which leaves the filter wide enough for any server to
        // answer.
        SetOBDCANFilters(0xFF, true);
        if (Transmit_ISO15765RequestMessage(s.functional, s.request, s.length)) {
            found = WaitForServer(kCanStepMs);
        }
        m_evIdle.Signal();
    }
    if (found) {
        m_stdTimeout.store(7);
        DMonitor hold(m_csStatus);
        m_pInFlight = nullptr;
        m_linkState.store(kObdLink);
        return true;
    }
    // The device stays held after a failure; the next AcquireVehicleDevice gives it back.
    m_linkState.store(kNoLink);
    return false;
}

bool COBDDLL::CheckOBDComplianceOnNonCANProtocols()
{
    {
        DMonitor hold(m_csStatus);
        m_refilterPending = false;
    }
    for (const NonCanStep& step : kNonCanSteps) {
        if (Stopping()) {
            break;
        }
        m_protocol.store(step.protocol);
        m_currentDeviceId.store(m_deviceIds[step.deviceIndex]);
        // The device of this protocol; the one of the previous protocol is
        // given back (with its protocol count) once it is had.
        const bool held = AcquireVehicleDevice(step.name, m_currentDeviceId.load(), step.protocol);
        m_linkState.store(kNoLink);
        // The previous protocol's device has already been given back by the failed call, so the
        // loop can simply go on to the next protocol.
        if (!held) {
            continue;
        }
        if (step.protocol == RP1210_ISO9141 || step.protocol == RP1210_KWP2000) {
            InitISO9141Bus();
            const uint32_t limit = step.protocol == RP1210_ISO9141 ? kFiveBaudInitMs : kFastInitMs;
            const DWORD start = GetTickCount();
            // InitISO9141Bus only starts the initialisation; the result shows up in m_busState.
            // The loop ends on ready, failed, time-out or stop, and the request below is tried
            // after any of them but a stop.
            while (!Stopping() && m_busState.load() != kBusReady && m_busState.load() != kBusInitFailed &&
                   TickDifference(GetTickCount(), start) <= limit) {
                Sleep(kWaitStepMs);
            }
            SearchSleep(75);
        }
        // InitISO9141Bus resets this event, so it is signalled after the initialisation and not
        // before.
        m_evEnumerating.Signal();
        const uint8_t request[2] = {0x01, 0x00};
        // The wait is three steps long: 675 ms for the J1850 protocols, 900 ms for the K-line
        // ones.
        if (Transmit_ProtocolSpecificRequestMsg(request, 2, false) && WaitForServer(3 * step.stepMs)) {
            SearchSleep(kSettleMs);
            m_stdTimeout.store(static_cast<int16_t>(step.stepMs / kTickMs));
            DMonitor hold(m_csStatus);
            m_linkState.store(kObdLink);
            m_pInFlight = nullptr;
            m_evIdle.Signal();
            return true;
        }
    }
    // Nothing on any link: the protocol count goes back and the device too.
    m_protocol.store(RP1210_NO_PROTOCOL);
    ReleaseVehicleDevice();
    return false;
}

// Records the sender of a frame as a server if it answers one of the two probe requests. The frame
// holds the protocol in byte 1, a timestamp in 7 to 10, the identifier in 13 to 16, the service in
// 18 and its data from 19 on; the length test makes byte 18 readable.
void COBDDLL::EnumerateOBDServers(const uint8_t* frame, size_t length)
{
    if (frame == nullptr || length < 19) {
        return;
    }
    DMonitor hold(m_csStatus);
    const int32_t protocol = m_protocol.load();
    // A late frame of the protocol probed before would otherwise be recorded under the current
    // one.
    if (frame[1] != static_cast<uint8_t>(protocol)) {
        return;
    }
    uint32_t identifier;
    if (protocol == RP1210_ISO15765) {
        if (frame[11] != 0) {
            return;  // an indication, not an answer
        }
        identifier = (static_cast<uint32_t>(frame[13]) << 24) | (static_cast<uint32_t>(frame[14]) << 16) |
                     (static_cast<uint32_t>(frame[15]) << 8) | frame[16];
        // The engine's own requests are not servers.
        if (identifier == m_functionalId || identifier == m_physicalId) {
            return;
        }
        // The mask ignores bit 4 and the low three bits, so 0x7E8 to 0x7EF and 0x7F8 to 0x7FF are
        // taken.
        const bool answer11 = frame[13] == 0 && frame[14] == 0 && frame[15] == 0x07 && (frame[16] & 0xE8) == 0xE8;
        // 29-bit answers do not count while an 11-bit probe is running, as the filters and the
        // functional identifier are then set for 11 bits.
        const bool answer29 = (identifier >> 16) == 0x18DA && m_functionalId != kFunctional11;
        if (!answer11 && !answer29) {
            return;
        }
    } else {
        if (frame[11] == 3 && frame[16] == 0xF1) {
            return;  // the tester's own request
        }
        identifier = frame[16];
    }
    // Time and bus activity are noted before the service is checked, so other frames from a
    // plausible sender count as activity too.
    memcpy(m_lastTimestamp, frame + 7, 4);
    m_lastBusTick.store(GetTickCount());
    const uint8_t service = frame[18];
    const uint8_t* data;
    size_t n;
    int32_t kind;
    if (service == 0x62) {
        // 0x62 F8 10 with bit 0 of the answer's second data byte set.
        if (length < 23 || frame[19] != 0xF8 || frame[20] != 0x10 || (frame[22] & 1) == 0) {
            return;
        }
        data = frame + 21;
        n = length - 21;
        kind = kWwhLink;
    } else if (service == 0x41) {
        if (length < 20 || frame[19] != 0x00) {
            return;
        }
        data = frame + 20;
        n = length - 20;
        kind = kObdLink;
    } else {
        return;
    }
    for (int i = 0; i < m_serverCount; ++i) {
        // A server that answers twice keeps its first record; the table has one entry per
        // identifier.
        if (m_servers[i]->identifier == identifier) {
            return;
        }
    }
    if (m_serverCount >= kMaxServers) {
        return;
    }
    OBDServerRecord* server = new OBDServerRecord;
    server->identifier = identifier;
    // Longer answers are cut to the record's array, and the bits are counted over what was kept.
    // For 41 00 BE 3F A8 13 the data is the last four bytes, with 6 + 6 + 3 + 3 = 18 bits set.
    server->dataLength = static_cast<int32_t>(n > sizeof server->data ? sizeof server->data : n);
    memcpy(server->data, data, static_cast<size_t>(server->dataLength));
    server->setBits = SetBits(server->data, server->dataLength);
    server->kind = kind;
    m_servers[m_serverCount++] = server;
    // Signalled after the record is stored, so a woken search finds at least one server.
    m_evServerFound.Signal();
}

// ---------------------------------------------------------------------------
// Adapter set-up

bool COBDDLL::SetOBDCANFilters(uint8_t ecu, bool clearFirst)
{
    uint32_t functional;
    {
        DMonitor hold(m_csStatus);
        functional = m_functionalId;
    }
    if (functional != kFunctional11 && functional != kFunctional29) {
        return false;
    }
    uint8_t filter[sizeof kFilter11];
    memcpy(filter, functional == kFunctional11 ? kFilter11 : kFilter29, sizeof filter);
    // A real address makes the low byte exact: 0xE9 on 11 bits gives mask 0x7FF and value 0x7E9,
    // which passes that identifier alone.
    if (ecu != 0xFF) {
        filter[6] = 0xFF;
        filter[11] = ecu;
    }
    DMonitor hold(m_csLink);
    if (m_pLink == nullptr) {
        return false;
    }
    if (clearFirst) {
        m_pLink->Cmd2(255, RP1210_ISO15765, kClearCanFilters, sizeof kClearCanFilters, nullptr, 0);
    }
    return m_pLink->Cmd2(255, RP1210_ISO15765, filter, sizeof filter, nullptr, 0) == 0;
}

bool COBDDLL::SetFlowControlForOBDServers()
{
    // Refused without a link and during the probes, so the final link state has to be stored
    // before this is called.
    if (m_linkState.load() <= kProbeWwh29) {
        return false;
    }
    // Two header bytes and room for 15 bytes per server, plus one record for the primary's second
    // address. A longer record or a further one needs a larger buffer.
    uint8_t command[2 + 15 * (kMaxServers + 1)] = {0x22, 0x00};
    size_t length = 2;
    {
        DMonitor hold(m_csStatus);
        // Appends one record: the identifier size, the identifier received, the identifier to send
        // flow control on, and fixed bytes. Two 29-bit servers give 2 + 3 * 15 = 47 bytes with the
        // extra record below.
        auto record = [&](bool extended, uint32_t rx, uint32_t tx) {
            uint8_t* r = command + length;
            r[0] = extended ? 1 : 0;
            PutBe32(r + 1, rx);
            r[5] = 0xFF;
            PutBe32(r + 6, tx);
            r[10] = 0xFF;
            r[11] = 0x00;
            r[12] = 0x00;
            r[13] = 0xFF;
            r[14] = 0xFF;
            length += 15;
        };
        for (int i = 0; i < m_serverCount; ++i) {
            const uint32_t id = m_servers[i]->identifier;
            record(!Is11Bit(id), id, RequestIdentifierOf(id));
        }
        // A 29-bit primary gets a second record for tester address 0xF9 beside the one it answered
        // to: 0x18DAF110 adds 0x18DAF910 to receive and 0x18DA10F9 to send.
        if (m_serverCount > 0 && !Is11Bit(m_servers[m_primary]->identifier)) {
            const uint32_t id = m_servers[m_primary]->identifier;
            const uint32_t address = id & 0xFF;
            record(true, (id & 0xFFFF0000u) | 0xF900u | address, (id & 0xFFFF0000u) | (address << 8) | 0xF9u);
        }
    }
    DMonitor hold(m_csLink);
    if (m_pLink == nullptr) {
        return false;
    }
    return m_pLink->Cmd2(255, RP1210_ISO15765, command, static_cast<short>(length), nullptr, 0) == 0;
}

void COBDDLL::InitISO9141Bus()
{
    const int32_t protocol = m_protocol.load();
    if (protocol != RP1210_ISO9141 && protocol != RP1210_KWP2000) {
        return;
    }
    DMonitor hold(m_csLink);
    if (m_pLink == nullptr) {
        return;
    }
    m_busStateTick.store(GetTickCount());
    // Stored before the command goes out; stored afterwards it could overwrite a result that came
    // in quickly.
    m_busState.store(kBusInitSent);
    m_evEnumerating.Reset();
    if (protocol == RP1210_ISO9141) {
        m_pLink->Cmd2(255, static_cast<RP1210_PROTOCOL>(0xFF), kFiveBaudInit, sizeof kFiveBaudInit, nullptr, 0);
    } else {
        m_pLink->Cmd2(255, static_cast<RP1210_PROTOCOL>(0xFF), kFastInit, sizeof kFastInit, nullptr, 0);
    }
}

void COBDDLL::CollectPIDGroupResponses()
{
    // The collection asks the supported info types with the vehicle
    // information status; a client's command 9 waiting for the link keeps
    // its own and is served after.
    OBD_CommandStatus clientInfo;
    {
        DMonitor hold(m_csStatus);
        clientInfo = m_vehicleInfo.status;
        m_collecting = true;
        m_ecuResponses.Clear();
        for (WWHDIDRefEntry& entry : g_WWHDIDRefArray) {
            entry.supportingEcus = 0;
        }
    }
    if (m_protocol.load() == RP1210_ISO15765) {
        {
            DMonitor hold(m_csStatus);
            static const uint8_t kGroups[] = {0x00, 0x20, 0x40, 0x60, 0x80, 0xA0};
            // Sized for the WWH-OBD form, one service byte and six two-byte identifiers, 13 bytes;
            // the OBD form uses 7.
            uint8_t request[1 + 2 * 6];
            int16_t length = 0;
            if (IsWwh()) {
                request[length++] = 0x22;
                for (uint8_t g : kGroups) {
                    request[length++] = 0xF4;
                    request[length++] = g;
                }
            } else {
                request[length++] = 0x01;
                for (uint8_t g : kGroups) {
                    request[length++] = g;
                }
            }
            m_currentData.replyCounter = 0;
            SendStatusRequest(m_currentData, request, length, false, m_stdTimeout.load());
        }
        // Waits with m_csStatus released, so replies can be taken in meanwhile. Each request is
        // finished before the next is built.
        WaitForStatusTimeout(m_currentData);
        {
            DMonitor hold(m_csStatus);
            m_currentData.state = OBD_CommandStatus::kIdle;
            OBD_CommandStatus& info = m_vehicleInfo.status;
            static const uint8_t kInfoGroups[] = {0x00, 0x20, 0x40, 0x60, 0x80, 0xA0};
            memcpy(info.params, kInfoGroups, sizeof kInfoGroups);
            info.paramCount = 6;
            info.state = OBD_CommandStatus::kAsked;
            SendVehicleInformationRequest();
        }
        WaitForStatusTimeout(m_vehicleInfo.status);
        {
            DMonitor hold(m_csStatus);
            m_pInFlight = nullptr;
            m_vehicleInfo.status.state = OBD_CommandStatus::kIdle;
            // A client's waiting request is put back as it was asked; otherwise the status stays
            // idle and no collection state is left in it.
            if (clientInfo.state == OBD_CommandStatus::kAsked) {
                m_vehicleInfo.status = clientInfo;
            }
        }
    } else if (m_linkState.load() == kObdLink) {
        static const uint8_t kGroups[] = {0x00, 0x20, 0x40};
        // These protocols carry one group per request, so each is sent alone and given 150 ms for
        // the servers' answers.
        for (uint8_t g : kGroups) {
            if (Stopping()) {
                break;
            }
            const uint8_t request[2] = {0x01, g};
            bool sent;
            {
                DMonitor hold(m_csStatus);
                sent = Transmit_ProtocolSpecificRequestMsg(request, 2, false);
            }
            if (sent) {
                SearchSleep(150);
            }
        }
    }
    DMonitor hold(m_csStatus);
    m_collecting = false;
    // The counts of the bitmaps collected.
    for (int group = 0; group < ECURESPONSE_STORE::kGroups; ++group) {
        const ECURESPONSE_STORE::Block* block = m_ecuResponses.Find(1, group * 0x20);
        for (int i = 0; block != nullptr && i < block->count; ++i) {
            const uint32_t value = block->entries[i].value;
            for (int k = 0; k < 4; ++k) {
                for (int j = 0; j < 8; ++j) {
                    // The first data byte lies in the value's low eight bits, and within a byte
                    // the highest bit is the lowest PID. In group 0 a low byte of 0xBE marks PIDs
                    // 1, 3, 4, 5, 6 and 7; group 1 with k = 1 and j = 3 is PID 0x2C.
                    if ((value >> (8 * k + 7 - j)) & 1u) {
                        const int pid = group * 0x20 + 8 * k + j + 1;
                        // The last groups can name PIDs beyond the reference table, which must not
                        // be indexed.
                        if (pid < kObdPidCount) {
                            ++g_WWHDIDRefArray[pid].supportingEcus;
                        }
                    }
                }
            }
        }
    }
}

// Both callers hold m_csStatus, which keeps the server table from changing while the reply is
// built.
void COBDDLL::SendFindLinkResponse()
{
    // Without a server the reply stays 01 FF 00. With one, the second byte becomes 0, the third
    // names the protocol and the primary's recorded data follows, so four data bytes make a reply
    // of seven.
    uint8_t reply[3 + 8] = {1, 0xFF, 0};
    size_t length = 3;
    if (m_serverCount > 0 && m_primary >= 0 && m_primary < m_serverCount) {
        const OBDServerRecord* primary = m_servers[m_primary];
        reply[1] = 0;
        switch (m_protocol.load()) {
        case RP1210_J1850_VPW: reply[2] = 1; break;
        case RP1210_J1850_PWM: reply[2] = 2; break;
        case RP1210_ISO9141: reply[2] = 3; break;
        case RP1210_KWP2000: reply[2] = 4; break;
        // CAN has two codes: 5 for an OBD link and 6 for a WWH-OBD one.
        case RP1210_ISO15765: reply[2] = m_linkState.load() == kObdLink ? 5 : 6; break;
        default: reply[2] = 0; break;
        }
        memcpy(reply + 3, primary->data, static_cast<size_t>(primary->dataLength));
        length += static_cast<size_t>(primary->dataLength);
    }
    SendOBDResponseMsgToClient(reply, length);
}

}  // namespace velko_rp1210
