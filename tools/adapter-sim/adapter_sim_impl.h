// The inside of AdapterSim: its thread, sockets, timers, the driver session
// and the simulated bus. adapter_io.cpp holds the thread, sockets, timers,
// output and announcements; adapter_session.cpp what the adapter does with
// the driver's input; adapter_bus.cpp the bus and what goes between bus and
// driver; adapter_sim.cpp the public calls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "adapter_sim.h"
#include "bt_stream.h"
#include "connection_table.h"
#include "driver_stream.h"
#include "j1939_transport.h"
#include "sim_context.h"

namespace velko_sim {

class AdapterSim::Impl : public SimContext {
public:
    explicit Impl(AdapterSimOptions options);
    ~Impl() override;

    bool Start(std::string* error);
    void Stop();

    // SimContext; called with m_mutex held.
    uint64_t NowMs() const override;
    TimerId After(uint32_t delayMs, std::function<void()> fn) override;
    void Cancel(TimerId id) override;
    void PutOnBus(int channel, const CanFrame& frame, int sender) override;
    void HandUpDirect(int channel, const CanFrame* frames, size_t count) override;
    void Log(const std::string& line) override;

    // Wakes the thread after a public call changed something it must act on.
    void Wake();

    // Everything below is guarded by m_mutex. The thread holds it while it
    // handles one batch of events; public calls hold it for their duration.
    mutable std::mutex m_mutex;
    // Signalled whenever the recording, the connection or the bus changes.
    mutable std::condition_variable m_changed;

    AdapterSimOptions m_options;
    double m_firmware = 0;  // the firmware version as a number
    std::function<void(const std::string&)> m_logSink;
    const uint64_t m_epochNs;

    // Thread and sockets (fds are written only while the thread is stopped
    // or by the thread itself).
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    bool m_running = false;
    int m_wake[2] = {-1, -1};
    int m_listenFd = -1;
    int m_clientFd = -1;
    int m_udpFd = -1;

    // Timers.
    TimerId m_nextTimer = 1;
    std::multimap<uint64_t, TimerId> m_timerQueue;
    std::unordered_map<TimerId, std::function<void()>> m_timers;

    // Output to the driver. A packet holds at most kMaxPacketMessages
    // messages and a body of kMaxPacketBody bytes.
    static constexpr size_t kMaxPacketBody = 4000;
    static constexpr size_t kMaxPacketMessages = 20;
    struct Chunk {
        Bytes bytes;
        uint64_t notBefore = 0;
        bool joinable = false;  // a whole packet: may leave in one write with its joinable neighbours
    };
    std::deque<Chunk> m_out;
    size_t m_outOffset = 0;  // bytes of m_out.front() already written
    std::vector<Bytes> m_up;  // adapter messages waiting to be packed

    // Faults.
    bool m_silent = false;
    uint32_t m_outputDelay = 0;
    std::vector<size_t> m_splitOffsets;
    uint32_t m_splitGap = 0;
    size_t m_splitPackets = 0;  // packets left to split; SIZE_MAX: every packet
    bool m_accept = true;

    // Recording.
    Bytes m_received;
    std::vector<DriverMessage> m_messages;
    size_t m_connections = 0;

    // Driver session.
    DriverStreamParser m_parser;
    bool m_identified = false;
    uint64_t m_lastInputMs = 0;
    bool m_linkOn = true;
    std::map<uint8_t, ActiveConnection> m_active;  // by connection ID
    std::map<uint8_t, CommandChannelAnswer> m_commandAnswers;
    std::map<uint8_t, ConnectAnswer> m_connectAnswers;
    std::map<Bytes, Bytes> m_commandReplies;  // prefix -> reply (empty: none)
    std::optional<Bytes> m_status;            // scripted hardware status
    std::map<uint32_t, uint32_t> m_config;    // configuration parameters set by the driver
    uint8_t m_nextFilterHandle = 1;
    TimerSlot m_heartbeatTimer{*this};
    TimerSlot m_statusTimer{*this};
    TimerSlot m_livenessTimer{*this};
    std::vector<std::unique_ptr<TimerSlot>> m_answerTimers;

    // The bus.
    struct Channel {
        std::deque<BusRecord> log;
        size_t logBase = 0;  // records dropped from the front of log
        uint32_t baud = 250000;
        std::unique_ptr<J1939Transport> j1939;  // carries out the driver's long J1939 messages
        std::unique_ptr<IsoTpEndpoint> isoTp;   // carries the driver's ISO 15765 messages
        struct Filter {
            bool extended;
            uint32_t mask, pattern;
        };
        std::vector<Filter> filters;  // ISO 15765 receive filters (0x09)
        struct Flow {
            CanFrame rxId;  // the identifier the peer sends on
            CanFrame fcId;  // the identifier the adapter's flow control goes on
            IsoTpFlow flow;
        };
        std::vector<Flow> flows;  // ISO 15765 flow controls (0x22)
    };
    Channel m_channels[4];
    struct Pending {
        int channel;
        CanFrame frame;
        int sender;
    };
    std::deque<Pending> m_busQueue;
    std::vector<std::unique_ptr<BusNode>> m_nodes;  // node id = index + 1
    std::map<int, J1939Ecu*> m_j1939Ecus;
    std::map<int, J1939TransportPeer*> m_j1939Peers;
    std::map<int, ObdEcu*> m_obdEcus;
    std::vector<std::unique_ptr<SerialObdEcu>> m_serialEcus;  // id = index + 1
    std::map<int, TrafficGenerator*> m_traffic;
    uint64_t m_directDropped = 0;  // frames of direct traffic dropped for a full output queue

    // Bluetooth (bt_session.cpp).
    BtStreamParser m_btParser;
    BtTable m_btSlots;
    BtTable m_btDictionary;
    uint32_t m_btKept = 0;
    bool m_btKeptValid = false;
    size_t m_btMarkers = 0;
    size_t m_btCondensedSent = 0;
    bool m_readPaused = false;
    TimerSlot m_btIdentifyTimer{*this};
    TimerSlot m_btReadyTimer{*this};
    bool m_btUploadArmed = false;
    BtUploadPlan m_btUploadPlan;
    BtUploadRecord m_btUpload;
    size_t m_btUploadBlockFill = 0;  // bytes of the block under way
    bool m_btUploadStopped = false;  // a failure ended it: further bytes are dropped
    bool m_btUploadHeld = false;     // the answer to the plan's holdBlock waits

    // Announcements.
    TimerSlot m_announceTimer{*this};
    std::string m_announceHost;
    uint16_t m_announcePort = 0;
    uint32_t m_announceInterval = 0;

    // adapter_sim.cpp
    void Run();
    void RunTimers();
    void Output(Bytes packet);
    void OutputRaw(Bytes bytes, uint64_t notBefore, bool joinable = false);
    void FlushUp();
    void WriteOut();
    void AcceptClient();
    void ReadClient();
    void CloseClient(bool reset);
    uint64_t NextDeadline() const;
    void SendAnnouncement();
    Bytes Datagram() const;
    bool OpenAnnouncements(const std::string& host, uint16_t port, uint32_t intervalMs, std::string* error);

    // adapter_session.cpp
    void OnConnected();
    void OnDriverEvent(const DriverEvent& event);
    void OnCommand(const Bytes& body);
    void OnMessage(const Bytes& message);
    void OnConnectionMessage(const Bytes& data);
    void AnswerConnect(uint8_t connId);
    void SendConnectResponse(uint8_t connId, uint8_t status, uint8_t adapterProtocol);
    void OnRawCommand(uint8_t adapterProtocol, const Bytes& command);
    bool ScriptedReply(uint8_t adapterProtocol, const Bytes& command);
    void Reply(uint8_t adapterProtocol, const Bytes& reply);
    // Runs an answer now (delayMs 0) or delayMs later on an answer timer of
    // its own.
    void AnswerAfter(uint32_t delayMs, std::function<void()> answer);
    void SendHeartbeat();
    void SendStatus();
    Bytes StatusData() const;
    void ArmSessionTimers();
    void CheckLiveness();
    std::string Identity() const;
    std::vector<uint8_t> ActiveAdapterProtocols(int channel, bool can) const;
    bool HasActive(uint8_t adapterProtocol) const;

    // bt_session.cpp
    void BtOnConnected();
    void BtFeed(const uint8_t* data, size_t length);
    void BtParse(const uint8_t* data, size_t length);
    // Takes the bytes of an armed upload; the count consumed.
    size_t BtUploadFeed(const uint8_t* data, size_t length);
    // Accepts the block just taken; after the last one, the new version.
    void BtUploadAccept();
    void BtFlushUp();
    void BtSendIdentity(bool refuse);
    void BtOnIdentityRequest();
    std::string BtIdentityText() const;
    void BtActivated(uint8_t adapterProtocol);

    // adapter_bus.cpp
    void SetUpChannels();
    void DrainBus();
    void AdapterSeesFrame(int channel, const CanFrame& frame);
    void OnDriverVehicleMessage(uint8_t adapterProtocol, const Bytes& data);
    // A K-line initialisation (five-baud 04 04, fast 04 05): its reply, at
    // once or as late as the link's ECU takes.
    void AnswerKLineInit(uint8_t adapterProtocol, const Bytes& command);
    int AddNode(std::unique_ptr<BusNode> node);
    uint32_t Load(int channel, bool driverOnly) const;
    Channel& Ch(int channel) { return m_channels[channel - 1]; }
    uint32_t Timestamp() const { return static_cast<uint32_t>(NowMs()); }
};

}  // namespace velko_sim
