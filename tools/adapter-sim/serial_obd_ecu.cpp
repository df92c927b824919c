/*
 * Plays an OBD-II ECU on a serial-type link at the level of adapter messages instead of CAN
 * frames. A driver payload is checked for its target address, recorded and matched against the
 * scripted answers, then against the built-in services. The result is a list of short messages,
 * since long data is split by the service itself and not by a transport layer. Each message gets
 * its own timer, and when that fires the message is wrapped with header and timestamp and handed
 * to the sink.
 */
#include "serial_obd_ecu.h"

#include <memory>

namespace velko_sim {
namespace {

constexpr uint8_t kTester = 0xF1;
// Targets that address every ECU; OnDriverFrame accepts both on any link.
constexpr uint8_t kFunctionalTarget = 0x6A;
constexpr uint8_t kKwpTarget = 0x33;

std::map<uint8_t, Bytes> DefaultPids() {
    return {
        {0x01, {0x81, 0x07, 0x65, 0x00}},
        {0x05, {0x5A}},
        {0x0C, {0x1A, 0xF8}},
        {0x0D, {0x32}},
    };
}

}  // namespace

SerialObdEcu::SerialObdEcu(SimContext& ctx, SerialObdEcuConfig config, Sink sink)
    : m_ctx(ctx), m_config(std::move(config)), m_sink(std::move(sink)) {
    // An empty map is replaced by the default set before the first request can arrive.
    if (m_config.pids.empty()) m_config.pids = DefaultPids();
}

// Puts a fixed prefix, the timestamp and the lengths in front of the header and data. The 4
// matches the four header bytes: format, target, source address and data length. The data size is
// also written as a big-endian 16-bit value.
Bytes SerialObdEcu::AnswerMessage(const Bytes& serviceAndData, uint32_t timestamp) const {
    uint8_t format = 0x48, target = 0x6B;
    switch (m_config.link) {
    case SerialLink::kJ1850Pwm: format = 0x41; break;
    case SerialLink::kIso14230:
        // On this link the low six bits of the format byte carry the data length: the four bytes
        // 41 0C 1A F8 give 0x84.
        format = static_cast<uint8_t>(0x80 | (serviceAndData.size() & 0x3F));
        target = kTester;
        break;
    default: break;
    }
    Bytes data{0xFF, 0xFF, 0xFF};
    wire::AppendLe32(data, timestamp);
    data.push_back(4);
    wire::AppendBe16(data, static_cast<uint16_t>(serviceAndData.size()));
    data.push_back(format);
    data.push_back(target);
    data.push_back(m_config.address);
    data.push_back(static_cast<uint8_t>(serviceAndData.size()));
    data.insert(data.end(), serviceAndData.begin(), serviceAndData.end());
    return wire::Message(wire::kVehicle, AdapterProtocol(), data);
}

// The top bit stands for base+1, and the lowest is also set when a PID lies beyond the group. The
// default set with base 0 gives 88 18 00 00.
Bytes SerialObdEcu::SupportedPids(uint8_t base) const {
    uint32_t bits = 0;
    for (const auto& p : m_config.pids) {
        if (p.first > base && p.first <= base + 32) bits |= 1u << (32 - (p.first - base));
        if (p.first > base + 32) bits |= 1u;
    }
    return Bytes{static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 8),
                 static_cast<uint8_t>(bits)};
}

// Returns one element per message to send, in sending order; an empty list means silence. Service
// 04 changes the configuration by clearing the codes.
std::vector<Bytes> SerialObdEcu::BuiltInAnswers(const Bytes& request) {
    if (request.empty()) return {};
    const uint8_t service = request[0];
    switch (service) {
    case 0x01: {
        if (request.size() < 2) return {};
        const uint8_t pid = request[1];
        if (pid % 0x20 == 0) {
            const Bytes bits = SupportedPids(pid);
            if (bits == Bytes{0, 0, 0, 0} && pid != 0) return {};
            return {Bytes{0x41, pid, bits[0], bits[1], bits[2], bits[3]}};
        }
        auto it = m_config.pids.find(pid);
        if (it == m_config.pids.end()) return {};
        Bytes a{0x41, pid};
        a.insert(a.end(), it->second.begin(), it->second.end());
        return {a};
    }
    case 0x03: {
        // Three codes per frame, the last one padded with 00 00.
        std::vector<Bytes> answers;
        size_t i = 0;
        // The body runs at least once, so an ECU without codes still answers with 43 and six zero
        // bytes. The two default codes give 43 01 33 04 20 00 00, and four codes take two
        // messages.
        do {
            Bytes a{0x43};
            for (int k = 0; k < 3; ++k, ++i) {
                const uint16_t dtc = i < m_config.dtcs.size() ? m_config.dtcs[i] : 0;
                a.push_back(static_cast<uint8_t>(dtc >> 8));
                a.push_back(static_cast<uint8_t>(dtc));
            }
            answers.push_back(a);
        } while (i < m_config.dtcs.size());
        return answers;
    }
    case 0x04:
        m_config.dtcs.clear();
        return {Bytes{0x44}};
    case 0x09: {
        if (request.size() < 2) return {};
        const uint8_t info = request[1];
        if (info == 0x00) return {Bytes{0x49, 0x00, 0x01, 0x55, 0x00, 0x00, 0x00}};
        if (info == 0x01) return {Bytes{0x49, 0x01, 0x05}};  // the VIN takes 5 messages
        if (info == 0x02) {
            // 20 bytes: three of padding, then the 17 characters.
            Bytes vin(20, 0);
            // A VIN longer than 17 characters is cut off, and a shorter one leaves zeros at the
            // end.
            for (size_t i = 0; i < m_config.vin.size() && 3 + i < vin.size(); ++i)
                vin[3 + i] = static_cast<uint8_t>(m_config.vin[i]);
            std::vector<Bytes> answers;
            // Message numbers start at 1 and each carries four bytes, so the first holds the three
            // padding bytes and the first VIN character.
            for (uint8_t n = 1; n <= 5; ++n) {
                Bytes a{0x49, 0x02, n};
                a.insert(a.end(), vin.begin() + (n - 1) * 4, vin.begin() + n * 4);
                answers.push_back(a);
            }
            return answers;
        }
        return {Bytes{0x7F, 0x09, 0x12}};
    }
    default:
        return {Bytes{0x7F, service, 0x11}};
    }
}

void SerialObdEcu::OnDriverFrame(const Bytes& payload) {
    if (payload.size() < 3) return;
    const size_t headerLength = payload[0];
    // The target is the second header byte, so a header shorter than two bytes cannot be
    // evaluated. The payload must also hold the three leading bytes and the whole header before
    // either is read.
    if (payload.size() < 3 + headerLength || headerLength < 2) return;
    const uint8_t target = payload[3 + 1];
    const Bytes request(payload.begin() + 3 + static_cast<long>(headerLength), payload.end());
    const bool functional = target == kFunctionalTarget || target == kKwpTarget;
    if (!functional && target != m_config.address) return;
    if (request.empty()) return;
    m_requests.push_back(request);
    auto it = m_config.scripted.find(request);
    const std::vector<Bytes> answers = it != m_config.scripted.end() ? it->second : BuiltInAnswers(request);
    uint32_t at = m_config.responseDelayMs;
    for (size_t i = 0; i < m_pending.size();) {
        if (!m_pending[i]->Armed()) m_pending.erase(m_pending.begin() + static_cast<long>(i));
        else ++i;
    }
    for (const Bytes& answer : answers) {
        m_pending.push_back(std::make_unique<TimerSlot>(m_ctx));
        // A delay of 0 becomes 1 ms, so an answer goes out through its timer and not from inside
        // this call. The timestamp is taken when the timer fires.
        m_pending.back()->Arm(at == 0 ? 1 : at, [this, answer] {
            m_sink(AnswerMessage(answer, static_cast<uint32_t>(m_ctx.NowMs())));
        });
        // Spaces the messages 2 ms apart to keep their order: the five VIN messages with a delay
        // of 10 go at 10, 12, 14, 16 and 18 ms.
        at += 2;
    }
}

}  // namespace velko_sim
