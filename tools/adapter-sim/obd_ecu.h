// A scripted OBD-II ECU on ISO 15765-4: answers functional (0x7DF or
// 0x18DB33F1) and physical requests on 11-bit or 29-bit identifiers, with
// single-frame and multi-frame answers, negative responses and "response
// pending" (0x78) before a late answer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "iso_tp.h"
#include "sim_context.h"

namespace velko_sim {

// A scripted answer to one exact request.
struct ObdAnswer {
    Bytes bytes;                   // the final answer (empty: none)
    uint32_t delayMs = 0;          // before the final answer (after the pending answers)
    int pendingCount = 0;          // 7F <service> 78 answers sent first
    uint32_t pendingIntervalMs = 100;
};

struct ObdEcuConfig {
    std::string name = "obd-ecu";
    int channel = 1;
    bool extended = false;         // 29-bit identifiers
    uint8_t index = 0;             // 11-bit: answers on 0x7E8 + index, physical requests on 0x7E0 + index
    uint8_t address = 0x10;        // 29-bit: answers on 0x18DAF1aa, physical requests on 0x18DAaaF1
    std::string vin = "1VELKOSIM00000001";
    std::map<uint8_t, Bytes> pids; // service 01 values; empty: a default engine set
    std::vector<uint16_t> dtcs{0x0133, 0x0420};
    std::map<Bytes, ObdAnswer> scripted;  // exact request -> answer; wins over the built-in answers
    uint32_t responseDelayMs = 2;
    IsoTpFlow flow;                // the ECU's flow control for requests it receives in segments
    bool answersObd = true;        // SAE J1979 services (01 to 0A); false: a WWH-OBD only ECU
    bool answersWwh = false;       // WWH-OBD (UDS 22 F8 10, 22 F4xx, 19 42, 14)
    // Every request with a built-in answer is first answered "response
    // pending" (7F <service> 78) this many times, pendingIntervalMs apart.
    int pendingCount = 0;
    uint32_t pendingIntervalMs = 1000;
    // Service 06: MID -> its test records (9 bytes each: MID, TID, unit, value, minimum, maximum).
    std::map<uint8_t, Bytes> monitors{{0x01, {0x01, 0x01, 0x0A, 0x00, 0x64, 0x00, 0x00, 0x01, 0x00}}};
};

class ObdEcu : public BusNode {
public:
    ObdEcu(SimContext& ctx, int nodeId, ObdEcuConfig config);
    ~ObdEcu() override;

    int Channel() const override { return m_config.channel; }
    void OnBusFrame(const CanFrame& frame) override { m_isoTp.OnFrame(frame); }

    void SetAnswer(const Bytes& request, const ObdAnswer& answer) { m_config.scripted[request] = answer; }
    void SetPending(int count, uint32_t intervalMs) {
        m_config.pendingCount = count;
        m_config.pendingIntervalMs = intervalMs;
    }
    const ObdEcuConfig& Config() const { return m_config; }
    CanFrame ResponseId() const;
    CanFrame PhysicalRequestId() const;
    CanFrame FunctionalRequestId() const;
    // Requests received, in order.
    const std::vector<Bytes>& Requests() const { return m_requests; }

    // The built-in answer to a request, empty for none.
    Bytes BuiltInAnswer(const Bytes& request, bool functional);

private:
    void OnRequest(const CanFrame& id, const Bytes& request);
    void Respond(const Bytes& bytes, uint32_t delayMs);
    // `count` "response pending" answers to a request, the first after the
    // response delay, then intervalMs apart; when, counted from the
    // request, the answer after them is due.
    uint32_t RespondPending(const Bytes& request, int count, uint32_t intervalMs);
    Bytes SupportedPids(uint8_t base) const;
    Bytes WwhAnswer(const Bytes& request);

    SimContext& m_ctx;
    ObdEcuConfig m_config;
    IsoTpEndpoint m_isoTp;
    std::vector<std::unique_ptr<TimerSlot>> m_pending;  // delayed answers
    std::vector<Bytes> m_requests;
};

}  // namespace velko_sim
