// What the adapter does with the driver's input: the command channel, the
// connection messages, heartbeats and status, raw adapter commands.
#include <algorithm>
#include <cstdio>

#include "adapter_sim_impl.h"

namespace velko_sim {
namespace {

// Each byte is followed by a space, which the log texts rely on when they append "(reset)" or "on
// adapter protocol" directly. Beyond max bytes the text ends in "...".
std::string Hex(const Bytes& b, size_t max = 24) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < b.size() && i < max; ++i) {
        std::snprintf(buf, sizeof buf, "%02X ", b[i]);
        s += buf;
    }
    if (b.size() > max) s += "...";
    return s;
}

bool StartsWith(const Bytes& b, const Bytes& prefix) {
    // The size test must come first, since std::equal reads as many bytes of b as the prefix has.
    // An empty prefix matches everything.
    return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

const char* const kClassText[] = {"Pexaron2", "Kovara7", "FRD3"};
const char* const kVersionMarker[] = {"Pexaron2 v", "Kovara7  v", "FRD3     v"};

}  // namespace

std::string AdapterSim::Impl::Identity() const {
    if (!m_options.identity.empty()) return m_options.identity;
    // A family outside 1 to 3 falls back to 1, which keeps the index into kVersionMarker in range.
    const int f = m_options.family >= 1 && m_options.family <= 3 ? m_options.family : 1;
    (void)kClassText;
    return std::string("\x01") + "VehicleAdapter " + kVersionMarker[f - 1] + m_options.firmwareVersion + "\\" +
           m_options.serialNumber + " adapter-sim";
}

void AdapterSim::Impl::OnConnected() {
    // State of the previous connection must not leak into this one: buffered input is discarded,
    // no connection is active, and heartbeats and status wait for a new identify command.
    m_parser.Reset();
    m_identified = false;
    m_active.clear();
    m_linkOn = true;
    // CheckLiveness measures from here until input arrives; an old value could close the new
    // connection at once.
    m_lastInputMs = NowMs();
    if (m_options.bluetooth) BtOnConnected();
}

void AdapterSim::Impl::OnDriverEvent(const DriverEvent& e) {
    DriverMessage m;
    m.timeMs = NowMs();
    m.connection = m_connections;
    m.bytes = e.bytes;
    switch (e.kind) {
    case DriverEvent::Kind::kCommand:
        m.kind = DriverMessage::Kind::kCommand;
        break;
    case DriverEvent::Kind::kMessage:
        m.kind = DriverMessage::Kind::kMessage;
        break;
    case DriverEvent::Kind::kGarbage:
        m.kind = DriverMessage::Kind::kGarbage;
        break;
    case DriverEvent::Kind::kMalformed:
        m.kind = DriverMessage::Kind::kMalformed;
        break;
    }
    // The event is recorded before it is handled, so m_messages holds garbage and malformed
    // packets too, in order of arrival and tagged with the connection count.
    m_messages.push_back(m);
    switch (e.kind) {
    case DriverEvent::Kind::kCommand:
        OnCommand(e.bytes);
        break;
    case DriverEvent::Kind::kMessage:
        OnMessage(e.bytes);
        break;
    case DriverEvent::Kind::kGarbage:
        Log("adapter-sim: garbage from the driver: " + Hex(e.bytes));
        break;
    case DriverEvent::Kind::kMalformed:
        Log("adapter-sim: malformed packet from the driver: " + Hex(e.bytes));
        break;
    }
}

// ---------------------------------------------------------------------------
// Command channel

void AdapterSim::Impl::OnCommand(const Bytes& body) {
    // An empty body is handled as code 0.
    const uint8_t code = body.empty() ? 0 : body[0];
    auto it = m_commandAnswers.find(code);
    const CommandChannelAnswer answer = it == m_commandAnswers.end() ? CommandChannelAnswer{} : it->second;
    Log("adapter-sim: command channel " + Hex(body) +
        (code == wire::kCommandReset ? "(reset)" : code == wire::kCommandIdentify ? "(identify)" : ""));
    // A scripted answer comes before the built-in behaviour. With kNone, kRefuse or kCustom a
    // reset does not clear the active connections.
    switch (answer.mode) {
    case CommandChannelAnswer::Mode::kNone:
        return;
    case CommandChannelAnswer::Mode::kRefuse:
        Output(wire::CommandAnswer({wire::kRefusal}));
        return;
    case CommandChannelAnswer::Mode::kCustom:
        Output(answer.custom);
        // A custom answer to the identify command still counts as identification, so the periodic
        // messages start. A refusal or silence leaves them off.
        if (code == wire::kCommandIdentify) {
            m_identified = true;
            ArmSessionTimers();
        }
        return;
    case CommandChannelAnswer::Mode::kNormal:
        break;
    }
    if (code == wire::kCommandReset) {
        m_active.clear();
        Output(wire::CommandAnswer({0x00}));
        return;
    }
    if (code == wire::kCommandIdentify) {
        const std::string text = Identity();
        // Pieces of 64 bytes announce another; a text of a multiple of 64
        // bytes ends with an empty piece.
        size_t pos = 0;
        // A text of 100 bytes goes out as 64 and 36, one of 128 bytes as 64, 64 and 0. The loop
        // ends on the first piece shorter than 64.
        for (;;) {
            const size_t n = std::min(wire::kIdentityPiece, text.size() - pos);
            Output(wire::CommandAnswer(Bytes(text.begin() + static_cast<long>(pos),
                                             text.begin() + static_cast<long>(pos + n))));
            pos += n;
            if (n < wire::kIdentityPiece) break;
        }
        m_identified = true;
        ArmSessionTimers();
        return;
    }
    Output(wire::CommandAnswer({wire::kRefusal}));
}

// ---------------------------------------------------------------------------
// Heartbeats, status, liveness

void AdapterSim::Impl::ArmSessionTimers() {
    // An interval of 0 turns the timer off. The callbacks arm their own timers again, so this only
    // starts each cycle.
    if (m_options.heartbeatIntervalMs != 0)
        m_heartbeatTimer.Arm(m_options.heartbeatIntervalMs, [this] { SendHeartbeat(); });
    if (m_options.statusIntervalMs != 0) m_statusTimer.Arm(m_options.statusIntervalMs, [this] { SendStatus(); });
    if (m_options.driverTimeoutMs != 0) m_livenessTimer.Arm(100, [this] { CheckLiveness(); });
}

void AdapterSim::Impl::SendHeartbeat() {
    // Returning here without arming the timer ends the cycle; the next identify command starts it
    // again.
    if (m_clientFd < 0 || !m_identified) return;
    m_up.push_back(wire::Message(wire::kHeartbeat, 0, {}));
    if (m_options.heartbeatIntervalMs != 0)
        m_heartbeatTimer.Arm(m_options.heartbeatIntervalMs, [this] { SendHeartbeat(); });
}

void AdapterSim::Impl::SendStatus() {
    if (m_clientFd < 0 || !m_identified) return;
    m_up.push_back(wire::Message(wire::kHardwareStatus, 0, StatusData()));
    if (m_options.statusIntervalMs != 0) m_statusTimer.Arm(m_options.statusIntervalMs, [this] { SendStatus(); });
}

void AdapterSim::Impl::CheckLiveness() {
    if (m_clientFd < 0) return;
    // The check runs every 100 ms, so closing can come up to about that much late: with input last
    // seen at 0, checks at 100, 200 and 300 and a timeout of 250, the connection closes at 300.
    if (NowMs() - m_lastInputMs >= m_options.driverTimeoutMs) {
        Log("adapter-sim: nothing from the driver for " + std::to_string(m_options.driverTimeoutMs) +
            " ms, closing the connection");
        CloseClient(false);
        return;
    }
    m_livenessTimer.Arm(100, [this] { CheckLiveness(); });
}

bool AdapterSim::Impl::HasActive(uint8_t ap) const {
    for (const auto& a : m_active)
        if (a.second.adapterProtocol == ap) return true;
    return false;
}

// Passing true selects CAN protocols, false ISO 15765 ones; protocols of other links are never
// returned.
std::vector<uint8_t> AdapterSim::Impl::ActiveAdapterProtocols(int channel, bool can) const {
    std::vector<uint8_t> out;
    for (const auto& a : m_active) {
        const uint8_t ap = a.second.adapterProtocol;
        if (ChannelOfAdapterProtocol(ap) != channel) continue;
        if (can ? !IsCanAdapterProtocol(ap) : !IsIso15765AdapterProtocol(ap)) continue;
        // Several connections can share an adapter protocol. Listing it once keeps a frame from
        // being handed up once per connection.
        if (std::find(out.begin(), out.end(), ap) == out.end()) out.push_back(ap);
    }
    return out;
}

Bytes AdapterSim::Impl::StatusData() const {
    // A scripted status replaces the computed one completely, including the online byte and the
    // connection count.
    if (m_status) return *m_status;
    // Data offset d is message offset d + 4: status bytes 0 to 9 at data 8 to
    // 17, the K-line pair at 18, ALDL at 20, CCD at 22, OBDII at 24, ISO 15765 at 26.
    Bytes d(wire::kStatusLength, 0);
    auto any = [&](std::initializer_list<uint8_t> aps) {
        for (uint8_t ap : aps)
            if (HasActive(ap)) return true;
        return false;
    };
    // This one flag feeds both the J1939 and the CAN status byte, so the two are always reported
    // alike.
    const bool can = any({255, 245, 242, 208, 234, 236});
    d[8] = 0x01;  // online
    d[9] = static_cast<uint8_t>(m_active.size());
    d[10] = can ? 1 : 0;                      // J1939
    d[12] = any({254}) ? 1 : 0;               // J1708
    d[14] = can ? 1 : 0;                      // CAN
    d[16] = any({251, 252}) ? 1 : 0;          // J1850
    d[18] = any({247, 250}) ? 1 : 0;          // K-line
    d[20] = any({244, 248, 249, 211, 177}) ? 1 : 0;  // ALDL
    d[22] = any({253}) ? 1 : 0;               // CCD
    d[26] = any({241, 240, 239, 176, 235, 237}) ? 1 : 0;  // ISO 15765
    return d;
}

// ---------------------------------------------------------------------------
// Messages

void AdapterSim::Impl::OnMessage(const Bytes& message) {
    // The message must have its full 4-byte header, since the bytes are read without a length
    // test. Bytes 2 and 3 are not used here.
    const uint8_t type = message[0];
    const uint8_t ap = message[1];
    const Bytes data(message.begin() + 4, message.end());
    switch (type) {
    case wire::kConnection:
        OnConnectionMessage(data);
        break;
    // OnDriverEvent has already recorded the heartbeat, and it needs no answer.
    case wire::kHeartbeat:
        break;
    case wire::kVehicle:
        OnDriverVehicleMessage(ap, data);
        break;
    case wire::kRawCommand:
        OnRawCommand(ap, data);
        break;
    default:
        Log("adapter-sim: message of unknown type " + std::to_string(type) + " ignored");
        break;
    }
}

void AdapterSim::Impl::OnConnectionMessage(const Bytes& data) {
    if (data.size() < 3) {
        Log("adapter-sim: short connection message " + Hex(data));
        return;
    }
    // The meaning of byte 2 depends on byte 0: a connection ID for a connect, an on/off flag for
    // the link switch, an adapter protocol for a disconnect.
    switch (data[0]) {
    case wire::kConnect:
        AnswerConnect(data[2]);
        break;
    case wire::kLinkSwitch:
        m_linkOn = data[2] != 0;
        Log(std::string("adapter-sim: link ") + (m_linkOn ? "on" : "off"));
        break;
    case wire::kDisconnect:
        // A disconnect names the adapter protocol, so it removes every connection that uses it.
        // The iterator comes from erase after a removal and advances only otherwise. The driver
        // gets no response.
        for (auto it = m_active.begin(); it != m_active.end();) {
            if (it->second.adapterProtocol == data[2]) {
                Log("adapter-sim: disconnect of connection " + std::to_string(it->first));
                it = m_active.erase(it);
            } else {
                ++it;
            }
        }
        break;
    default:
        Log("adapter-sim: unknown connection message " + Hex(data));
        break;
    }
}

void AdapterSim::Impl::SendConnectResponse(uint8_t connId, uint8_t status, uint8_t ap) {
    m_up.push_back(wire::Message(wire::kConnection, 0, {wire::kConnect, ap, connId, status}));
}

// The cases are tested in order: a script that stays silent, a scripted status, an unknown
// connection, a fixed baud rate, and last the autobaud search.
void AdapterSim::Impl::AnswerConnect(uint8_t connId) {
    // The delayed answers below keep this pointer, so the row must still exist when their timers
    // fire.
    const ConnectionInfo* info = FindConnection(connId);
    auto scripted = m_connectAnswers.find(connId);
    const ConnectAnswer script = scripted == m_connectAnswers.end() ? ConnectAnswer{} : scripted->second;
    Log("adapter-sim: connect " + std::to_string(connId));
    if (!script.answer) return;
    // A negative scripted ID means the requested one. A different ID in a script with a status
    // makes the answer activate nothing.
    const uint8_t answerId = script.connId >= 0 ? static_cast<uint8_t>(script.connId) : connId;
    const uint8_t ap = info ? info->adapterProtocol : 0;

    auto activate = [this](const ConnectionInfo& row) {
        ActiveConnection a{row.connId, row.protocol, row.adapterProtocol, row.baud};
        // An autobaud row has no rate of its own, so it is listed with 0 until the search replaces
        // it with the resolved row.
        if (row.autobaud) a.baud = 0;
        m_active[row.connId] = a;
        BtActivated(row.adapterProtocol);
        const int ch = ChannelOfAdapterProtocol(row.adapterProtocol);
        Log("adapter-sim: connection " + std::to_string(row.connId) + " active (adapter protocol " +
            std::to_string(row.adapterProtocol) + (ch ? ", channel " + std::to_string(ch) : "") + ")");
        m_changed.notify_all();
    };
    if (script.status >= 0) {
        // Scripted status: accepted statuses activate the row as the driver would.
        const uint8_t status = static_cast<uint8_t>(script.status);
        AnswerAfter(script.delayMs, [this, info, answerId, status, ap, activate] {
            // Only statuses 0 to 5 and 254 activate anything. For an autobaud row, 1 to 5 activate
            // the row of the resolved rate, 254 activates the row itself, and 0 activates nothing.
            // A fixed row is activated by any of them.
            if (info && answerId == info->connId && (status <= 5 || status == 254)) {
                if (info->autobaud && status >= 1 && status <= 5) {
                    if (const ConnectionInfo* found = FindConnection(ResolvedConnection(info->connId, status)))
                        activate(*found);
                } else if (!info->autobaud || status == 254) {
                    activate(*info);
                }
            }
            SendConnectResponse(answerId, status, ap);
        });
        return;
    }
    if (info == nullptr) {
        // An unknown connection ID is answered with status 7 and adapter protocol 0, and nothing
        // becomes active.
        AnswerAfter(script.delayMs, [this, answerId] { SendConnectResponse(answerId, 7, 0); });
        return;
    }
    if (!info->autobaud) {
        AnswerAfter(script.delayMs, [this, info, answerId, activate] {
            // The row becomes active before its response is queued, so the connection already
            // counts when the driver learns of it.
            activate(*info);
            SendConnectResponse(answerId, 0, info->adapterProtocol);
        });
        return;
    }
    // Autobaud: the rate of the channel's bus decides.
    const int ch = ChannelOfAdapterProtocol(info->adapterProtocol);
    const uint8_t status = BaudStatus(Ch(ch).baud);
    const ConnectionInfo* found = FindConnection(ResolvedConnection(connId, status));
    auto final = [this, info, found, answerId, status, activate] {
        if (found) {
            // The autobaud row may be active from the search phase and must go before the resolved
            // row takes its place. When the search was skipped, the erase finds nothing.
            m_active.erase(info->connId);
            activate(*found);
            SendConnectResponse(answerId, status, info->adapterProtocol);
        } else {
            m_active.erase(info->connId);
            // When no row matches the bus rate, the search ends with status 0 and no active
            // connection.
            SendConnectResponse(answerId, 0, info->adapterProtocol);
        }
    };
    if (m_options.autobaudSearchMs == 0) {
        AnswerAfter(script.delayMs, final);
        return;
    }
    // The driver gets two responses: 254 while the search runs, then the result. With a delay of
    // 50 ms and a search of 200 ms they come at 50 and 250 ms.
    AnswerAfter(script.delayMs, [this, info, answerId, activate, final] {
        activate(*info);
        SendConnectResponse(answerId, 254, info->adapterProtocol);
        AnswerAfter(m_options.autobaudSearchMs, final);
    });
}

// ---------------------------------------------------------------------------
// Raw adapter commands

void AdapterSim::Impl::Reply(uint8_t ap, const Bytes& reply) {
    m_up.push_back(wire::Message(wire::kRawCommand, ap, reply));
}

void AdapterSim::Impl::AnswerAfter(uint32_t delayMs, std::function<void()> answer) {
    // Without a delay the answer runs before this function returns, so its messages are queued
    // ahead of anything the caller does next.
    if (delayMs == 0) {
        answer();
        return;
    }
    // Each delayed answer has a timer of its own, so several can be pending together. The answer
    // must own what it uses, because the caller has returned by then.
    m_answerTimers.push_back(std::make_unique<TimerSlot>(*this));
    m_answerTimers.back()->Arm(delayMs, std::move(answer));
}

bool AdapterSim::Impl::ScriptedReply(uint8_t ap, const Bytes& command) {
    const Bytes* best = nullptr;
    size_t bestLength = 0;
    bool found = false;
    for (const auto& r : m_commandReplies) {
        // The longest matching prefix wins, and among equal lengths the later entry. With entries
        // for 04 and 04 01, the command 04 01 00 gets the second reply.
        if (StartsWith(command, r.first) && (!found || r.first.size() >= bestLength)) {
            best = &r.second;
            bestLength = r.first.size();
            found = true;
        }
    }
    if (!found) return false;
    // An empty scripted reply swallows the command: nothing is sent, yet the caller sees it as
    // handled.
    if (!best->empty()) Reply(ap, *best);
    return true;
}

void AdapterSim::Impl::OnRawCommand(uint8_t ap, const Bytes& cmd) {
    Log("adapter-sim: raw command " + Hex(cmd) + "on adapter protocol " + std::to_string(ap));
    // A scripted command stops here, so it changes no filters, flows or configuration.
    if (cmd.empty() || ScriptedReply(ap, cmd)) return;
    const bool confirms = m_firmware > 0.012137;
    int ch = ChannelOfAdapterProtocol(ap);
    // A protocol without a channel takes it from the second command byte when that is 1 to 4, and
    // otherwise channel 1 is used.
    if (ch == 0 && cmd.size() > 1 && cmd[1] >= 1 && cmd[1] <= 4) ch = cmd[1];
    if (ch == 0) ch = 1;
    Channel& c = Ch(ch);
    switch (cmd[0]) {
    case 0x09:  // ISO 15765 filters: 11-byte records
        // Records follow two leading bytes, and an incomplete one at the end is ignored: 24 bytes
        // hold two records. New filters are added to the existing ones.
        for (size_t p = 2; p + 11 <= cmd.size(); p += 11) {
            Channel::Filter f;
            f.extended = (cmd[p] & 1) != 0;
            f.mask = wire::Be32(&cmd[p + 1]);
            // The accept hook compares masked IDs with this value, so pattern bits outside the
            // mask must go. Pattern 0x7E8 under mask 0x7F0 becomes 0x7E0; unmasked, it could never
            // match.
            f.pattern = wire::Be32(&cmd[p + 6]) & f.mask;
            c.filters.push_back(f);
        }
        if (confirms) Reply(ap, {0x09, 0x00});
        break;
    case 0x11:
        // An empty list lets every ID pass again, not none. Unlike adding filters, clearing is
        // never confirmed.
        c.filters.clear();
        break;
    case 0x22:  // ISO 15765 flow control: 15-byte records
        // Rows are appended without looking for the same receive ID, and the accept hook takes the
        // first match. To change a flow, the driver has to clear the list with 0x23 first.
        for (size_t p = 2; p + 15 <= cmd.size(); p += 15) {
            Channel::Flow f;
            const bool ext = (cmd[p] & 1) != 0;
            f.rxId = CanFrame::Make(wire::Be32(&cmd[p + 1]), ext, {});
            f.fcId = CanFrame::Make(wire::Be32(&cmd[p + 6]), ext, {});
            f.flow.blockSize = cmd[p + 11];
            f.flow.stMin = cmd[p + 12];
            c.flows.push_back(f);
        }
        if (confirms) Reply(ap, {0x22, 0x00});
        break;
    case 0x23:
        c.flows.clear();
        break;
    case 'P':
        Reply(ap, {'P', m_nextFilterHandle++});
        // After 254 has been handed out the counter returns to 1.
        if (m_nextFilterHandle == 255) m_nextFilterHandle = 1;
        break;
    case 'Q':
        Reply(ap, {'Q', 0x00});
        break;
    case 0x04: {  // configuration
        if (cmd.size() < 2) break;
        if (cmd[1] == 0x01 && cmd.size() >= 6) {
            const uint32_t count = wire::Be32(&cmd[2]);
            Bytes r{0x04, 0x01};
            // The pairs are collected separately because their count goes in front of them and is
            // known only after the loop.
            Bytes pairs;
            uint32_t n = 0;
            // The loop stops at the requested count or the end of the command, whichever is first.
            // A count of 3 in a 14-byte command yields two IDs, and the reply says 2.
            for (uint32_t i = 0; i < count && 6 + 4 * i + 4 <= cmd.size(); ++i, ++n) {
                const uint32_t id = wire::Be32(&cmd[6 + 4 * i]);
                wire::AppendBe32(pairs, id);
                // The lookup with count keeps a read of an unknown ID from creating an entry; such
                // an ID reads as 0.
                wire::AppendBe32(pairs, m_config.count(id) ? m_config[id] : 0);
            }
            wire::AppendBe32(r, n);
            r.insert(r.end(), pairs.begin(), pairs.end());
            Reply(ap, r);
        } else if (cmd[1] == 0x02 && cmd.size() >= 14) {
            // One value is stored per command; the four bytes before the ID are not read.
            m_config[wire::Be32(&cmd[6])] = wire::Be32(&cmd[10]);
            Reply(ap, {0x04, 0x02, 0x01});
        } else if (cmd[1] == 0x04 || cmd[1] == 0x05) {
            AnswerKLineInit(ap, cmd);  // five-baud (key bytes) or fast initialisation
        }
        break;
    }
    case 0x06: {  // statistics and identification
        if (cmd.size() < 5) break;
        const uint32_t request = wire::Be32(&cmd[1]);
        if (request == 0x00010000 && cmd.size() >= 9) {
            const uint32_t count = wire::Be32(&cmd[5]);
            Bytes r{0x06};
            wire::AppendBe32(r, request);
            Bytes pairs;
            uint32_t n = 0;
            for (uint32_t i = 0; i < count && 9 + 4 * i + 4 <= cmd.size(); ++i, ++n) {
                const uint32_t id = wire::Be32(&cmd[9 + 4 * i]);
                // Bits 8 to 11 of the ID select the channel and the low byte the value: 0x0250
                // asks for the total load of channel 2, since 0x50 is 80. Code 81 is the share of
                // the other nodes, 82 that of the adapter.
                const int idCh = static_cast<int>((id >> 8) & 0xF);
                uint32_t value = 0;
                if (idCh >= 1 && idCh <= 4) {
                    switch (id & 0xFF) {
                    case 80: value = Load(idCh, false); break;
                    case 81: value = Load(idCh, false) - Load(idCh, true); break;
                    case 82: value = Load(idCh, true); break;
                    default: break;
                    }
                }
                // An ID that is not known is still answered, with the value 0, so the reply lines
                // up with the request.
                wire::AppendBe32(pairs, id);
                wire::AppendBe32(pairs, value);
            }
            wire::AppendBe32(r, n);
            r.insert(r.end(), pairs.begin(), pairs.end());
            Reply(ap, r);
        } else if (request == 0x00010002 && cmd.size() >= 6) {
            static const Bytes kIdentification{0x04, 'S', 'I', 'M', '1'};
            Bytes r;
            r.reserve(16);
            // The request word and the selector byte are repeated in front of the answer. A
            // selector other than 1 or 3 gets a single zero byte.
            r.assign({0x06, 0x00, 0x01, 0x00, 0x02, cmd[5]});
            if (cmd[5] == 1) r.push_back(0x04);
            else if (cmd[5] == 3) r.insert(r.end(), kIdentification.begin(), kIdentification.end());
            else r.push_back(0x00);
            Reply(ap, r);
        }
        break;
    }
    case 0xE1:  // production test
        if (cmd.size() >= 2) Reply(ap, {0xE1, cmd[1], 0x00});
        break;
    default:
        // 'R', 'S', 'T', 'U', 0x15, 0x99 and others: taken without a reply.
        break;
    }
}

}  // namespace velko_sim
