// A scripted J1939 ECU on the simulated bus: claims its address and defends
// it (J1939-81), answers requests (PGN 59904) from a table of responses,
// sends long answers by BAM or RTS/CTS, receives long messages addressed to
// it, and broadcasts periodic messages.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "j1939_transport.h"
#include "sim_context.h"

namespace velko_sim {

struct J1939Periodic {
    uint32_t pgn = 0;
    uint8_t priority = 6;
    uint8_t destination = 0xFF;
    Bytes data;
    uint32_t intervalMs = 1000;
};

struct J1939EcuConfig {
    std::string name = "j1939-ecu";
    int channel = 1;
    uint8_t address = 0x00;
    uint64_t j1939Name = 0x0000000000000000ull;  // lower value wins a contested address
    bool arbitraryAddress = false;   // on a lost claim take a free address from 128 to 247
    bool claimAtStart = true;
    uint32_t claimDelayMs = 0;       // claim this long after the simulator starts
    std::map<uint32_t, Bytes> responses;  // request PGN -> answer data
    bool nackUnknown = true;         // a request to this address for an unknown PGN is NACKed
    bool longAnswersByBam = false;   // also answer a specific request by BAM
    std::vector<J1939Periodic> periodic;
    J1939TransportTiming timing;
};

// The preset of an engine ECU that serves J1939 diagnostics (DM1 broadcast
// every second, DM2, DM5, VIN and software identification on request).
J1939EcuConfig J1939ObdEcuConfig(int channel, uint8_t address);

enum class ClaimState { kIdle, kClaiming, kClaimed, kLost };
const char* ClaimStateName(ClaimState state);

class J1939Ecu : public BusNode {
public:
    static constexpr uint32_t kPgnRequest = 0xEA00;
    static constexpr uint32_t kPgnAddressClaim = 0xEE00;
    static constexpr uint32_t kPgnAcknowledge = 0xE800;
    static constexpr uint32_t kClaimTimeMs = 250;

    J1939Ecu(SimContext& ctx, int nodeId, J1939EcuConfig config);
    ~J1939Ecu() override;

    int Channel() const override { return m_config.channel; }
    void Start() override;
    void OnBusFrame(const CanFrame& frame) override;

    // Sends a message from the ECU's address: one frame up to 8 bytes, else
    // by BAM (destination 255) or RTS/CTS.
    void Send(J1939Message message);
    void Claim();
    void SetResponse(uint32_t pgn, const Bytes& data) { m_config.responses[pgn] = data; }

    const J1939EcuConfig& Config() const { return m_config; }
    ClaimState State() const { return m_state; }
    uint8_t Address() const { return m_address; }
    // Messages addressed to the ECU or broadcast that it received (requests
    // and transport frames excluded; reassembled long messages included).
    const std::vector<J1939Message>& Received() const { return m_received; }
    // Long messages the ECU sent, with their outcome.
    const std::vector<std::pair<J1939Message, bool>>& Sent() const { return m_sent; }

private:
    void SendClaim(uint8_t source);
    void OnClaim(const CanFrame& frame);
    void OnRequest(const CanFrame& frame);
    void Answer(uint32_t pgn, uint8_t requester, bool global);
    void SendPeriodic(size_t index);
    Bytes NameBytes() const;
    static uint64_t NameOf(const CanFrame& frame);
    void Record(const J1939Message& m);

    SimContext& m_ctx;
    int m_nodeId;
    J1939EcuConfig m_config;
    ClaimState m_state = ClaimState::kIdle;
    uint8_t m_address;
    std::map<uint8_t, uint64_t> m_claims;  // addresses other nodes claimed, with their NAMEs
    J1939Transport m_transport;
    TimerSlot m_claimTimer;
    std::vector<std::unique_ptr<TimerSlot>> m_periodicTimers;
    std::vector<J1939Message> m_received;
    std::vector<std::pair<J1939Message, bool>> m_sent;
};

}  // namespace velko_sim
