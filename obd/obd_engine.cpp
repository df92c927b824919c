// The OBD engine's object, lifecycle, input rings, main loop, command frames
// and the frames it posts to its clients.
#include "obd/obd_engine.h"

#include <cstring>
#include <cwchar>

#include "core/device.h"
#include "core/device_registry.h"
#include "core/device_rx_dispatcher.h"
#include "core/physical_device.h"
#include "portability/dmonitor.h"
#include "portability/tick_count.h"

namespace velko_rp1210 {

namespace {

constexpr uint8_t kMarker0 = ObdClientFrame::kMarker0;
constexpr uint8_t kMarker1 = ObdClientFrame::kMarker1;
constexpr size_t kCommandOffset = ObdClientFrame::kCommandOffset;
constexpr size_t kParamsOffset = ObdClientFrame::kParamsOffset;
// The longest wait of the main loop.
constexpr uint32_t kLoopWaitMs = 100;
// K-line: the ECUs end the session after 5 s of silence; the bus is
// initialised again before that.
constexpr uint32_t kBusReinitMs = 4000;
// A failed K-line initialisation is tried again 5 s later, three times;
// after that the bus counts as lost until a find-link searches again.
constexpr uint32_t kBusRetryMs = 5000;
// A count of failures, not of tries: KeepKLineBus retries while the count is at most 3, so the
// fourth failure in a row is the one that ends the retries.
constexpr int kBusRetries = 3;
constexpr size_t kReplyHeader = ObdClientFrame::kReplyHeader;

}  // namespace

// ---------------------------------------------------------------------------
// Construction and teardown

COBDDLL::COBDDLL()
    : DThread("tOBD_DLL", 20, 2048, 0),
      m_functionalId(kFunctional11),
      m_physicalId(kPhysical11),
      m_lastTickMs(0),
      m_lastBusTick(0),
      m_busReinitInterval(kBusReinitMs),
      m_pollCountdown(0),
      m_pollInterval(0),
      m_continuousPoll(false),
      m_refilterPending(false),
      m_stop(false),
      m_mode18CountOnly(false),
      m_mode17CountOnly(false),
      m_pollEnabled(false),
      m_altTester(false),
      m_kwpServiceSeen(false),
      m_collecting(false),
      m_freezeReplyLength(0),
      m_serverCount(0),
      m_activePidCount(0),
      m_pendingFreezeCount(0),
      m_stdTimeout(7),
      m_dtcRetryCount(0),
      m_selectedCount(0),
      m_primary(0),
      m_pollPid(0),
      m_mode17Param(0),
      m_mode18Param(0),
      m_o2Mode(0),
      m_testRecordCount(0),
      m_currentDeviceId(0),
      m_deviceIds{},
      m_primaryAddress(0),
      m_lastTimestamp{},
      m_txSequence(0),
      m_dtcCount(0),
      m_dtcBytes(0),
      m_dtcRecordSize(2),
      m_commandRing(RingCreate(kCommandRingSize)),
      m_vehicleRing(RingCreate(kVehicleRingSize)),
      m_pTimer(nullptr),
      m_protocol(RP1210_ISO15765),
      m_evWake(false, true),
      m_evServerFound(false, true),
      m_evStarted(false, false),
      m_evIdle(true, false),
      m_evEnumerating(false, false),
      m_searching(false),
      m_pFindLink(nullptr),
      m_refCount(0),
      m_o2Sensor(0),
      m_firstMid(0),
      m_kLineMid(0),
      m_linkState(kNoLink),
      m_busState(kBusUntouched),
      m_busStateTick(0),
      m_busFailures(0),
      m_replyFormat(0),
      m_pInFlight(nullptr),
      m_timeoutTable{&m_readDtcs, &m_mode05,      &m_mode06,      &m_vehicleInfo.status, &m_mode17,
                     &m_mode18,   &m_freezeFrames, &m_currentData, &m_mode08,             &m_clearDtcs},
      m_servers{},
      m_pidState{},
      m_selectedEcus{},
      m_dtcTable{},
      m_freezeReply{},
      m_pVehicleDevice(nullptr),
      m_pClientDevice(nullptr),
      m_clientDeviceHeld(false),
      m_pLink(nullptr),
      m_linkProtocol(RP1210_NO_PROTOCOL)
{
    // These are the client's command bytes as ParseOBDCommand switches on them, not the SAE mode
    // numbers: reading trouble codes is 4, clearing them is 6 and mode 06 is 7. Current data and
    // freeze frames share the number 2.
    m_findLink.command = 1;
    m_currentData.command = 2;
    m_freezeFrames.command = 2;
    m_clearDtcs.command = 6;
    m_readDtcs.command = 4;
    m_mode05.command = 5;
    m_mode06.command = 7;
    m_mode08.command = 8;
    m_mode17.command = 0x17;
    m_mode18.command = 0x18;
    m_vehicleInfo.status.command = 9;
    m_ecuResponses.Clear();
    // A fresh table: no ECU counts from an earlier engine.
    for (int pid = 0; pid < kObdPidCount; ++pid) {
        g_WWHDIDRefArray[pid] = WWHDIDRefEntry{static_cast<uint8_t>(pid), ObdPidDataLength(pid), 0xF4, 0, 0};
    }
    // This thread starts while the constructor still runs and works on the engine's fields, so it
    // must come last, after the rings, statuses and PID table are set up. The engine's own thread
    // waits for Init.
    m_pFindLink = new CFindLinkThread(this);
    m_pFindLink->Start();
}

COBDDLL::~COBDDLL()
{
    // Normally stopped by the last Release; an engine never started or
    // deleted after a failed Init stops its threads here.
    if (m_pFindLink != nullptr) {
        // Joined before anything is freed, because the search uses the server records and the link
        // state. DeInit then ends the main loop, and only after that do the servers and rings go.
        m_pFindLink->Stop();
        delete m_pFindLink;
        m_pFindLink = nullptr;
    }
    // After a normal last Release this is a second run: the stop flag is already set and m_pTimer
    // is null, so deleting it again does nothing.
    DeInit();
    for (OBDServerRecord*& server : m_servers) {
        delete server;
        server = nullptr;
    }
    RingDelete(m_commandRing);
    RingDelete(m_vehicleRing);
}

// Returns 0 when an argument or the thread is missing, before any state has changed, and 1 once
// the main loop is running.
int COBDDLL::Init(wchar_t* deviceParams, CDevice* device)
{
    // Without its thread the engine would wait for ever for its start.
    if (deviceParams == nullptr || device == nullptr || !HasThread()) {
        return 0;
    }
    // Up to six decimal numbers, each the one after the next ",".
    const wchar_t* at = deviceParams;
    // Text before the first comma is skipped and identifiers not given keep their 0. For example
    // "x,12,3" gives 12, 3, 0, 0, 0, 0, and in "x,,7" the empty field reads as 0 and the next as
    // 7. wcstol stops at the following comma, which the next round finds.
    for (int16_t& id : m_deviceIds) {
        at = wcschr(at, L',');
        if (at == nullptr) {
            break;
        }
        ++at;
        id = static_cast<int16_t>(wcstol(at, nullptr, 10));
    }
    // The client device is held for as long as the engine posts to it:
    // "OBDII" clients of another device may keep the engine after this
    // device's own clients have gone.
    {
        // The list stays locked from finding the node to counting it, so the node cannot be taken
        // off the list in between. When no node matches, m_clientDeviceHeld stays false and
        // Release gives nothing back.
        DMonitor list(g_DeviceListLock);
        for (DListItem* item = g_DeviceList.Next(nullptr); item != nullptr; item = g_DeviceList.Next(item)) {
            DDeviceNode* node = static_cast<DDeviceNode*>(item);
            if (node->Device() == device) {
                node->AddRef();
                m_clientDeviceHeld = true;
                break;
            }
        }
    }
    m_pClientDevice = device;
    {
        // The timer must exist before Start, since the first tick may already use it. It is set
        // under m_csStatus, the lock Tick holds when it tests the pointer.
        DMonitor hold(m_csStatus);
        m_pTimer = new DIDQueryTimer(*this);
    }
    Start();
    m_evStarted.Wait(-1);
    return 1;
}

int COBDDLL::AddRef()
{
    // The count starts at 0, so making the engine does not hold it; the first AddRef returns 1.
    return ++m_refCount;
}

int COBDDLL::Release()
{
    // The decremented value is kept and tested, rather than reading the count again, so that of
    // several releases at once exactly one sees 0 and does the teardown. The object itself is not
    // deleted here; rings and server records stay until the destructor.
    const int count = --m_refCount;
    if (count != 0) {
        return count;
    }
    // The search first (it uses the engine's state and transmits), then the
    // engine thread, then what both used.
    if (m_pFindLink != nullptr) {
        m_pFindLink->Stop();
    }
    DeInit();
    ReleaseVehicleDevice();
    if (m_clientDeviceHeld) {
        m_clientDeviceHeld = false;
        m_pClientDevice->ReleaseDevice();
    }
    return 0;
}

void COBDDLL::DeInit()
{
    // The flag is set before the signal: a loop woken first could still read false and go back to
    // sleep.
    m_stop.store(true);
    m_evWake.Signal();
    {
        // This lock is given up before the wait below. The main loop takes m_csStatus in its ticks
        // and commands, and could not reach its stop test if the waiting thread held it.
        DMonitor hold(m_csStatus);
        for (PidState& pid : m_pidState) {
            pid.requested = false;
        }
        m_continuousPoll = false;
    }
    WaitForThreadDeath(5000);
    DMonitor hold(m_csStatus);
    delete m_pTimer;
    m_pTimer = nullptr;
}

bool COBDDLL::Stopping() const
{
    // Either flag ends a search. The last Release stops the search thread first, while the
    // engine's own flag is still false, so testing m_stop alone would miss that case.
    return m_stop.load() || (m_pFindLink != nullptr && m_pFindLink->Stopping());
}

// ---------------------------------------------------------------------------
// Input rings

void COBDDLL::PutRecord(RING_ID ring, const BufferMsg* frame, size_t length)
{
    // A record of unusable length is not stored, but the main loop is still woken.
    if (ring == nullptr || length < kFramePrefixSize || length > kMaxFrameSize) {
        m_evWake.Signal();
        return;
    }
    {
        DMonitor hold(m_csRings);
        // A record goes in whole or not at all: a 2-byte length, then the frame, so 14 bytes of
        // frame need 16 free. When the ring is too full the frame is dropped, because the callers
        // are device threads holding their device's lock and must not wait here.
        if (static_cast<size_t>(RingFreeBytes(ring)) >= length + 2) {
            const uint16_t n = static_cast<uint16_t>(length);
            RingBufPut(ring, &n, sizeof n);
            RingBufPut(ring, frame, static_cast<int32_t>(length));
        }
    }
    m_evWake.Signal();
}

void COBDDLL::PutOBDMessage(BufferMsg* frame)
{
    if (frame == nullptr) {
        return;
    }
    // Type 20: the reply count is little-endian.
    const size_t length = frame->type == kFrameAdapterReply
                              ? static_cast<size_t>(((frame->length[1] << 8) | frame->length[0]) & kFrameLengthMask)
                              : FrameLength(frame);
    PutRecord(m_vehicleRing, frame, length + kFramePrefixSize);
}

int COBDDLL::PutOBDCommandMsg(BufferMsg* frame)
{
    if (frame != nullptr) {
        // The length field does not count the frame's first bytes up to and including itself, so
        // the prefix is added to get the whole size.
        PutRecord(m_commandRing, frame, FrameLength(frame) + kFramePrefixSize);
    }
    return 0;
}

size_t COBDDLL::TakeRecord(RING_ID ring)
{
    DMonitor hold(m_csRings);
    // Two bytes or fewer cannot be a record, since PutRecord stores the 2-byte length and at least
    // a frame prefix under this same lock.
    if (ring == nullptr || RingNBytes(ring) <= 2) {
        return 0;
    }
    uint16_t n = 0;
    RingBufGet(ring, &n, sizeof n);
    // The one buffer is reused for each record, so pointers into it, such as those the two record
    // handlers take, hold only until the next TakeRecord.
    m_record.assign(n, 0);
    // After a short read the next bytes could no longer be told apart as length or frame, so the
    // whole ring is emptied.
    if (n != 0 && RingBufGet(ring, m_record.data(), n) != n) {
        RingFlush(ring);  // cannot happen: records are written whole
        return 0;
    }
    return n;
}

// ---------------------------------------------------------------------------
// Main loop

void COBDDLL::Run()
{
    m_evStarted.Signal();
    m_lastTickMs = GetTickCount();
    while (!m_stop.load()) {
        size_t n;
        // Vehicle frames are drained before commands, so answers already received are processed
        // before a new command changes a status. The stop flag is tested for every record, so a
        // busy ring cannot hold up the teardown.
        while (!m_stop.load() && (n = TakeRecord(m_vehicleRing)) > 0) {
            HandleVehicleRecord(n);
        }
        while (!m_stop.load() && (n = TakeRecord(m_commandRing)) > 0) {
            HandleCommandRecord(n);
        }
        const int32_t state = m_linkState.load();
        // Without a link, or during a search, asked commands simply keep their state and are
        // started on a later pass.
        if ((state == kObdLink || state == kWwhLink) && !SearchRunning()) {
            DMonitor hold(m_csStatus);
            PerformOBDCommand();
            CheckOBDCommandStatus();
        }
        KeepKLineBus();
        // The 25 ms tick, caught up at most a second at a time.
        DWORD now = GetTickCount();
        int ticks = 0;
        // The last tick time advances by whole ticks, not to now, so no remainder is lost: waking
        // 60 ms after the last tick runs two ticks and leaves 10 ms towards the third.
        while (TickDifference(now, m_lastTickMs) >= static_cast<DWORD>(kTickMs) && ticks < 40) {
            m_lastTickMs += kTickMs;
            ++ticks;
            Tick();
        }
        // Forty ticks are 1000 ms. After a longer stall the rest is dropped, or the time-outs
        // would run down in a burst without the rings being read in between.
        if (ticks == 40) {
            m_lastTickMs = now;
        }
        const DWORD sinceTick = TickDifference(GetTickCount(), m_lastTickMs);
        const DWORD untilTick = sinceTick >= static_cast<DWORD>(kTickMs) ? 0 : kTickMs - sinceTick;
        // The added millisecond makes the loop wake once the tick is due and not just before it.
        // With 10 ms gone, 15 remain and the wait is 16; an overdue tick gives a wait of 1. A
        // record put in a ring ends the wait early.
        m_evWake.Wait(static_cast<int32_t>(untilTick < kLoopWaitMs ? untilTick + 1 : kLoopWaitMs));
    }
}

void COBDDLL::KeepKLineBus()
{
    // Only an OBD link on ISO 9141 or KWP2000 is kept alive here; a running search handles the bus
    // itself.
    if (m_linkState.load() != kObdLink || SearchRunning() || !KLine()) {
        return;
    }
    const DWORD now = GetTickCount();
    switch (m_busState.load()) {
    case kBusReady:
        // Not while an answer is awaited: it ends the silence by itself.
        if (TickDifference(now, m_lastBusTick.load()) > m_busReinitInterval && IsIdle()) {
            InitISO9141Bus();
            // The silence is counted afresh from this attempt.
            m_lastBusTick.store(now);
        }
        break;
    case kBusInitSent: {
        const uint32_t limit = m_protocol.load() == RP1210_ISO9141 ? kFiveBaudInitMs : kFastInitMs;
        if (TickDifference(now, m_busStateTick.load()) > limit) {
            // An initialisation nobody answered counts the same as one the adapter reported as
            // failed in HandleVehicleRecord. The new state time also starts the wait before the
            // next try.
            ++m_busFailures;
            m_busStateTick.store(now);
            m_busState.store(kBusInitFailed);
        }
        break;
    }
    case kBusInitFailed:
        // The counter already includes the first failure: counts 1, 2 and 3 each allow another try
        // after 5 s, and count 4 does not. A successful initialisation sets it back to 0.
        if (m_busFailures.load() <= kBusRetries && TickDifference(now, m_busStateTick.load()) >= kBusRetryMs) {
            InitISO9141Bus();
        }
        break;
    default:
        break;
    }
}

void COBDDLL::Tick()
{
    // While the K-line bus is being initialised nothing runs down and no
    // request is built: the commands wait for the bus.
    if (BusInitialising()) {
        return;
    }
    DMonitor hold(m_csStatus);
    for (OBD_CommandStatus* status : m_timeoutTable) {
        // Only a request that is out runs down; an asked command may wait for its turn without
        // failing.
        if (status->state != OBD_CommandStatus::kSent) {
            continue;
        }
        if (status->timeout > 0) {
            --status->timeout;
        }
        // A time-out of 7 fails on the seventh tick, about 175 ms after sending. Only the state
        // changes here: no reply is posted and m_evIdle is left as it is.
        if (status->timeout <= 0) {
            status->timeout = 0;
            status->state = OBD_CommandStatus::kFailed;
        }
    }
    // The counter is unsigned, so it must stop at 0 and not wrap round.
    if (m_pollCountdown > 0) {
        --m_pollCountdown;
    }
    const int32_t state = m_linkState.load();
    // IsIdle keeps a periodic request from going out while another answer is awaited. The pointer
    // is null once DeInit has run.
    if (m_pTimer != nullptr && IsIdle() && !SearchRunning() && (state == kObdLink || state == kWwhLink)) {
        m_pTimer->SendGenericPIDandFreezeFrameRequest();
    }
}

void COBDDLL::HandleVehicleRecord(size_t length)
{
    const uint8_t* f = m_record.data();
    switch (f[kFrameTypeOffset]) {
    case kFrameHardwareStatus:
        if (length >= kHardwareStatusFrameSize) {
            const bool online = (f[4] & kStatusOnline) != 0;
            if (m_protocol.load() == RP1210_ISO15765) {
                bool refilter = false;
                {
                    DMonitor hold(m_csStatus);
                    if (!online) {
                        // An offline adapter only marks the filters as due. The first online
                        // status with no search running sets them again, once, however many
                        // offline reports came before; during a search the mark is kept for later.
                        m_refilterPending = true;
                    } else if (m_refilterPending && !SearchRunning()) {
                        m_refilterPending = false;
                        refilter = true;
                    }
                }
                if (refilter) {
                    SetOBDCANFilters(0xFF, true);
                    SetFlowControlForOBDServers();
                }
            }
            CDevice* vehicle;
            {
                DMonitor hold(m_csLink);
                // The search may change the vehicle device, so the pointer is read under m_csLink.
                // The copy is only compared, never followed, and needs no lock after that.
                vehicle = m_pVehicleDevice;
            }
            if (m_pClientDevice != nullptr && m_pClientDevice != vehicle && m_pClientDevice->RxQ() != nullptr) {
                m_pClientDevice->RxQ()->PutMessage(1, f, static_cast<unsigned short>(length));
            }
        }
        break;
    case kFrameAdapterReply:
        // K-line initialisation: 04 04 (five-baud, key bytes at 10 and 11)
        // or 04 05 (fast).
        if (length > 5 && f[4] == 0x04 && (f[5] == 0x04 || f[5] == 0x05)) {
            bool ok;
            if (f[5] == 0x04) {
                // The length is tested first so that bytes 10 and 11 exist. Only the key byte
                // pairs 08 08 and 94 94 count as success; the fast form carries no such check and
                // is judged by its length.
                ok = length > 11 && ((f[10] == 0x08 && f[11] == 0x08) || (f[10] == 0x94 && f[11] == 0x94));
            } else {
                ok = length >= 7;
            }
            m_busStateTick.store(GetTickCount());
            if (ok) {
                // Set before the ready state, so whoever sees the bus ready also sees a fresh
                // time. With an old time KeepKLineBus could initialise the bus again at once.
                m_lastBusTick.store(GetTickCount());
                m_busFailures.store(0);
                m_busState.store(kBusReady);
            } else {
                ++m_busFailures;
                m_busState.store(kBusInitFailed);
            }
        }
        break;
    default:
        // A wait of 0 only tests the event, which stays set for the whole enumeration. Until it is
        // reset, vehicle frames go to the server list and none reaches the normal answer
        // processing.
        if ((m_evEnumerating.Wait(0) == 0)) {
            EnumerateOBDServers(f, length);
            break;
        }
        // Such a frame is announced to the clients and then still processed like any other.
        if (length >= kFrameHeaderSize && f[4] == 0xFF && f[5] == 0xFF && f[6] == 0xFF) {
            SendKeepAliveNotice();
        }
        ProcessReceivedMsg(f, length);
        break;
    }
}

void COBDDLL::HandleCommandRecord(size_t length)
{
    const uint8_t* f = m_record.data();
    // A frame of 10 bytes, with a command and no parameters, is the shortest accepted. This test
    // is what lets ParseOBDCommand read the command byte unchecked.
    if (length <= kCommandOffset || f[ObdClientFrame::kMarkerOffset] != kMarker0 ||
        f[ObdClientFrame::kMarkerOffset + 1] != kMarker1) {
        return;
    }
    // The echo goes out before the command is parsed, so a client sees it ahead of any reply that
    // parsing posts.
    SendOBDCommandEcho(f, length);
    DMonitor hold(m_csStatus);
    ParseOBDCommand(f, length);
}

// ---------------------------------------------------------------------------
// Frames to the clients

void COBDDLL::PostToClients(const uint8_t* frame, size_t length)
{
    if (m_pClientDevice == nullptr || m_pClientDevice->RxQ() == nullptr || length > kMaxFrameSize) {
        return;
    }
    m_pClientDevice->RxQ()->PutMessage(1, frame, static_cast<unsigned short>(length));
}

void COBDDLL::SendOBDCommandEcho(const uint8_t* frame, size_t length)
{
    if (frame == nullptr || length < kFramePayloadOffset || length + 4 > kMaxFrameSize) {
        return;
    }
    // The echo is the client's frame with a 4-byte tick inserted in front of its payload.
    std::vector<uint8_t> echo(length + 4);
    memcpy(echo.data(), frame, kFramePayloadOffset);
    PutBe32(&echo[kFramePayloadOffset], GetTickCount());
    memcpy(&echo[kFramePayloadOffset + 4], frame + kFramePayloadOffset, length - kFramePayloadOffset);
    // The length field grows by the inserted 4 bytes, and both of its bytes are rewritten because
    // of the carry: 00 FE becomes 01 02.
    const uint16_t value = static_cast<uint16_t>(((frame[2] << 8) | frame[3]) + 4);
    echo[2] = static_cast<uint8_t>(value >> 8);
    echo[3] = static_cast<uint8_t>(value);
    PostToClients(echo.data(), echo.size());
}

void COBDDLL::SendKeepAliveNotice()
{
    // The length 7 counts what follows the 4-byte prefix: three FF bytes and the 4-byte tick.
    uint8_t notice[11] = {kFrameLinkNotification, 0xFF, 0x00, 0x07, 0xFF, 0xFF, 0xFF};
    PutBe32(&notice[7], GetTickCount());
    PostToClients(notice, sizeof notice);
}

void COBDDLL::SendOBDResponseMsgToClient(const uint8_t* payload, size_t n)
{
    if (payload == nullptr || n == 0 || n + kReplyHeader > kMaxFrameSize) {
        return;
    }
    std::vector<uint8_t> frame(n + kReplyHeader);
    frame[0] = kFrameData;
    frame[1] = RP1210_OBDII;
    // The 9 covers three FF bytes, the timestamp (4) and the marker (2). A payload of 3 bytes
    // gives a length field of 12 and a frame of 16 bytes.
    frame[2] = static_cast<uint8_t>((n + 9) >> 8);
    frame[3] = static_cast<uint8_t>(n + 9);
    frame[4] = frame[5] = frame[6] = 0xFF;
    memcpy(&frame[7], m_lastTimestamp, 4);
    frame[11] = kMarker0;
    frame[12] = kMarker1;
    memcpy(&frame[kReplyHeader], payload, n);
    PostToClients(frame.data(), frame.size());
}

void COBDDLL::SendOBDResponseMsgToClient(std::initializer_list<uint8_t> payload)
{
    SendOBDResponseMsgToClient(payload.begin(), payload.size());
}

// ---------------------------------------------------------------------------
// Commands

void COBDDLL::ParseOBDCommand(const uint8_t* frame, size_t length)
{
    const uint8_t command = frame[kCommandOffset];
    const uint8_t* params = frame + kParamsOffset;
    // Never negative, because HandleCommandRecord requires at least 10 bytes; a 13-byte frame has
    // 3 parameters.
    const int count = static_cast<int>(length) - static_cast<int>(kParamsOffset);
    const int32_t state = m_linkState.load();
    const bool linkUp = state == kObdLink || state == kWwhLink;
    auto copyParams = [&](OBD_CommandStatus& status) {
        memset(status.params, 0, sizeof status.params);
        // Extra parameters are cut off: of ten, the first eight are kept and paramCount is 8.
        // Unused places are zero, so nothing of an earlier command is left.
        const int kept = count < 8 ? count : 8;
        if (kept > 0) {
            memcpy(status.params, params, static_cast<size_t>(kept));
        }
        status.paramCount = static_cast<int16_t>(kept);
    };
    switch (command) {
    case 1:
        // A link whose K-line bus failed is searched again.
        if (linkUp && !SearchRunning() && !BusFailed()) {
            // A working link is reported at once. Otherwise the command is only noted and the
            // search thread woken, so the main loop goes on reading its rings.
            SendFindLinkResponse();
        } else {
            m_findLink.params[0] = count > 0 ? params[0] : 0;
            m_findLink.paramCount = static_cast<int16_t>(count > 0 ? 1 : 0);
            m_findLink.state = OBD_CommandStatus::kAsked;
            m_pFindLink->Wake();
        }
        break;
    case 2:
    case 3:
        Handle_RequestCurrentDiagData_Command(command, params, count);
        break;
    case 4:
        m_readDtcs.params[0] = count > 0 ? params[0] : 0;
        // A missing parameter is stored as 0 and still counted as one.
        m_readDtcs.paramCount = 1;
        m_readDtcs.state = OBD_CommandStatus::kAsked;
        break;
    case 5:
        Handle_RequestO2SensorTestResults_Command(params, count);
        break;
    case 6:
        // A repeated clear is ignored until the status is idle again, unlike command 4, which
        // starts over from any state.
        if (m_clearDtcs.state == OBD_CommandStatus::kIdle) {
            m_clearDtcs.state = OBD_CommandStatus::kAsked;
        }
        break;
    case 7:
        if (count < 1 || m_mode06.state == OBD_CommandStatus::kSent) {
            break;
        }
        memset(m_mode06.params, 0, sizeof m_mode06.params);
        m_mode06.params[0] = params[0];
        m_mode06.paramCount = 1;
        // Multiples of 0x20 ask which test identifiers are supported, and on CAN up to six may
        // share one request. Parameters 00 01 20 40 are stored as 00 20 40 with a count of 3; if
        // the first is not such a multiple, it alone is requested.
        if (OnIso15765() && params[0] % 0x20 == 0) {
            int kept = 0;
            for (int i = 0; i < count && kept < 6; ++i) {
                if (params[i] % 0x20 == 0) {
                    m_mode06.params[kept++] = params[i];
                }
            }
            m_mode06.paramCount = static_cast<int16_t>(kept);
        }
        m_mode06.state = OBD_CommandStatus::kAsked;
        break;
    case 8:
        copyParams(m_mode08);
        m_mode08.state = OBD_CommandStatus::kAsked;
        break;
    case 9:
        if (m_vehicleInfo.status.state == OBD_CommandStatus::kIdle) {
            copyParams(m_vehicleInfo.status);
            m_vehicleInfo.status.state = OBD_CommandStatus::kAsked;
        }
        break;
    case 10:
        Handle_ServerQuery_Command(params, count);
        break;
    case 0x17:
        copyParams(m_mode17);
        m_mode17.state = OBD_CommandStatus::kAsked;
        break;
    case 0x18:
        copyParams(m_mode18);
        m_mode18.state = OBD_CommandStatus::kAsked;
        break;
    case 0x19:
        if (state == kWwhLink && !SearchRunning()) {
            // The pointer starts at the command byte itself, hence one more than the parameter
            // count.
            Handle_UdsRequest_Command(frame + kCommandOffset, count + 1);
        }
        break;
    case 240:
        if (OnIso15765() && state == kObdLink && count >= 1) {
            Handle_KeepAlive_Command(params, count);
        }
        break;
    default:
        break;
    }
}

void COBDDLL::PerformOBDCommand()
{
    // At most one command is started per pass, and none while an answer is awaited; the others
    // stay asked and follow in the order below. Current data and freeze frames are not listed, as
    // the tick builds their requests.
    if (!IsIdle() || BusInitialising()) {
        return;
    }
    if (m_clearDtcs.state == OBD_CommandStatus::kAsked) {
        ClearDiagnosticDTCs();
    } else if (m_readDtcs.state == OBD_CommandStatus::kAsked) {
        Handle_RequestDTCs_Command();
    } else if (m_mode17.state == OBD_CommandStatus::kAsked) {
        Handle_Mode17_Command();
    } else if (m_mode18.state == OBD_CommandStatus::kAsked) {
        Handle_Mode18_Command();
    } else if (m_mode05.state == OBD_CommandStatus::kAsked || m_mode05.state == OBD_CommandStatus::kSent) {
        SendRequestForO2SensorTestResult();
    } else if (m_mode06.state == OBD_CommandStatus::kAsked) {
        SendRequestForOnBoardTestResults();
    } else if (m_mode08.state == OBD_CommandStatus::kAsked) {
        SendControlOfOnBoardSystemRequest();
    } else if (m_vehicleInfo.status.state == OBD_CommandStatus::kAsked) {
        SendVehicleInformationRequest();
    }
}

// ---------------------------------------------------------------------------
// The device's maker

IObdEngine* MakeObdEngine()
{
    // Returned with a reference count of 0 and its search thread running; the main loop starts
    // only with Init.
    return new COBDDLL;
}

void InstallObdEngine()
{
    // Only the function is registered; no engine or thread exists until the device calls it.
    CDevice::SetObdEngineMaker(&MakeObdEngine);
}

namespace {
// Installed when the library is loaded.
const bool s_installed = (InstallObdEngine(), true);
}  // namespace

}  // namespace velko_rp1210
