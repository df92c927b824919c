// The adapter simulator: a WiFi vehicle adapter on a loopback address that
// speaks the adapter's side of the wire protocol (TCP port 1717, command
// channel, adapter messages, heartbeats, connection activation, raw command
// replies, UDP announcements) with a simulated CAN bus of four channels and
// scripted ECUs behind it. For tests in-process and, through the program
// adapter-sim, as a separate process.
//
// Every public method may be called from any thread. All state lives behind
// one lock; the simulator's own thread takes it for each event it handles,
// and ECUs, transport sessions and timers run on that thread under it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "can_frame.h"
#include "iso_tp.h"
#include "j1939_ecu.h"
#include "j1939_peer.h"
#include "obd_ecu.h"
#include "serial_obd_ecu.h"
#include "traffic_generator.h"
#include "wire_format.h"

namespace velko_sim {

// What a Bluetooth adapter sends on a new RFCOMM connection.
enum class BtIdentify {
    kIdentity,               // its identity text, then the ready bytes
    kIdentityWithReady,      // its identity text and the ready bytes in one piece
    kRefuse,                 // the refusal bytes
    kReadyFirst,             // the ready bytes; the identity once the driver asks again
    kReadyFirstThenRefuse,   // the ready bytes; the refusal once the driver asks again
    kSilent,                 // nothing
    kNeverReady,             // its identity, never the ready bytes
};

// A firmware upload a Bluetooth adapter of the families 4 to 6 takes: it
// answers the 5-byte header [mode][size, big-endian] with 0, counts the
// image in blocks of 500 bytes (the last the remainder), answers each with
// 0 and, once the image is whole, reports the image's version (the text at
// byte 80) on its next connections. A failure stops it at one step.
struct BtUploadPlan {
    enum class Fail {
        kNone,
        kHeaderSilent,    // no answer to the header
        kHeaderRefused,   // the header answered with 1
        kBlockRefused,    // block failBlock answered with 0x15
        kBlockSilent,     // no answer to block failBlock
        kKeepOldVersion,  // every block accepted, the old version kept
    };
    Fail fail = Fail::kNone;
    size_t failBlock = 0;
    bool readyFirst = false;  // the header's answer opens with the adapter-ready message
    // The answer to block holdBlock waits for ReleaseBtUpload (the driver
    // gives each answer 4 s); none is held by default.
    size_t holdBlock = SIZE_MAX;
};

// What the adapter saw of an upload.
struct BtUploadRecord {
    bool headerSeen = false;
    size_t messagesBefore = 0;        // the driver's messages recorded when the header came
    uint8_t mode = 0;
    uint32_t size = 0;
    Bytes image;                      // the bytes received after the header
    std::vector<size_t> blockSizes;   // the blocks answered, in order
    bool complete = false;
};

struct AdapterSimOptions {
    std::string address = "127.0.0.2";  // any address of 127.0.0.0/8
    uint16_t port = 1717;
    int family = 1;                     // 1 to 3: identity text and discovery port
    std::string firmwareVersion = "0.0170";
    std::string serialNumber = "SIM00001";
    std::string identity;               // whole identity text; empty: built from the family
    uint32_t heartbeatIntervalMs = 1000;  // adapter heartbeats (type 10); 0: none
    uint32_t statusIntervalMs = 1000;     // hardware status (type 6); 0: none
    uint32_t driverTimeoutMs = 0;         // drop a driver silent this long; 0: never
    bool echoTransmits = true;            // report the driver's frames back with its IDs
    uint32_t busBaud[4] = {250000, 250000, 250000, 250000};
    uint32_t autobaudSearchMs = 0;        // >0: answer 254 (searching) first, the rate this much later
    // Bluetooth: the RFCOMM stream (messages back to back, condensed
    // messages, AA 55) in place of the WiFi packets and command channel;
    // families 1 to 6. The stand-in RFCOMM socket of the tests connects to
    // address:port.
    bool bluetooth = false;
    BtIdentify btIdentify = BtIdentify::kIdentity;
    uint32_t btReadyDelayMs = 200;        // from the identity to the ready bytes
    bool condensed = false;               // vehicle messages condensed where they can be
    // Packets waiting for the driver (not yet taken by its socket) the
    // adapter holds; once that many wait, frames of direct traffic
    // (TrafficConfig::direct) are dropped and counted, as a real adapter's
    // buffer overflows when the driver reads too slowly. 0: no limit.
    size_t outputQueueLimit = 0;
};

// One thing the driver sent, in order of arrival.
struct DriverMessage {
    enum class Kind { kCommand, kMessage, kGarbage, kMalformed };
    Kind kind = Kind::kMessage;
    uint64_t timeMs = 0;
    size_t connection = 0;  // 1 for the first TCP connection, 2 for the next, ...
    // kCommand: the command body (01 reset, 02 identify); kMessage: the whole
    // adapter message (type, adapter protocol, length, data); else the bytes.
    Bytes bytes;

    uint8_t Type() const { return bytes.empty() ? 0 : bytes[0]; }
    uint8_t AdapterProtocol() const { return bytes.size() > 1 ? bytes[1] : 0; }
    Bytes Data() const { return bytes.size() > 4 ? Bytes(bytes.begin() + 4, bytes.end()) : Bytes{}; }
    bool IsMessage(uint8_t type) const { return kind == Kind::kMessage && Type() == type; }
};

// A frame seen on a simulated bus.
struct BusRecord {
    uint64_t timeMs = 0;
    int sender = 0;  // node id; kAdapterNode for frames the adapter sent for the driver
    CanFrame frame;
};

struct ActiveConnection {
    uint8_t connId = 0;
    uint8_t protocol = 0;
    uint8_t adapterProtocol = 0;
    uint32_t baud = 0;
};

// How the adapter answers one command of the command channel.
struct CommandChannelAnswer {
    enum class Mode { kNormal, kRefuse, kNone, kCustom };
    Mode mode = Mode::kNormal;
    Bytes custom;  // kCustom: the whole bytes sent (framing included)
};

// How the adapter answers the connect message of one connection ID.
struct ConnectAnswer {
    bool answer = true;        // false: no response at all
    int status = -1;           // -1: the adapter's own choice; else the status byte
    int connId = -1;           // -1: the requested ID; else the ID put in the response
    uint32_t delayMs = 0;
};

struct J1939EcuStatus {
    ClaimState state = ClaimState::kIdle;
    uint8_t address = 0xFF;
    std::vector<J1939Message> received;
    std::vector<std::pair<J1939Message, bool>> sent;
};

class AdapterSim {
public:
    static constexpr int kAdapterNode = 0;  // bus node id of the adapter itself
    static constexpr int kInjectNode = -1;  // bus node id of frames put on the bus by InjectBusFrame

    explicit AdapterSim(AdapterSimOptions options = {});
    ~AdapterSim();  // stops
    AdapterSim(const AdapterSim&) = delete;
    AdapterSim& operator=(const AdapterSim&) = delete;

    // Starts listening and the simulator thread; false with a reason when the
    // address cannot be bound.
    bool Start(std::string* error = nullptr);
    // Closes every socket and joins the thread; safe to call more than once.
    void Stop();
    bool Running() const;

    // --- Identity and options ---
    const AdapterSimOptions& Options() const;
    // The identity the adapter sends: on the command channel, or (Bluetooth)
    // on a new connection.
    std::string IdentityText() const;
    static uint16_t DiscoveryPort(int family);
    // Lines describing what the adapter does. The sink is called with the
    // simulator lock held: it must not call back into the simulator.
    void SetLogSink(std::function<void(const std::string&)> sink);

    // --- Recording of everything the driver sent ---
    Bytes ReceivedBytes() const;
    std::vector<DriverMessage> Messages() const;
    size_t MessageCount() const;
    // The first message at index from or later that pred accepts; waits up to
    // timeoutMs for it. index (when not null) receives its position.
    std::optional<DriverMessage> WaitForMessage(const std::function<bool(const DriverMessage&)>& pred,
                                                int timeoutMs, size_t from = 0, size_t* index = nullptr) const;
    // The first adapter message of that exact content (header and data).
    std::optional<DriverMessage> WaitForExactMessage(const Bytes& message, int timeoutMs, size_t from = 0) const;
    // Whether the byte sequence occurs in the received bytes.
    bool WaitForBytes(const Bytes& sequence, int timeoutMs) const;

    // --- Connections ---
    bool Connected() const;
    size_t ConnectionCount() const;  // TCP connections accepted so far
    bool WaitForConnection(int timeoutMs, size_t count = 1) const;
    // Whether the driver has been identified (identify answered) on the current connection.
    bool WaitForIdentified(int timeoutMs) const;
    std::vector<ActiveConnection> ActiveConnections() const;
    bool WaitForActive(uint8_t connId, int timeoutMs) const;
    bool LinkOn() const;  // the last link switch the driver sent (on at start)

    // --- Scripting the adapter ---
    void SetCommandChannelAnswer(uint8_t command, CommandChannelAnswer answer);
    void SetConnectAnswer(uint8_t connId, ConnectAnswer answer);
    void ClearConnectAnswers();
    // Raw adapter commands beginning with prefix get reply (a type-20 message
    // with these data bytes), or no reply when reply is empty. The longest
    // matching prefix wins over the adapter's own replies.
    void SetCommandReply(const Bytes& prefix, const Bytes& reply);
    void ClearCommandReplies();
    // Hardware-status data (30 bytes) sent in place of the adapter's own.
    void SetHardwareStatus(const Bytes& data30);
    void ClearHardwareStatus();
    void SendHardwareStatusNow();
    void SendHeartbeatNow();
    // A transmit pause (pause true) or resume message for an adapter protocol.
    void SendPause(uint8_t adapterProtocol, bool pause);
    // Sends adapter messages to the driver in one packet (Bluetooth: back to
    // back on the stream).
    void SendMessages(const std::vector<Bytes>& messages);

    // --- The bus ---
    void SetBusBaud(int channel, uint32_t baud);
    int AddJ1939Ecu(const J1939EcuConfig& config);
    J1939EcuStatus J1939EcuState(int id) const;
    void J1939EcuSend(int id, const J1939Message& message);
    void J1939EcuSetResponse(int id, uint32_t pgn, const Bytes& data);
    void J1939EcuClaim(int id);
    bool WaitForJ1939Claimed(int id, int timeoutMs) const;
    // A station that sends long messages by BAM or RTS/CTS, with faults on
    // request (j1939_peer.h).
    int AddJ1939Peer(const J1939PeerConfig& config);
    void J1939PeerSend(int id, const J1939Message& message, const J1939PeerFaults& faults = {});
    J1939PeerStatus J1939PeerState(int id) const;
    int AddObdEcu(const ObdEcuConfig& config);
    void ObdEcuSetAnswer(int id, const Bytes& request, const ObdAnswer& answer);
    // From now on the ECU answers every request "response pending" count
    // times, intervalMs apart, before its answer.
    void ObdEcuSetPending(int id, int count, uint32_t intervalMs);
    std::vector<Bytes> ObdEcuRequests(int id) const;
    // OBD ECUs on the serial links (J1850, K-line); ids of their own.
    int AddSerialObdEcu(const SerialObdEcuConfig& config);
    void SerialObdEcuSetAnswers(int id, const Bytes& request, const std::vector<Bytes>& answers);
    // The next `refuse` initialisations of the ECU's link fail, and each is
    // answered delayMs after the adapter got it.
    void SerialObdEcuScriptInit(int id, int refuse, uint32_t delayMs);
    std::vector<Bytes> SerialObdEcuRequests(int id) const;
    int AddTraffic(const TrafficConfig& config);
    uint64_t TrafficSent(int id) const;
    // Frames of direct traffic dropped for a full output queue (outputQueueLimit).
    uint64_t DirectFramesDropped() const;
    void StopTraffic(int id);
    // Puts a frame on a channel's bus as an anonymous node.
    void InjectBusFrame(int channel, const CanFrame& frame);
    // Hands a frame of an anonymous node up to the driver at once, as
    // InjectBusFrame's frame is handed up but past the bus (no node sees it),
    // written to the socket on the calling thread after anything waiting.
    // Returns the steady_clock (CLOCK_MONOTONIC) time in nanoseconds taken
    // just before the write, for latency measurements in the same process;
    // 0 when no connection of the channel is active or the socket did not
    // take the whole packet at once (the rest then follows as usual).
    uint64_t WriteFrameNow(int channel, const CanFrame& frame);
    std::vector<BusRecord> BusLog(int channel) const;
    std::optional<BusRecord> WaitForBusFrame(int channel, const std::function<bool(const BusRecord&)>& pred,
                                             int timeoutMs, size_t from = 0) const;
    // Bus load of the last second in tenths of a percent: all traffic, and
    // the part the driver sent.
    uint32_t BusLoad(int channel, bool driverOnly = false) const;

    // --- Fault injection ---
    // Closes the driver's connection (reset: abortive close, the driver sees a reset).
    void DropConnection(bool reset = false);
    // Silent: nothing more is sent to the driver (answers, heartbeats, frames); input is still recorded.
    void SetSilent(bool silent);
    // Every packet to the driver leaves this much later.
    void SetOutputDelay(uint32_t delayMs);
    // The next `packets` packets to the driver (0: every packet) are cut at the
    // given byte offsets and the pieces sent gapMs apart.
    void SplitOutput(const std::vector<size_t>& offsets, uint32_t gapMs, size_t packets = 1);
    // Bytes written to the driver as they are (garbage, bad length fields);
    // not affected by silence or splitting.
    void SendRawBytes(const Bytes& bytes);
    // Refused connections are accepted and closed at once.
    void SetAcceptConnections(bool accept);

    // --- Bluetooth ---
    // What the adapter sends on the next connections.
    void SetBtIdentify(BtIdentify mode);
    void SetCondensed(bool condensed);
    // The adapter's slot table (adapter protocols in order of activation on
    // this connection) and routing dictionary (device IDs of the driver's
    // vehicle messages in order of first appearance).
    std::vector<uint8_t> BtSlotTable() const;
    std::vector<uint8_t> BtDictionary() const;
    // Messages sent condensed so far.
    size_t CondensedSent() const;
    // AA 55 markers the driver sent (each answered with AA 55).
    size_t MarkersReceived() const;
    bool WaitForMarkers(size_t count, int timeoutMs) const;
    // Stops reading the driver's bytes (its writes then block once the
    // socket buffers are full).
    void SetReadPaused(bool paused);
    // The next bytes the driver sends on this connection are a firmware
    // upload run by plan.
    void ExpectBtUpload(const BtUploadPlan& plan);
    BtUploadRecord BtUpload() const;
    bool WaitForBtUploadComplete(int timeoutMs) const;
    // Waits until the plan's holdBlock has come and its answer is held.
    bool WaitForBtUploadHeld(int timeoutMs) const;
    // Answers the held block (with 0) and lets the upload go on.
    void ReleaseBtUpload();

    // --- UDP announcements ---
    // Sends the family's announcement to host:port every intervalMs (0: once).
    bool StartAnnouncements(const std::string& host, uint16_t port, uint32_t intervalMs, std::string* error = nullptr);
    void StopAnnouncements();
    // The announcement datagram: fields separated by 0x01.
    Bytes AnnouncementDatagram() const;

    class Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace velko_sim
