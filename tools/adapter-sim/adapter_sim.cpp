// The public calls of AdapterSim: each takes the simulator lock.
#include "adapter_sim.h"

#include <algorithm>
#include <chrono>

#include "adapter_sim_impl.h"

namespace velko_sim {
namespace {

using Lock = std::unique_lock<std::mutex>;

// The result is a fixed point in time, so a wait that wakes several times still ends after one
// timeout in total. A negative timeout counts as 0: the condition is looked at and the wait ends
// at once. The steady clock keeps changes of the system time out of it.
std::chrono::steady_clock::time_point Deadline(int timeoutMs) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
}

}  // namespace

AdapterSim::AdapterSim(AdapterSimOptions options) : m_impl(std::make_unique<Impl>(std::move(options))) {}

// Stop runs while Impl still exists; m_impl is destroyed after this body, by which time the
// simulator thread has been joined.
AdapterSim::~AdapterSim() { Stop(); }

bool AdapterSim::Start(std::string* error) { return m_impl->Start(error); }

// No lock is taken here. The simulator thread needs the lock to handle its events, so joining it
// with the lock held could wait forever.
void AdapterSim::Stop() { m_impl->Stop(); }

bool AdapterSim::Running() const {
    Lock lock(m_impl->m_mutex);
    return m_impl->m_running;
}

const AdapterSimOptions& AdapterSim::Options() const { return m_impl->m_options; }

std::string AdapterSim::IdentityText() const {
    Lock lock(m_impl->m_mutex);
    return m_impl->m_options.bluetooth ? m_impl->BtIdentityText() : m_impl->Identity();
}

// The ports do not rise with the family: 2 gives 9297 and 3 gives 9296. Any other value, 1
// included, gives 9295.
uint16_t AdapterSim::DiscoveryPort(int family) {
    switch (family) {
    case 2: return 9297;
    case 3: return 9296;
    default: return 9295;
    }
}

void AdapterSim::SetLogSink(std::function<void(const std::string&)> sink) {
    Lock lock(m_impl->m_mutex);
    m_impl->m_logSink = std::move(sink);
}

// --- Recording ---

Bytes AdapterSim::ReceivedBytes() const {
    // The copy is made under the lock, so the caller gets a snapshot that later input does not
    // change.
    Lock lock(m_impl->m_mutex);
    return m_impl->m_received;
}

std::vector<DriverMessage> AdapterSim::Messages() const {
    Lock lock(m_impl->m_mutex);
    return m_impl->m_messages;
}

size_t AdapterSim::MessageCount() const {
    Lock lock(m_impl->m_mutex);
    return m_impl->m_messages.size();
}

// pred runs with the lock held and the mutex is not recursive, so it must not call back into the
// simulator. index is written only on a match; passing its value plus 1 as the next from continues
// behind that message.
std::optional<DriverMessage> AdapterSim::WaitForMessage(const std::function<bool(const DriverMessage&)>& pred,
                                                        int timeoutMs, size_t from, size_t* index) const {
    Lock lock(m_impl->m_mutex);
    const auto deadline = Deadline(timeoutMs);
    // next survives the waits, so no message is tested twice: with from 3 and five messages
    // recorded, 3 and 4 are tested now and the scan after the next wake-up begins at 5.
    size_t next = from;
    for (;;) {
        for (; next < m_impl->m_messages.size(); ++next) {
            if (pred(m_impl->m_messages[next])) {
                if (index) *index = next;
                return m_impl->m_messages[next];
            }
        }
        // The wait gives up the lock, so a message can be recorded just as the time runs out. next
        // is then below the size and the loop scans once more before giving up.
        if (m_impl->m_changed.wait_until(lock, deadline) == std::cv_status::timeout &&
            next == m_impl->m_messages.size())
            return std::nullopt;
    }
}

std::optional<DriverMessage> AdapterSim::WaitForExactMessage(const Bytes& message, int timeoutMs, size_t from) const {
    // The kind is compared too, because a command or garbage may consist of the same bytes as the
    // message looked for.
    return WaitForMessage(
        [&](const DriverMessage& m) { return m.kind == DriverMessage::Kind::kMessage && m.bytes == message; },
        timeoutMs, from);
}

// Each wake-up searches the whole recording from its start, so bytes that came before the call
// count as well. An empty sequence is found as soon as anything has been received.
bool AdapterSim::WaitForBytes(const Bytes& sequence, int timeoutMs) const {
    Lock lock(m_impl->m_mutex);
    return m_impl->m_changed.wait_until(lock, Deadline(timeoutMs), [&] {
        const Bytes& r = m_impl->m_received;
        return std::search(r.begin(), r.end(), sequence.begin(), sequence.end()) != r.end();
    });
}

// --- Connections ---

bool AdapterSim::Connected() const {
    Lock lock(m_impl->m_mutex);
    return m_impl->m_clientFd >= 0;
}

size_t AdapterSim::ConnectionCount() const {
    Lock lock(m_impl->m_mutex);
    return m_impl->m_connections;
}

// Both conditions must hold at the same moment: enough connections accepted and one open now. With
// count 2, a first connection that was dropped is not enough; the wait lasts until the second is
// accepted, and if that one has closed again, until a later one is open.
bool AdapterSim::WaitForConnection(int timeoutMs, size_t count) const {
    Lock lock(m_impl->m_mutex);
    return m_impl->m_changed.wait_until(lock, Deadline(timeoutMs), [&] {
        return m_impl->m_connections >= count && m_impl->m_clientFd >= 0;
    });
}

bool AdapterSim::WaitForIdentified(int timeoutMs) const {
    Lock lock(m_impl->m_mutex);
    return m_impl->m_changed.wait_until(lock, Deadline(timeoutMs), [&] { return m_impl->m_identified; });
}

std::vector<ActiveConnection> AdapterSim::ActiveConnections() const {
    Lock lock(m_impl->m_mutex);
    std::vector<ActiveConnection> out;
    for (const auto& a : m_impl->m_active) out.push_back(a.second);
    return out;
}

bool AdapterSim::WaitForActive(uint8_t connId, int timeoutMs) const {
    Lock lock(m_impl->m_mutex);
    return m_impl->m_changed.wait_until(lock, Deadline(timeoutMs),
                                        [&] { return m_impl->m_active.count(connId) != 0; });
}

bool AdapterSim::LinkOn() const {
    Lock lock(m_impl->m_mutex);
    return m_impl->m_linkOn;
}

// --- Scripting ---

void AdapterSim::SetCommandChannelAnswer(uint8_t command, CommandChannelAnswer answer) {
    Lock lock(m_impl->m_mutex);
    m_impl->m_commandAnswers[command] = std::move(answer);
}

void AdapterSim::SetConnectAnswer(uint8_t connId, ConnectAnswer answer) {
    Lock lock(m_impl->m_mutex);
    m_impl->m_connectAnswers[connId] = answer;
}

void AdapterSim::ClearConnectAnswers() {
    Lock lock(m_impl->m_mutex);
    m_impl->m_connectAnswers.clear();
}

// An empty reply is stored like any other, since it stands for "no reply"; it does not remove the
// entry. A second call with the same prefix replaces the first.
void AdapterSim::SetCommandReply(const Bytes& prefix, const Bytes& reply) {
    Lock lock(m_impl->m_mutex);
    m_impl->m_commandReplies[prefix] = reply;
}

void AdapterSim::ClearCommandReplies() {
    Lock lock(m_impl->m_mutex);
    m_impl->m_commandReplies.clear();
}

void AdapterSim::SetHardwareStatus(const Bytes& data30) {
    Lock lock(m_impl->m_mutex);
    Bytes d = data30;
    // Shorter data is filled up with zeros and longer data cut, so the stored status has the
    // length of the wire format whatever the caller passes.
    d.resize(wire::kStatusLength, 0);
    m_impl->m_status = d;
}

void AdapterSim::ClearHardwareStatus() {
    Lock lock(m_impl->m_mutex);
    m_impl->m_status.reset();
}

void AdapterSim::SendHardwareStatusNow() {
    Lock lock(m_impl->m_mutex);
    // The message joins m_up, the queue that WriteFrameNow flushes ahead of its own frame, and so
    // keeps its place behind messages already waiting.
    m_impl->m_up.push_back(wire::Message(wire::kHardwareStatus, 0, m_impl->StatusData()));
    m_impl->Wake();
}

void AdapterSim::SendHeartbeatNow() {
    Lock lock(m_impl->m_mutex);
    m_impl->m_up.push_back(wire::Message(wire::kHeartbeat, 0, {}));
    m_impl->Wake();
}

void AdapterSim::SendPause(uint8_t adapterProtocol, bool pause) {
    Lock lock(m_impl->m_mutex);
    // The last of the four data bytes carries the state: FF FF FF FF pauses, FF FF FF 00 resumes.
    const uint8_t b = pause ? 0xFF : 0x00;
    m_impl->m_up.push_back(wire::Message(wire::kPause, adapterProtocol, {0xFF, 0xFF, 0xFF, b}));
    m_impl->Wake();
}

void AdapterSim::SendMessages(const std::vector<Bytes>& messages) {
    Lock lock(m_impl->m_mutex);
    if (m_impl->m_options.bluetooth) {
        // Back to back on the stream, each as it is.
        for (const Bytes& m : messages) m_impl->Output(m);
    } else {
        // All messages go into one packet built here, past m_up, so nothing waiting in that queue
        // gets into it.
        m_impl->Output(wire::AdapterPacket(messages));
    }
    m_impl->Wake();
}

// --- The bus ---

void AdapterSim::SetBusBaud(int channel, uint32_t baud) {
    // Channels count from 1 to 4. Any other number is turned away before Ch is asked for it.
    if (channel < 1 || channel > 4) return;
    Lock lock(m_impl->m_mutex);
    m_impl->Ch(channel).baud = baud;
}

int AdapterSim::AddJ1939Ecu(const J1939EcuConfig& config) {
    Lock lock(m_impl->m_mutex);
    // J1939 ECUs, OBD ECUs and traffic generators number themselves from the same node list: one
    // of each, added in that order, get 1, 2 and 3. Starting at 1 keeps them clear of kAdapterNode
    // (0) and kInjectNode (-1). The scheme relies on nodes never being removed, or an id would be
    // given twice.
    const int id = static_cast<int>(m_impl->m_nodes.size()) + 1;
    auto ecu = std::make_unique<J1939Ecu>(*m_impl, id, config);
    // The map keeps a plain pointer for lookups by id, while ownership goes to AddNode. It has to
    // be taken before the move, which leaves ecu empty.
    m_impl->m_j1939Ecus[id] = ecu.get();
    m_impl->AddNode(std::move(ecu));
    m_impl->Wake();
    return id;
}

J1939EcuStatus AdapterSim::J1939EcuState(int id) const {
    Lock lock(m_impl->m_mutex);
    J1939EcuStatus s;
    auto it = m_impl->m_j1939Ecus.find(id);
    // An unknown id yields the default status (idle, address 0xFF, empty lists), which looks the
    // same as an ECU that has done nothing yet.
    if (it == m_impl->m_j1939Ecus.end()) return s;
    s.state = it->second->State();
    s.address = it->second->Address();
    s.received = it->second->Received();
    s.sent = it->second->Sent();
    return s;
}

void AdapterSim::J1939EcuSend(int id, const J1939Message& message) {
    Lock lock(m_impl->m_mutex);
    auto it = m_impl->m_j1939Ecus.find(id);
    if (it != m_impl->m_j1939Ecus.end()) it->second->Send(message);
    m_impl->Wake();
}

void AdapterSim::J1939EcuSetResponse(int id, uint32_t pgn, const Bytes& data) {
    Lock lock(m_impl->m_mutex);
    auto it = m_impl->m_j1939Ecus.find(id);
    if (it != m_impl->m_j1939Ecus.end()) it->second->SetResponse(pgn, data);
}

void AdapterSim::J1939EcuClaim(int id) {
    Lock lock(m_impl->m_mutex);
    auto it = m_impl->m_j1939Ecus.find(id);
    if (it != m_impl->m_j1939Ecus.end()) it->second->Claim();
    m_impl->Wake();
}

bool AdapterSim::WaitForJ1939Claimed(int id, int timeoutMs) const {
    Lock lock(m_impl->m_mutex);
    auto it = m_impl->m_j1939Ecus.find(id);
    // An unknown id fails at once instead of using up the timeout.
    if (it == m_impl->m_j1939Ecus.end()) return false;
    // The pointer is used across waits that release the lock, so the ECU must stay in place until
    // the wait ends.
    J1939Ecu* ecu = it->second;
    return m_impl->m_changed.wait_until(lock, Deadline(timeoutMs),
                                        [&] { return ecu->State() == ClaimState::kClaimed; });
}

int AdapterSim::AddObdEcu(const ObdEcuConfig& config) {
    Lock lock(m_impl->m_mutex);
    const int id = static_cast<int>(m_impl->m_nodes.size()) + 1;
    auto ecu = std::make_unique<ObdEcu>(*m_impl, id, config);
    m_impl->m_obdEcus[id] = ecu.get();
    m_impl->AddNode(std::move(ecu));
    return id;
}

void AdapterSim::ObdEcuSetAnswer(int id, const Bytes& request, const ObdAnswer& answer) {
    Lock lock(m_impl->m_mutex);
    auto it = m_impl->m_obdEcus.find(id);
    if (it != m_impl->m_obdEcus.end()) it->second->SetAnswer(request, answer);
}

void AdapterSim::ObdEcuSetPending(int id, int count, uint32_t intervalMs) {
    Lock lock(m_impl->m_mutex);
    auto it = m_impl->m_obdEcus.find(id);
    if (it != m_impl->m_obdEcus.end()) it->second->SetPending(count, intervalMs);
}

std::vector<Bytes> AdapterSim::ObdEcuRequests(int id) const {
    Lock lock(m_impl->m_mutex);
    auto it = m_impl->m_obdEcus.find(id);
    return it == m_impl->m_obdEcus.end() ? std::vector<Bytes>{} : it->second->Requests();
}

int AdapterSim::AddSerialObdEcu(const SerialObdEcuConfig& config) {
    Lock lock(m_impl->m_mutex);
    Impl* impl = m_impl.get();
    // The callback appends to m_up without locking: whoever runs the ECU must already hold the
    // lock, and taking it again would block. The plain Impl pointer is good for as long as the
    // ECU, which Impl itself owns.
    m_impl->m_serialEcus.push_back(
        std::make_unique<SerialObdEcu>(*m_impl, config, [impl](const Bytes& message) { impl->m_up.push_back(message); }));
    // Serial ids are positions in their own list, counted from 1, so serial ECU 1 and bus node 1
    // can exist side by side.
    return static_cast<int>(m_impl->m_serialEcus.size());
}

void AdapterSim::SerialObdEcuSetAnswers(int id, const Bytes& request, const std::vector<Bytes>& answers) {
    Lock lock(m_impl->m_mutex);
    // The test for id >= 1 comes first, so a negative id never reaches the cast to an unsigned
    // type. Id 1 is element 0.
    if (id >= 1 && static_cast<size_t>(id) <= m_impl->m_serialEcus.size())
        m_impl->m_serialEcus[static_cast<size_t>(id) - 1]->SetAnswers(request, answers);
}

void AdapterSim::SerialObdEcuScriptInit(int id, int refuse, uint32_t delayMs) {
    Lock lock(m_impl->m_mutex);
    if (id >= 1 && static_cast<size_t>(id) <= m_impl->m_serialEcus.size())
        m_impl->m_serialEcus[static_cast<size_t>(id) - 1]->ScriptInit(refuse, delayMs);
}

std::vector<Bytes> AdapterSim::SerialObdEcuRequests(int id) const {
    Lock lock(m_impl->m_mutex);
    if (id < 1 || static_cast<size_t>(id) > m_impl->m_serialEcus.size()) return {};
    return m_impl->m_serialEcus[static_cast<size_t>(id) - 1]->Requests();
}

int AdapterSim::AddTraffic(const TrafficConfig& config) {
    Lock lock(m_impl->m_mutex);
    const int id = static_cast<int>(m_impl->m_nodes.size()) + 1;
    auto gen = std::make_unique<TrafficGenerator>(*m_impl, id, config);
    m_impl->m_traffic[id] = gen.get();
    m_impl->AddNode(std::move(gen));
    m_impl->Wake();
    return id;
}

uint64_t AdapterSim::TrafficSent(int id) const {
    Lock lock(m_impl->m_mutex);
    auto it = m_impl->m_traffic.find(id);
    return it == m_impl->m_traffic.end() ? 0 : it->second->Sent();
}

uint64_t AdapterSim::DirectFramesDropped() const {
    Lock lock(m_impl->m_mutex);
    return m_impl->m_directDropped;
}

// The generator is stopped but stays in the map, so TrafficSent still gives its count afterwards.
void AdapterSim::StopTraffic(int id) {
    Lock lock(m_impl->m_mutex);
    auto it = m_impl->m_traffic.find(id);
    if (it != m_impl->m_traffic.end()) it->second->Stop();
}

void AdapterSim::InjectBusFrame(int channel, const CanFrame& frame) {
    Lock lock(m_impl->m_mutex);
    m_impl->PutOnBus(channel, frame, kInjectNode);
    m_impl->Wake();
}

// The lock is held from the first flush to the last write, so no other call can slip output in
// between. The result is the time of the write, or 0 when that time would not be that of the whole
// packet.
uint64_t AdapterSim::WriteFrameNow(int channel, const CanFrame& frame) {
    if (channel < 1 || channel > 4) return 0;
    Lock lock(m_impl->m_mutex);
    Impl& s = *m_impl;
    const std::vector<uint8_t> protocols = s.ActiveAdapterProtocols(channel, true);
    if (s.m_clientFd < 0 || protocols.empty()) return 0;
    // What was waiting goes first, in a packet of its own.
    s.FlushUp();
    s.WriteOut();
    // The frame goes up once for each active adapter protocol of the channel: with two of them,
    // the driver gets two messages.
    for (uint8_t ap : protocols) s.m_up.push_back(wire::CanFrameMessage(ap, 0xFF, 0xFF, 0xFF, s.Timestamp(), frame));
    s.FlushUp();
    // Exactly one entry means that the earlier output is gone and this packet is next. If the
    // socket had left something of it, the write below would begin with those older bytes and the
    // time would not belong to this frame.
    const bool first = s.m_out.size() == 1;
    // Taken after the packet is built, so packing does not count towards a measured latency.
    const uint64_t ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  std::chrono::steady_clock::now().time_since_epoch())
                                                  .count());
    s.WriteOut();
    // A packet taken only in part stays in m_out; the call then returns 0, and Wake lets the
    // simulator go on with the rest.
    const bool written = first && s.m_out.empty();
    s.m_changed.notify_all();
    s.Wake();
    return written ? ns : 0;
}

std::vector<BusRecord> AdapterSim::BusLog(int channel) const {
    if (channel < 1 || channel > 4) return {};
    Lock lock(m_impl->m_mutex);
    const auto& log = m_impl->Ch(channel).log;
    return std::vector<BusRecord>(log.begin(), log.end());
}

// from counts frames since the log began, not positions in what is still kept; logBase is the
// number of the oldest entry kept. pred runs under the lock and must not call the simulator.
std::optional<BusRecord> AdapterSim::WaitForBusFrame(int channel, const std::function<bool(const BusRecord&)>& pred,
                                                     int timeoutMs, size_t from) const {
    if (channel < 1 || channel > 4) return std::nullopt;
    Lock lock(m_impl->m_mutex);
    const auto deadline = Deadline(timeoutMs);
    for (;;) {
        const Impl::Channel& c = m_impl->Ch(channel);
        // With logBase 100, from 120 starts at entry 20, while from 80 names a frame no longer
        // kept and starts at entry 0.
        const size_t start = from > c.logBase ? from - c.logBase : 0;
        for (size_t i = start; i < c.log.size(); ++i)
            if (pred(c.log[i])) return c.log[i];
        // Keeping the absolute number makes the scan resume correctly if old entries go during the
        // wait. Say it is 150 and ten frames are added while ten old ones go: logBase becomes 110
        // and the scan resumes at entry 40, the first new one.
        from = c.logBase + c.log.size();
        if (m_impl->m_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            const Impl::Channel& c2 = m_impl->Ch(channel);
            // A frame may have been logged between the timeout and getting the lock back, so the
            // new entries are looked at one last time.
            for (size_t i = from > c2.logBase ? from - c2.logBase : 0; i < c2.log.size(); ++i)
                if (pred(c2.log[i])) return c2.log[i];
            return std::nullopt;
        }
    }
}

uint32_t AdapterSim::BusLoad(int channel, bool driverOnly) const {
    if (channel < 1 || channel > 4) return 0;
    Lock lock(m_impl->m_mutex);
    return m_impl->Load(channel, driverOnly);
}

// --- Faults ---

void AdapterSim::DropConnection(bool reset) {
    Lock lock(m_impl->m_mutex);
    m_impl->Log(std::string("adapter-sim: drops the connection") + (reset ? " (reset)" : ""));
    m_impl->CloseClient(reset);
}

void AdapterSim::SetSilent(bool silent) {
    Lock lock(m_impl->m_mutex);
    m_impl->m_silent = silent;
    if (silent) {
        m_impl->m_out.clear();
        // The offset belongs to the output just discarded; left as it was, it would be applied to
        // the next packet sent after the silence.
        m_impl->m_outOffset = 0;
    }
}

void AdapterSim::SetOutputDelay(uint32_t delayMs) {
    Lock lock(m_impl->m_mutex);
    m_impl->m_outputDelay = delayMs;
}

void AdapterSim::SplitOutput(const std::vector<size_t>& offsets, uint32_t gapMs, size_t packets) {
    Lock lock(m_impl->m_mutex);
    m_impl->m_splitOffsets = offsets;
    // The caller may give the offsets in any order. {10, 3} becomes {3, 10}, which cuts a packet
    // of 20 bytes into pieces of 3, 7 and 10.
    std::sort(m_impl->m_splitOffsets.begin(), m_impl->m_splitOffsets.end());
    m_impl->m_splitGap = gapMs;
    // 0 stands for every packet and is stored as a count too large to run out in practice.
    m_impl->m_splitPackets = packets == 0 ? SIZE_MAX : packets;
}

void AdapterSim::SendRawBytes(const Bytes& bytes) {
    Lock lock(m_impl->m_mutex);
    // The bytes get a due time of now plus the output delay, so SetOutputDelay holds for raw bytes
    // too.
    m_impl->OutputRaw(bytes, m_impl->NowMs() + m_impl->m_outputDelay);
    m_impl->Wake();
}

void AdapterSim::SetAcceptConnections(bool accept) {
    Lock lock(m_impl->m_mutex);
    // Only the flag changes here; a connection that is already open is not closed.
    m_impl->m_accept = accept;
}

// --- Announcements ---

bool AdapterSim::StartAnnouncements(const std::string& host, uint16_t port, uint32_t intervalMs, std::string* error) {
    Lock lock(m_impl->m_mutex);
    const bool ok = m_impl->OpenAnnouncements(host, port, intervalMs, error);
    m_impl->Wake();
    return ok;
}

void AdapterSim::StopAnnouncements() {
    Lock lock(m_impl->m_mutex);
    m_impl->m_announceTimer.Stop();
    m_impl->m_announceInterval = 0;
}

Bytes AdapterSim::AnnouncementDatagram() const {
    Lock lock(m_impl->m_mutex);
    return m_impl->Datagram();
}

}  // namespace velko_sim
