/*
 * Plays an engine ECU that turns each received request into bytes and sends them back after
 * simulated delays. The ISO-TP endpoint calls OnRequest, which records the request, looks for an
 * exact scripted answer and otherwise computes one from the configured PIDs, trouble codes,
 * monitors and VIN. Both paths schedule any "response pending" messages first, then hand the final
 * bytes to Respond, which sends at once or through a timer. Clearing services change the same
 * configuration that later answers read, so the order of requests matters.
 */
#include "obd_ecu.h"

namespace velko_sim {
namespace {

// A negative answer is three bytes: 7F, the service, a reason. A physical request for service 05,
// which has no case here, gives 7F 05 11.
constexpr uint8_t kNegative = 0x7F;
constexpr uint8_t kServiceNotSupported = 0x11;
constexpr uint8_t kResponsePending = 0x78;

// Values are raw bytes in the service 01 scaling: 1A F8 is 6904, divided by 4 gives 1726 rpm; 5A
// is 90, minus 40 gives 50 C. PID 2F lies beyond 20, so the set spans two support groups.
std::map<uint8_t, Bytes> DefaultPids() {
    return {
        {0x01, {0x81, 0x07, 0x65, 0x00}},  // MIL on, 1 DTC
        {0x05, {0x5A}},                    // coolant 50 C
        {0x0C, {0x1A, 0xF8}},              // 1726 rpm
        {0x0D, {0x32}},                    // 50 km/h
        {0x11, {0x40}},                    // throttle 25 %
        {0x1C, {0x01}},                    // OBD-II (CARB)
        {0x2F, {0x80}},                    // fuel level 50 %
    };
}

}  // namespace

// The endpoint is built from m_config, because config has already been moved from. Its hooks
// capture this, so the object must stay at one address.
ObdEcu::ObdEcu(SimContext& ctx, int nodeId, ObdEcuConfig config)
    : m_ctx(ctx),
      m_config(std::move(config)),
      m_isoTp(ctx, m_config.channel, nodeId,
              IsoTpEndpoint::Hooks{
                  [this](const CanFrame& id, const Bytes& data) { OnRequest(id, data); },
                  nullptr,
                  nullptr,
                  [this](const CanFrame& id, CanFrame* fcId, IsoTpFlow* flow) {
                      const CanFrame phys = PhysicalRequestId();
                      const CanFrame func = FunctionalRequestId();
                      // Identifier width must match as well as the number. Physical and functional
                      // requests are both claimed, and both get the ECU's own response identifier
                      // in fcId.
                      const bool ours = id.extended == m_config.extended && (id.id == phys.id || id.id == func.id);
                      if (ours) {
                          *fcId = ResponseId();
                          *flow = m_config.flow;
                      }
                      return ours;
                  },
                  [this](const CanFrame&) { return PhysicalRequestId(); }}) {
    if (m_config.pids.empty()) m_config.pids = DefaultPids();
}

// Members go in reverse order of declaration, so m_pending cancels its timers before the endpoint
// their callbacks use is destroyed.
ObdEcu::~ObdEcu() = default;

CanFrame ObdEcu::ResponseId() const {
    if (m_config.extended) return CanFrame::Make(0x18DAF100u | m_config.address, true, {});
    // The mask keeps the result within 7E8 to 7EF and in step with PhysicalRequestId: index 9 acts
    // as 1, answering on 7E9 for requests on 7E1.
    return CanFrame::Make(0x7E8u + (m_config.index & 7), false, {});
}

CanFrame ObdEcu::PhysicalRequestId() const {
    if (m_config.extended) return CanFrame::Make(0x18DA00F1u | (static_cast<uint32_t>(m_config.address) << 8), true, {});
    return CanFrame::Make(0x7E0u + (m_config.index & 7), false, {});
}

CanFrame ObdEcu::FunctionalRequestId() const {
    if (m_config.extended) return CanFrame::Make(0x18DB33F1u, true, {});
    return CanFrame::Make(0x7DF, false, {});
}

// Builds the 32-bit map for PIDs base+1 to base+32, highest bit first. The default set with base 0
// gives 88 18 80 11; the final bit comes from PID 2F in the next group.
Bytes ObdEcu::SupportedPids(uint8_t base) const {
    uint32_t bits = 0;
    for (const auto& p : m_config.pids) {
        // The sum is computed as int, so base E0 reaches 256 without wrapping. Distances 1 to 32
        // give shifts 31 to 0.
        if (p.first > base && p.first <= base + 32) bits |= 1u << (32 - (p.first - base));
    }
    // Announce the next group when any PID lies beyond this one.
    for (const auto& p : m_config.pids) {
        if (p.first > base + 32) {
            bits |= 1u;
            break;
        }
    }
    return Bytes{static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 8),
                 static_cast<uint8_t>(bits)};
}

// An empty result means silence. Refusals go out only for physical requests, since on a functional
// one another ECU may have the answer. Calling this directly still has effects: services 04 and 14
// erase the stored codes.
Bytes ObdEcu::BuiltInAnswer(const Bytes& request, bool functional) {
    if (request.empty()) return {};
    const uint8_t service = request[0];
    const Bytes refuse{kNegative, service, kServiceNotSupported};
    // Checked before answersObd, so an ECU with both flags set serves both families.
    if (service == 0x22 || service == 0x19 || service == 0x14) {
        if (!m_config.answersWwh) return functional ? Bytes{} : refuse;
        const Bytes answer = WwhAnswer(request);
        // WwhAnswer does not know how the request was addressed, so its refusals are dropped here
        // for functional ones.
        return functional && !answer.empty() && answer[0] == kNegative ? Bytes{} : answer;
    }
    if (!m_config.answersObd) return functional ? Bytes{} : refuse;
    switch (service) {
    case 0x02: {
        if (request.size() < 2) return {};
        auto it = m_config.pids.find(request[1]);
        if (it == m_config.pids.end()) return {};
        // The value is the same one service 01 reports, behind frame number 00: 02 0C 00 gives 42
        // 0C 00 1A F8.
        Bytes answer{0x42, request[1], 0x00};
        answer.insert(answer.end(), it->second.begin(), it->second.end());
        return answer;
    }
    case 0x06: {
        Bytes answer{0x46};
        for (size_t i = 1; i < request.size(); ++i) {
            const uint8_t mid = request[i];
            if (mid % 0x20 == 0) {
                uint32_t bits = 0;
                for (const auto& m : m_config.monitors)
                    if (m.first > mid && m.first <= mid + 32) bits |= 1u << (32 - (m.first - mid));
                answer.insert(answer.end(), {mid, static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16),
                                             static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)});
                continue;
            }
            auto it = m_config.monitors.find(mid);
            // Each stored record already starts with its MID, so none is added here, unlike the
            // PID in service 01.
            if (it != m_config.monitors.end()) answer.insert(answer.end(), it->second.begin(), it->second.end());
        }
        if (answer.size() == 1) return functional ? Bytes{} : Bytes{kNegative, 0x06, 0x12};
        return answer;
    }
    case 0x08:
        if (request.size() < 2) return {};
        return Bytes{0x48, request[1], 0x00, 0x00, 0x00, 0x00, 0x00};
    case 0x01: {
        Bytes answer{0x41};
        // Six PIDs at most are answered; further ones are ignored. Unknown PIDs are skipped while
        // the rest still answer: 01 0C 0D gives 41 0C 1A F8 0D 32.
        for (size_t i = 1; i < request.size() && i <= 6; ++i) {
            const uint8_t pid = request[i];
            if (pid % 0x20 == 0) {
                const Bytes bits = SupportedPids(pid);
                // An empty group is left out, except PID 00, which gets a reply even when it has
                // no bits to report.
                if (bits == Bytes{0, 0, 0, 0} && pid != 0) continue;
                answer.push_back(pid);
                answer.insert(answer.end(), bits.begin(), bits.end());
                continue;
            }
            auto it = m_config.pids.find(pid);
            if (it == m_config.pids.end()) continue;
            answer.push_back(pid);
            answer.insert(answer.end(), it->second.begin(), it->second.end());
        }
        if (answer.size() == 1) return functional ? Bytes{} : Bytes{kNegative, 0x01, 0x12};
        return answer;
    }
    case 0x03:
    case 0x07:
    case 0x0A: {
        Bytes answer{static_cast<uint8_t>(service + 0x40)};
        const bool stored = service == 0x03;
        // Only service 03 lists codes; 07 and 0A report zero. The default codes give 43 02 01 33
        // 04 20.
        answer.push_back(static_cast<uint8_t>(stored ? m_config.dtcs.size() : 0));
        if (stored) {
            for (uint16_t dtc : m_config.dtcs) {
                answer.push_back(static_cast<uint8_t>(dtc >> 8));
                answer.push_back(static_cast<uint8_t>(dtc & 0xFF));
            }
        }
        return answer;
    }
    case 0x04:
        m_config.dtcs.clear();
        return Bytes{0x44};
    case 0x09: {
        if (request.size() < 2) return functional ? Bytes{} : refuse;
        const uint8_t info = request[1];
        if (info == 0x00) return Bytes{0x49, 0x00, 0x54, 0x40, 0x00, 0x00};  // 02, 04, 06, 0A
        if (info == 0x02) {
            Bytes answer{0x49, 0x02, 0x01};
            answer.insert(answer.end(), m_config.vin.begin(), m_config.vin.end());
            return answer;
        }
        if (info == 0x04) {
            Bytes answer{0x49, 0x04, 0x01};
            const std::string cal = "VELKOSIMCAL00001";
            answer.insert(answer.end(), cal.begin(), cal.end());
            return answer;
        }
        if (info == 0x0A) {
            Bytes answer{0x49, 0x0A, 0x01};
            std::string name = "ECM-EngineControl";
            // The name has 17 characters, so three zero bytes fill the 20-byte field.
            name.resize(20, '\0');
            answer.insert(answer.end(), name.begin(), name.end());
            return answer;
        }
        return functional ? Bytes{} : Bytes{kNegative, 0x09, 0x12};
    }
    default:
        return functional ? Bytes{} : refuse;
    }
}

// Needs a non-empty request for service 14, 19 or 22; BuiltInAnswer ensures this, and whatever is
// not 14 or 19 is handled as 22.
Bytes ObdEcu::WwhAnswer(const Bytes& request) {
    const uint8_t service = request[0];
    if (service == 0x14) {
        m_config.dtcs.clear();
        return Bytes{0x54, 0xFF, 0xFF, 0x33};
    }
    if (service == 0x19) {
        if (request.size() < 2 || request[1] != 0x42) return Bytes{kNegative, 0x19, 0x12};
        // Header (function group, masks, format), then 5 bytes per code.
        Bytes answer{0x59, 0x42, 0x33, 0xFF, 0x1E, 0x00, 0x01};
        // The 16-bit code is widened to three bytes with a leading 00: 0133 becomes 20 00 01 33
        // 08.
        for (uint16_t dtc : m_config.dtcs)
            answer.insert(answer.end(), {0x20, 0x00, static_cast<uint8_t>(dtc >> 8), static_cast<uint8_t>(dtc), 0x08});
        return answer;
    }
    // 0x22: DIDs two bytes each.
    Bytes answer{0x62};
    // A trailing odd byte is ignored. Unknown DIDs are skipped, and only a request with no known
    // DID at all is refused.
    for (size_t i = 1; i + 1 < request.size(); i += 2) {
        const uint8_t hi = request[i], lo = request[i + 1];
        if (hi == 0xF8 && lo == 0x10) {
            answer.insert(answer.end(), {0xF8, 0x10, 0x01, 0x01});
        } else if (hi == 0xF4) {
            // F4xx DIDs mirror service 01, with the low byte as PID: 22 F4 0C gives 62 F4 0C 1A
            // F8.
            Bytes value;
            if (lo % 0x20 == 0) {
                value = SupportedPids(lo);
                if (value == Bytes{0, 0, 0, 0} && lo != 0) continue;
            } else {
                auto it = m_config.pids.find(lo);
                if (it == m_config.pids.end()) continue;
                value = it->second;
            }
            answer.insert(answer.end(), {hi, lo});
            answer.insert(answer.end(), value.begin(), value.end());
        } else if (hi == 0xF8 && lo == 0x02) {
            answer.insert(answer.end(), {0xF8, 0x02});
            answer.insert(answer.end(), m_config.vin.begin(), m_config.vin.end());
        }
    }
    if (answer.size() == 1) return Bytes{kNegative, 0x22, 0x31};
    return answer;
}

void ObdEcu::OnRequest(const CanFrame& id, const Bytes& request) {
    // Recorded before any lookup, so requests that get no answer are listed too.
    m_requests.push_back(request);
    const bool functional = id.id == FunctionalRequestId().id;
    auto it = m_config.scripted.find(request);
    if (it != m_config.scripted.end()) {
        const ObdAnswer answer = it->second;
        // With a 2 ms response delay, two pending answers 100 ms apart and delayMs 50, they leave
        // at 2 and 102 ms and the final answer at 252. Empty bytes leave just the pending ones.
        const uint32_t at = RespondPending(request, answer.pendingCount, answer.pendingIntervalMs);
        if (!answer.bytes.empty()) Respond(answer.bytes, at + answer.delayMs);
        return;
    }
    // Computed on arrival and only sent later, so a delayed code list shows the codes held when
    // the request came in.
    const Bytes answer = BuiltInAnswer(request, functional);
    if (answer.empty()) return;
    Respond(answer, RespondPending(request, m_config.pendingCount, m_config.pendingIntervalMs));
}

// Schedules all the pending answers up front instead of chaining them. With count 0 it returns the
// plain response delay.
uint32_t ObdEcu::RespondPending(const Bytes& request, int count, uint32_t intervalMs) {
    uint32_t at = m_config.responseDelayMs;
    for (int i = 0; i < count; ++i) {
        Respond(Bytes{kNegative, request[0], kResponsePending}, at);
        at += intervalMs;
    }
    return at;
}

void ObdEcu::Respond(const Bytes& bytes, uint32_t delayMs) {
    // Drop finished timers, keep the pending ones.
    for (size_t i = 0; i < m_pending.size();) {
        // A slot disarms itself before running its callback, so a fired one shows as unarmed.
        // After an erase the index stays put, because the next slot moves into it.
        if (!m_pending[i]->Armed()) m_pending.erase(m_pending.begin() + static_cast<long>(i));
        else ++i;
    }
    // SimContext::After does not accept a delay of 0, so this case bypasses the timer.
    if (delayMs == 0) {
        m_isoTp.Send(ResponseId(), bytes);
        return;
    }
    // The timer callback holds the slot's address, so slots live on the heap and stay put when the
    // vector grows.
    m_pending.push_back(std::make_unique<TimerSlot>(m_ctx));
    m_pending.back()->Arm(delayMs, [this, bytes] { m_isoTp.Send(ResponseId(), bytes); });
}

}  // namespace velko_sim
