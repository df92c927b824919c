/*
 * Plays one J1939 node whose behaviour hangs on its claim state: Start claims the address, a timer
 * turns kClaiming into kClaimed, and a lost contest leads to a new address or to kLost. Bus frames
 * go to the transport first, then to claim or request handling, and what remains is recorded if it
 * concerns this node. Requests are answered from the response table; table answers and periodic
 * messages leave through Send, which hands data over 8 bytes to the transport. The transport calls
 * back through hooks that read the current address and claim state.
 */
#include "j1939_ecu.h"

namespace velko_sim {
namespace {

// Record drops messages beyond this count, so a long run keeps its first 20000 and the list stops
// growing.
constexpr size_t kMaxRecorded = 20000;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

const char* ClaimStateName(ClaimState state) {
    switch (state) {
    case ClaimState::kIdle: return "idle";
    case ClaimState::kClaiming: return "claiming";
    case ClaimState::kClaimed: return "claimed";
    case ClaimState::kLost: return "lost";
    }
    return "?";
}

J1939EcuConfig J1939ObdEcuConfig(int channel, uint8_t address) {
    J1939EcuConfig c;
    c.name = "j1939-engine";
    c.channel = channel;
    c.address = address;
    // The address in the low bits gives presets at different addresses different NAMEs, and the
    // lower one wins a contest.
    c.j1939Name = 0x0000A00000000000ull | address;
    c.responses[0xFECA] = {0x40, 0xFF, 0x64, 0x00, 0x01, 0x01, 0xFF, 0xFF};  // DM1: SPN 100 FMI 1
    c.responses[0xFECB] = {0x00, 0xFF, 0xBE, 0x00, 0x0B, 0x02, 0xFF, 0xFF};  // DM2: SPN 190 FMI 11
    c.responses[0xFECE] = {0x00, 0x00, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00};  // DM5
    c.responses[0xFEEC] = Text("1VELKOSIM0000001*");                         // VIN
    c.responses[0xFEDA] = Text("\x01SIM-1.0*");                              // software identification
    c.responses[0xFEEB] = Text("VELKO*SIM*SN0001*ENGINE*");                  // component identification
    J1939Periodic dm1;
    dm1.pgn = 0xFECA;
    // A copy of the table entry: a later SetResponse changes the answer to a request but not this
    // broadcast.
    dm1.data = c.responses[0xFECA];
    dm1.intervalMs = 1000;
    c.periodic.push_back(dm1);
    return c;
}

// The config is moved into m_config first, so the later initialisers read m_config and not the
// moved-from parameter; this relies on the member order in the class. The hooks read m_address and
// m_state when called, so an RTS is accepted for the current address and just while it is claimed.
J1939Ecu::J1939Ecu(SimContext& ctx, int nodeId, J1939EcuConfig config)
    : m_ctx(ctx),
      m_nodeId(nodeId),
      m_config(std::move(config)),
      m_address(m_config.address),
      m_transport(ctx, m_config.channel, nodeId,
                  J1939Transport::Hooks{
                      [this](const J1939Message& m, bool) { Record(m); },
                      [this](const J1939Message& m, bool ok) { m_sent.emplace_back(m, ok); },
                      [this](uint8_t a) { return a == m_address && m_state == ClaimState::kClaimed; },
                      true},
                  m_config.timing),
      m_claimTimer(ctx) {}

J1939Ecu::~J1939Ecu() = default;

void J1939Ecu::Start() {
    if (m_config.claimAtStart) {
        if (m_config.claimDelayMs == 0) Claim();
        else m_claimTimer.Arm(m_config.claimDelayMs, [this] { Claim(); });
    }
    // SendPeriodic indexes m_periodicTimers, so the slot must exist before the call. With no claim
    // delay the address is claimed after 250 ms, so a 1000 ms message first goes out at 1000 ms,
    // not at 0.
    for (size_t i = 0; i < m_config.periodic.size(); ++i) {
        m_periodicTimers.push_back(std::make_unique<TimerSlot>(m_ctx));
        SendPeriodic(i);
    }
}

void J1939Ecu::SendPeriodic(size_t index) {
    const J1939Periodic& p = m_config.periodic[index];
    if (m_state == ClaimState::kClaimed) {
        J1939Message m;
        m.pgn = p.pgn;
        m.priority = p.priority;
        m.destination = p.destination;
        m.data = p.data;
        Send(m);
    }
    // Armed again even when nothing was sent, so the broadcast starts or resumes by itself once
    // the address is claimed. An interval of 0 counts as 1000 ms.
    m_periodicTimers[index]->Arm(p.intervalMs == 0 ? 1000 : p.intervalMs, [this, index] { SendPeriodic(index); });
}

Bytes J1939Ecu::NameBytes() const {
    Bytes b;
    // Low byte first: NAME 0x0000A00000000000 gives 00 00 00 00 00 A0 00 00.
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(m_config.j1939Name >> (8 * i)));
    return b;
}

// Reads 8 data bytes, so the caller must have checked the length.
uint64_t J1939Ecu::NameOf(const CanFrame& f) {
    uint64_t name = 0;
    for (int i = 7; i >= 0; --i) name = (name << 8) | f.data[i];
    return name;
}

void J1939Ecu::SendClaim(uint8_t source) {
    m_ctx.PutOnBus(m_config.channel, J1939Frame(6, kPgnAddressClaim, 0xFF, source, NameBytes()), m_nodeId);
}

// Also restarts a claim after an address change. The address counts as claimed if no lower NAME
// contests it within kClaimTimeMs; until then periodic messages and table answers are held back.
void J1939Ecu::Claim() {
    m_state = ClaimState::kClaiming;
    m_ctx.Log(m_config.name + ": claims address " + std::to_string(m_address));
    SendClaim(m_address);
    m_claimTimer.Arm(kClaimTimeMs, [this] {
        if (m_state == ClaimState::kClaiming) {
            m_state = ClaimState::kClaimed;
            m_ctx.Log(m_config.name + ": address " + std::to_string(m_address) + " claimed");
        }
    });
}

void J1939Ecu::Record(const J1939Message& m) {
    if (m_received.size() < kMaxRecorded) m_received.push_back(m);
}

void J1939Ecu::OnBusFrame(const CanFrame& f) {
    if (!f.extended) return;
    // The transport must see the frame first: it takes the transport protocol frames, which would
    // otherwise be recorded as ordinary messages.
    if (m_transport.OnFrame(f)) return;
    const uint8_t pf = f.Pf();
    if (pf == 0xEE) {
        OnClaim(f);
        return;
    }
    if (pf == 0xEA) {
        OnRequest(f);
        return;
    }
    const uint8_t destination = f.Destination();
    if (destination == 0xFF || (destination == m_address && m_state == ClaimState::kClaimed)) {
        J1939Message m;
        m.pgn = f.Pgn();
        m.priority = f.Priority();
        m.source = f.Sa();
        m.destination = destination;
        m.data = f.Bytes();
        Record(m);
    }
}

void J1939Ecu::OnClaim(const CanFrame& f) {
    if (f.length < 8) return;
    const uint8_t sa = f.Sa();
    if (sa > 253) return;
    const uint64_t name = NameOf(f);
    // Noted for other addresses too, since the search for a free address below skips those in this
    // map.
    m_claims[sa] = name;
    if (sa != m_address || (m_state != ClaimState::kClaiming && m_state != ClaimState::kClaimed)) return;
    // The contest compares NAMEs as numbers. An equal or higher foreign NAME falls through to the
    // defence at the end.
    if (name < m_config.j1939Name) {
        if (m_config.arbitraryAddress) {
            for (int a = 128; a <= 247; ++a) {
                if (a != m_address && m_claims.find(static_cast<uint8_t>(a)) == m_claims.end()) {
                    m_ctx.Log(m_config.name + ": lost address " + std::to_string(m_address) + ", moves to " +
                              std::to_string(a));
                    // The address must change before Claim, which announces m_address and starts a
                    // new waiting time for it.
                    m_address = static_cast<uint8_t>(a);
                    Claim();
                    return;
                }
            }
        }
        m_ctx.Log(m_config.name + ": lost address " + std::to_string(m_address));
        m_state = ClaimState::kLost;
        m_claimTimer.Stop();
        // Source 254 is the null address, which says that this node could not claim one.
        SendClaim(254);
        return;
    }
    m_ctx.Log(m_config.name + ": defends address " + std::to_string(m_address));
    SendClaim(m_address);
}

void J1939Ecu::OnRequest(const CanFrame& f) {
    if (f.length < 3) return;
    // The PGN comes low byte first in 18 bits: CA FE 00 gives 0xFECA.
    const uint32_t pgn = f.data[0] | (f.data[1] << 8) | ((f.data[2] & 0x03) << 16);
    const uint8_t dst = f.Ps();
    const uint8_t requester = f.Sa();
    const bool global = dst == 0xFF;
    if (pgn == kPgnAddressClaim) {
        if (global || dst == m_address) {
            // Answered during the waiting time as well, unlike other requests; an idle node stays
            // silent.
            if (m_state == ClaimState::kClaiming || m_state == ClaimState::kClaimed) SendClaim(m_address);
            else if (m_state == ClaimState::kLost) SendClaim(254);
        }
        return;
    }
    if (m_state != ClaimState::kClaimed || (!global && dst != m_address)) return;
    Answer(pgn, requester, global);
}

void J1939Ecu::Answer(uint32_t pgn, uint8_t requester, bool global) {
    auto it = m_config.responses.find(pgn);
    if (it == m_config.responses.end()) {
        // A global request for an unknown PGN gets no reply. The NACK goes to all nodes, so the
        // requester's address is carried in its data.
        if (!global && m_config.nackUnknown) {
            const Bytes nack{0x01, 0xFF, 0xFF, 0xFF, requester, static_cast<uint8_t>(pgn & 0xFF),
                             static_cast<uint8_t>((pgn >> 8) & 0xFF), static_cast<uint8_t>((pgn >> 16) & 0x03)};
            m_ctx.PutOnBus(m_config.channel, J1939Frame(6, kPgnAcknowledge, 0xFF, m_address, nack), m_nodeId);
        }
        return;
    }
    J1939Message m;
    m.pgn = pgn;
    m.priority = 6;
    m.destination = global ? 0xFF : requester;
    m.data = it->second;
    // Applies to more than 8 bytes; a short answer still goes to the requester.
    if (m.data.size() > 8 && m_config.longAnswersByBam) m.destination = 0xFF;
    Send(m);
}

void J1939Ecu::Send(J1939Message m) {
    // Overwrites whatever source the caller set, so messages follow the ECU to a new address.
    m.source = m_address;
    if (m.data.size() <= 8) {
        m_ctx.PutOnBus(m_config.channel, J1939Frame(m.priority, m.pgn, m.destination, m.source, m.data), m_nodeId);
        return;
    }
    m_transport.Send(m);
}

}  // namespace velko_sim
