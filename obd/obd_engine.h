// velko_rp1210::COBDDLL: the process's OBD-II scan service, offered to
// clients as the protocol "OBDII".
//
// A client sends small command frames (0x7F 0xFB, a command byte, its
// parameters) and reads the engine's replies, which carry the same marker.
// The engine finds the vehicle's OBD link by itself (obd_link_search.cpp),
// sends the SAE J1979 and WWH-OBD requests of the commands through the
// vehicle device's link (obd_requests.cpp) and turns the answers of one or
// several ECUs into replies (obd_responses.cpp). One engine exists per
// process: the device makes it for the first "OBDII" client and every later
// one shares it through AddRef and Release.
//
// Threads: "tOBD_DLL" runs the main loop (rings, command parsing, response
// processing, the status check and the engine's 25 ms tick); the unnamed
// link-search thread runs the search; the client device's transmit thread
// calls PutOBDCommandMsg and the vehicle device's receive thread
// PutOBDMessage, both with that device's lock held; API threads call Init,
// AddRef and Release.
//
// Locking (see docs/locking.md): m_csRings guards the two input rings only
// (a leaf). m_csStatus guards every other field below that is not atomic:
// the command statuses, the server list, the request identifiers, the
// reply store and tables; it is held by command parsing, response
// processing, the status check, the tick and every change the link search
// makes. m_csLink guards the vehicle device and its link: taken by every
// transmit and by the search while it changes them; it is taken under
// m_csStatus, never the other way round, and no thread waits on an event
// while holding either. Replies are posted to the client device's receive
// ring (a leaf lock) with m_csStatus held.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/engine_interfaces.h"
#include "portability/dcritical_section.h"
#include "portability/devent.h"
#include "portability/dthread.h"
#include "portability/ring_buffer.h"

namespace velko_rp1210 {

class CDevice;
class CPhysicalDevice;
class COBDDLL;

// The message of protocol "OBDII" between a client and the engine. A
// request (the client's message in a device frame): [7] 0x7F, [8] 0xFB,
// [9] the command, [10..] its parameters. A reply: [4..6] FF FF FF, [7..10]
// the timestamp of the last vehicle frame, [11] 0x7F, [12] 0xFB, [13..] the
// payload, whose first byte is the command.
struct ObdClientFrame {
    static constexpr uint8_t kMarker0 = 0x7F;
    static constexpr uint8_t kMarker1 = 0xFB;
    static constexpr size_t kMarkerOffset = 7;
    static constexpr size_t kCommandOffset = 9;
    static constexpr size_t kParamsOffset = 10;
    // A reply frame: the header (7), timestamp (4) and marker (2).
    static constexpr size_t kReplyHeader = 13;
};

// The state of one command kind.
struct OBD_CommandStatus {
    enum State : uint8_t {
        kIdle = 0,
        kAsked = 1,     // to be started by PerformOBDCommand
        kSent = 2,      // awaiting answers
        kPartly = 3,    // mode 05 and 06 records partly answered
        kDone = 4,
        kFailed = 6,    // failed or timed out
    };
    uint8_t params[8] = {};
    uint8_t command = 0;
    uint8_t replyCounter = 0;
    int16_t paramCount = 0;
    uint8_t state = kIdle;
    int16_t timeout = 0;  // ticks
    // The request never went out (the K-line bus was not initialised): the
    // command is answered as failed, not as answered empty.
    bool unsent = false;

    bool Final() const { return state == kDone || state == kFailed; }
};

// One mode 05 or mode 06 test record.
struct OBDTestRecord {
    enum State : int32_t { kIdle = 0, kAsked = 1, kSent = 2, kAnswered = 3, kAbsent = 6 };
    uint8_t id = 0;
    int32_t state = kIdle;
    uint8_t length = 0;
    uint8_t data[19] = {};
};

// One OBD server (ECU) found by the link search.
struct OBDServerRecord {
    uint32_t identifier = 0;  // CAN identifier it answers with, or its source address
    uint8_t data[8] = {};     // 0x41 00 bitmap, or the 0x62 F8 10 answer
    int32_t dataLength = 0;
    int32_t setBits = 0;
    int32_t kind = 0;  // 7 answered service 0x41, 6 answered service 0x62
};

// The answers of several ECUs to the supported-PID and supported-info-type
// requests, by mode and PID group.
class ECURESPONSE_STORE {
public:
    static constexpr int kModes = 10;
    static constexpr int kGroups = 6;
    static constexpr int kEntries = 8;
    struct Entry {
        uint32_t value;  // bitmap bytes A, B, C, D with A the least significant
        uint8_t ecu;
    };
    struct Block {
        Entry entries[kEntries];
        int16_t count;
    };

    void Clear();
    // Records one ECU's answer; for mode 1 each set bit counts the ECU as
    // supporting the PID it stands for.
    void AddEcuResponse(int mode, int pid, uint8_t ecu, uint32_t value);
    // The block of a mode and a PID (null outside the store).
    const Block* Find(int mode, int pid) const;

private:
    Block m_blocks[kModes][kGroups] = {};
};

// The PID table: data length per PID 0x00 to 0x9F, the supporting-ECU
// counts and the answers received since the PID was last requested.
struct WWHDIDRefEntry {
    uint8_t pid;
    uint8_t length;
    uint8_t didHigh;
    uint8_t supportingEcus;
    uint8_t replies;
};
constexpr int kObdPidCount = 160;
// The data length of a PID 0x00 to 0x9F (0 for any other).
uint8_t ObdPidDataLength(int pid);

// Builds the current-data, freeze-frame and keep-alive requests on the
// engine's tick.
class DIDQueryTimer {
public:
    explicit DIDQueryTimer(COBDDLL& owner) : m_owner(owner) {}
    // Runs with the engine's status lock held.
    void SendGenericPIDandFreezeFrameRequest();

    uint8_t m_nextPid = 0;
    uint8_t m_pidsPerRequest = 1;

private:
    COBDDLL& m_owner;
};

// The link-search thread: runs COBDDLL::FindOBDLink each time its event is
// signalled, until its stop flag is set.
class CFindLinkThread : public DThread {
public:
    explicit CFindLinkThread(COBDDLL* engine);
    // Stops and joins the thread when it still runs.
    ~CFindLinkThread() override;
    void Run() override;
    // Sets the stop flag, wakes the thread and waits for it to end.
    void Stop();
    void Wake() { m_evWake.Signal(); }
    bool Stopping() const { return m_stop.load(); }

private:
    DEvent m_evWake;  // manual reset
    COBDDLL* m_engine;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_joined{false};
};

class COBDDLL : public DThread, public IObdEngine {
public:
    // Link states.
    enum LinkState : int32_t {
        kNoLink = 0,
        kProbe11 = 1,
        kProbe29 = 2,
        kProbeWwh11 = 3,
        kProbeWwh29 = 4,
        kWwhLink = 6,
        kObdLink = 7,
    };
    // K-line bus states.
    enum BusState : int32_t { kBusUntouched = 0, kBusInitSent = 2, kBusReady = 3, kBusInitFailed = 4 };

    static constexpr uint32_t kFunctional11 = 0x7DF;
    static constexpr uint32_t kPhysical11 = 0x7E0;
    static constexpr uint32_t kFunctional29 = 0x18DB33F1;
    static constexpr int kTickMs = 25;
    static constexpr int kMaxServers = 8;
    static constexpr size_t kCommandRingSize = 256;
    // Two of the longest frames a link hands up (kMaxFrameSize, beyond an
    // ISO 15765 answer of 4095 bytes), each with its 2-byte length.
    static constexpr size_t kVehicleRingSize = 2 * (kMaxFrameSize + 2);
    static constexpr size_t kDtcTableSize = 300;
    static constexpr size_t kFreezeReplySize = 1024;
    static constexpr int kTestResults = 255;
    // The longest the adapter takes to answer a K-line initialisation.
    static constexpr uint32_t kFiveBaudInitMs = 5500;
    static constexpr uint32_t kFastInitMs = 3000;
    // The client ID the engine's request frames carry: none a client holds,
    // so the adapter's echo of a request completes no client's transmit.
    static constexpr uint8_t kEngineClientId = 0xFE;

    COBDDLL();
    ~COBDDLL() override;

    COBDDLL(const COBDDLL&) = delete;
    COBDDLL& operator=(const COBDDLL&) = delete;

    // IObdEngine.
    int Init(wchar_t* deviceParams, CDevice* device) override;
    int AddRef() override;
    int Release() override;
    void PutOBDMessage(BufferMsg* frame) override;
    int PutOBDCommandMsg(BufferMsg* frame) override;

    void Run() override;

    // --- Read by tests -------------------------------------------------------
    int32_t LinkState() const { return m_linkState.load(); }
    int32_t Protocol() const { return m_protocol.load(); }

private:
    friend class DIDQueryTimer;
    friend class CFindLinkThread;

    // --- Main loop, frames (obd_engine.cpp) --------------------------------
    void DeInit();
    void PutRecord(RING_ID ring, const BufferMsg* frame, size_t length);
    // Takes one record of a ring into m_record; its length, or 0 when none.
    size_t TakeRecord(RING_ID ring);
    void HandleVehicleRecord(size_t length);
    void HandleCommandRecord(size_t length);
    void Tick();
    void PostToClients(const uint8_t* frame, size_t length);
    void SendOBDCommandEcho(const uint8_t* frame, size_t length);
    void SendKeepAliveNotice();
    void ParseOBDCommand(const uint8_t* frame, size_t length);
    void PerformOBDCommand();
    // Keeps the K-line bus of a link that is up: initialised again after a
    // silence, an unanswered initialisation failed, a failed one tried again.
    void KeepKLineBus();
    bool KLine() const
    {
        const int32_t protocol = m_protocol.load();
        return protocol == RP1210_ISO9141 || protocol == RP1210_KWP2000;
    }
    // The K-line bus is being initialised: commands wait for it.
    bool BusInitialising() const { return KLine() && m_busState.load() == kBusInitSent; }
    // The K-line bus could not be initialised: commands fail at once.
    bool BusFailed() const { return KLine() && m_busState.load() == kBusInitFailed; }
    bool SearchRunning() const { return m_searching.load(); }
    bool IsIdle() { return m_evIdle.Wait(0) == 0; }

    // --- Requests (obd_requests.cpp) --------------------------------------
    bool Transmit_ISO15765RequestMessage(uint32_t identifier, const uint8_t* request, int16_t length);
    bool Transmit_ProtocolSpecificRequestMsg(const uint8_t* request, int16_t length, bool physical);
    void Handle_RequestDTCs_Command();
    void ClearDiagnosticDTCs();
    void SendRequestForO2SensorTestResult();
    void SendRequestForOnBoardTestResults();
    void SendControlOfOnBoardSystemRequest();
    void SendVehicleInformationRequest();
    void Handle_Mode17_Command();
    void Handle_Mode18_Command();
    void Handle_RequestCurrentDiagData_Command(uint8_t command, const uint8_t* params, int count);
    void Handle_RequestO2SensorTestResults_Command(const uint8_t* params, int count);
    void Handle_ServerQuery_Command(const uint8_t* params, int count);
    void Handle_KeepAlive_Command(const uint8_t* params, int count);
    void Handle_UdsRequest_Command(const uint8_t* params, int count);
    // A request out with its status in flight, sent, time-out ticks.
    void SendStatusRequest(OBD_CommandStatus& status, const uint8_t* request, int16_t length, bool physical,
                           int16_t timeout);
    bool IsWwh() const { return m_linkState.load() == kWwhLink; }
    bool OnIso15765() const { return m_protocol.load() == RP1210_ISO15765; }

    // --- Responses (obd_responses.cpp) ------------------------------------
    void ProcessReceivedMsg(const uint8_t* frame, size_t length);
    void OnCurrentData(uint8_t ecu, const uint8_t* data, size_t n);
    void OnFreezeFrame(uint8_t ecu, const uint8_t* data, size_t n);
    void OnDtcs(uint8_t ecu, uint8_t service, const uint8_t* data, size_t n);
    void OnMode05(uint8_t ecu, const uint8_t* data, size_t n);
    void OnMode06(uint8_t ecu, const uint8_t* data, size_t n);
    void OnMode08(uint8_t ecu, const uint8_t* data, size_t n);
    void OnMode17or18(uint8_t service, const uint8_t* data, size_t n);
    void OnVehicleInformation(uint8_t ecu, const uint8_t* data, size_t n);
    void OnNegativeResponse(const uint8_t* data, size_t n);
    // The status of the command whose request is of a service (null: none).
    OBD_CommandStatus* StatusOfService(uint8_t service);
    void OnUdsAnswer(uint8_t ecu, const uint8_t* data, size_t n);
    void AppendDtc(const uint8_t* record, size_t size);
    void CheckOBDCommandStatus();
    void SendOBDResponseMsgToClient(const uint8_t* payload, size_t n);
    void SendOBDResponseMsgToClient(std::initializer_list<uint8_t> payload);
    void ClearDtcTable();
    // The number of ECUs that support an info type (vehicle information).
    int ExpectedInfoAnswers(uint8_t infoType) const;
    bool PrimarySuppresses(uint8_t pid) const;

    // --- Link search (obd_link_search.cpp) --------------------------------
    void FindOBDLink();
    bool CheckOBDComplianceOnISO15765_4();
    bool CheckOBDComplianceOnNonCANProtocols();
    void EnumerateOBDServers(const uint8_t* frame, size_t length);
    bool SetOBDCANFilters(uint8_t ecu, bool clearFirst);
    bool SetFlowControlForOBDServers();
    void InitISO9141Bus();
    void CollectPIDGroupResponses();
    void SendFindLinkResponse();
    // Takes the device for a protocol from the registry, counts the
    // protocol on its link and makes this engine its active OBD engine;
    // the device held before is given back. False when there is none.
    bool AcquireVehicleDevice(const char* protocolName, short deviceId, int32_t protocol);
    // Gives the vehicle device back (its protocol count first).
    void ReleaseVehicleDevice();
    void SetActiveEngine(CDevice* device, bool on);
    // Waits up to ms, in short steps, ending early on the stop flag; false
    // when stopped.
    bool SearchSleep(uint32_t ms);
    // Waits up to ms for m_evServerFound (or, with onServer false, simply
    // waits), ending early on the stop flag; true when a server was found.
    bool WaitForServer(uint32_t ms, bool onServer = true);
    // Waits (bounded) until a status's time-out has run down.
    void WaitForStatusTimeout(OBD_CommandStatus& status);
    bool Stopping() const;
    int16_t ServerCount();

    // --- Fields ---------------------------------------------------------------

    // Request identifiers. m_csStatus.
    uint32_t m_functionalId;
    uint32_t m_physicalId;
    // Engine tick state (engine thread).
    uint32_t m_lastTickMs;
    std::atomic<uint32_t> m_lastBusTick;
    uint32_t m_busReinitInterval;
    uint32_t m_pollCountdown;
    uint32_t m_pollInterval;
    // m_csStatus.
    bool m_continuousPoll;
    bool m_refilterPending;
    std::atomic<bool> m_stop;
    bool m_mode18CountOnly;
    bool m_mode17CountOnly;
    bool m_pollEnabled;
    bool m_altTester;
    bool m_kwpServiceSeen;
    bool m_collecting;
    int16_t m_freezeReplyLength;
    int16_t m_serverCount;
    int16_t m_activePidCount;
    int16_t m_pendingFreezeCount;
    std::atomic<int16_t> m_stdTimeout;
    int16_t m_dtcRetryCount;
    int16_t m_selectedCount;
    int16_t m_primary;
    uint8_t m_pollPid;
    uint8_t m_mode17Param;
    uint8_t m_mode18Param;
    uint8_t m_o2Mode;
    uint8_t m_testRecordCount;
    std::atomic<int16_t> m_currentDeviceId;  // written by the search
    int16_t m_deviceIds[6];
    uint8_t m_primaryAddress;
    uint8_t m_lastTimestamp[4];
    std::atomic<uint8_t> m_txSequence;
    uint8_t m_dtcCount;
    size_t m_dtcBytes;  // bytes of m_dtcTable in use
    uint8_t m_dtcRecordSize;

    // The input rings (m_csRings).
    RING_ID m_commandRing;
    RING_ID m_vehicleRing;
    DCriticalSection m_csRings;

    DIDQueryTimer* m_pTimer;  // m_csStatus
    std::atomic<int32_t> m_protocol;
    DEvent m_evWake;          // auto reset
    DEvent m_evServerFound;   // auto reset
    DEvent m_evStarted;       // manual reset
    // No request is awaited (manual reset, set at construction): cleared by
    // every successful transmit, set again when the awaited answers are in.
    DEvent m_evIdle;
    // While set (manual reset), vehicle frames go to server enumeration.
    DEvent m_evEnumerating;
    std::atomic<bool> m_searching;  // the link search is running
    CFindLinkThread* m_pFindLink;
    DCriticalSection m_csStatus;
    DCriticalSection m_csLink;
    std::atomic<int> m_refCount;

    OBDTestRecord m_o2Tests[12];
    uint8_t m_o2Sensor;
    uint8_t m_firstMid;
    uint8_t m_kLineMid;
    OBDTestRecord m_testResults[kTestResults];

    // Vehicle information: the status and the K-line reassembly.
    struct VehicleInfo {
        OBD_CommandStatus status;
        uint8_t infoType = 0;
        int16_t expected = 0;
        int16_t received = 0;
        int16_t total = 0;
        struct Segment {
            int16_t length;
            uint8_t data[16];
        } segments[100] = {};
    } m_vehicleInfo;

    std::atomic<int32_t> m_linkState;
    std::atomic<int32_t> m_busState;
    std::atomic<uint32_t> m_busStateTick;  // GetTickCount when m_busState last changed
    std::atomic<int> m_busFailures;        // initialisations failed in a row
    int32_t m_replyFormat;
    OBD_CommandStatus* m_pInFlight;

    OBD_CommandStatus m_findLink;
    OBD_CommandStatus m_currentData;
    OBD_CommandStatus m_freezeFrames;
    OBD_CommandStatus m_clearDtcs;
    OBD_CommandStatus m_readDtcs;
    OBD_CommandStatus m_mode05;
    OBD_CommandStatus m_mode06;
    OBD_CommandStatus m_mode08;
    OBD_CommandStatus m_mode17;
    OBD_CommandStatus m_mode18;
    // The statuses the tick counts down: their time-outs and states.
    OBD_CommandStatus* m_timeoutTable[10];

    ECURESPONSE_STORE m_ecuResponses;
    OBDServerRecord* m_servers[kMaxServers];
    struct PidState {
        bool requested;
        bool inList;
        int32_t freeze;  // 0 none, 1 asked, 2 requested, 3 answered
    } m_pidState[kObdPidCount];
    int16_t m_selectedEcus[8];
    uint8_t m_dtcTable[kDtcTableSize];
    uint8_t m_freezeReply[kFreezeReplySize];
    // The PID table; the engine's own, so no count outlives it.
    WWHDIDRefEntry g_WWHDIDRefArray[kObdPidCount];

    // The vehicle device (one node reference held) and its link. m_csLink.
    CDevice* m_pVehicleDevice;
    CDevice* m_pClientDevice;  // constant after Init
    bool m_clientDeviceHeld;   // a node reference on it, given back at the last release
    CPhysicalDevice* m_pLink;
    int32_t m_linkProtocol;  // the protocol counted on the link (0xFF none)

    // The record being handled by the main loop (engine thread).
    std::vector<uint8_t> m_record;
};

// Writes value most significant byte first (identifiers and ticks in frames).
inline void PutBe32(uint8_t* at, uint32_t value)
{
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

// Makes the engine; the device's maker of OBD engines.
IObdEngine* MakeObdEngine();
// Installs MakeObdEngine as the device's maker (done at load).
void InstallObdEngine();

}  // namespace velko_rp1210
