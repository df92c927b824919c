// A scripted OBD-II ECU on a serial vehicle link: J1850 VPW, J1850 PWM,
// ISO 9141-2 or ISO 14230-4 (K-line). It answers the SAE J1979 requests the
// driver sends on the link's adapter protocol, functional (target 0x6A, or
// 0x33 on ISO 14230) or physical (its own address), with the J1850 and
// K-line forms of the services: one data frame per answer, several for DTCs
// (three codes each) and for vehicle information (four bytes each, with a
// message number).
//
// What the adapter hands the driver for a frame it received on these links:
// device ID, client ID, handle FF FF FF, the timestamp, then four header
// bytes announced by 4 and a big-endian count of the bytes after them:
//   [4] [count hi] [count lo] [format] [target] [source] [length] [service] [data...]
// The adapter checks and strips the frame's checksum (K-line) or CRC
// (J1850); the fourth header byte is the count of bytes after it (the
// ISO 14230 length byte, filled in for every link).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include "sim_context.h"
#include "wire_format.h"

namespace velko_sim {

enum class SerialLink : uint8_t {
    kJ1850Vpw = 252,  // the adapter protocols of the links
    kJ1850Pwm = 251,
    kIso9141 = 250,
    kIso14230 = 247,
};

struct SerialObdEcuConfig {
    SerialLink link = SerialLink::kIso9141;
    uint8_t address = 0x10;         // the ECU's source address
    std::map<uint8_t, Bytes> pids;  // service 01 values; empty: a small default set
    std::vector<uint16_t> dtcs{0x0133};
    std::string vin = "1VELKOSIM00000001";
    // Exact request -> answers (each one frame: service byte and data); wins
    // over the built-in answers. An empty list: no answer.
    std::map<Bytes, std::vector<Bytes>> scripted;
    uint32_t responseDelayMs = 5;
    // ISO 9141-2: the key bytes of the five-baud initialisation (08 08 or
    // 94 94); an ECU with initialise false never answers one.
    uint8_t keyBytes[2] = {0x08, 0x08};
    bool initialise = true;
    // The next refuseInits initialisations fail (an ECU that does not wake
    // up, once or a few times), and every initialisation is answered
    // initDelayMs after the adapter got it (a five-baud initialisation
    // takes about 2 s on a real bus).
    int refuseInits = 0;
    uint32_t initDelayMs = 0;
};

class SerialObdEcu {
public:
    // Sends one adapter message up to the driver.
    using Sink = std::function<void(const Bytes& message)>;

    SerialObdEcu(SimContext& ctx, SerialObdEcuConfig config, Sink sink);

    uint8_t AdapterProtocol() const { return static_cast<uint8_t>(m_config.link); }
    const SerialObdEcuConfig& Config() const { return m_config; }
    // A request frame the driver sent on the ECU's link: [header length]
    // [count hi] [count lo] [header bytes] [request].
    void OnDriverFrame(const Bytes& payload);
    void SetAnswers(const Bytes& request, const std::vector<Bytes>& answers) { m_config.scripted[request] = answers; }
    void ScriptInit(int refuse, uint32_t delayMs) {
        m_config.refuseInits = refuse;
        m_config.initDelayMs = delayMs;
    }
    // An initialisation of the ECU's link: whether the ECU wakes up.
    bool TakeInit() {
        if (!m_config.initialise) return false;
        if (m_config.refuseInits > 0) {
            --m_config.refuseInits;
            return false;
        }
        return true;
    }
    const std::vector<Bytes>& Requests() const { return m_requests; }

    // The adapter's message carrying one answer frame.
    Bytes AnswerMessage(const Bytes& serviceAndData, uint32_t timestamp) const;
    // The built-in answers to a request (empty: none).
    std::vector<Bytes> BuiltInAnswers(const Bytes& request);

private:
    Bytes SupportedPids(uint8_t base) const;

    SimContext& m_ctx;
    SerialObdEcuConfig m_config;
    Sink m_sink;
    std::vector<std::unique_ptr<TimerSlot>> m_pending;
    std::vector<Bytes> m_requests;
};

}  // namespace velko_sim
