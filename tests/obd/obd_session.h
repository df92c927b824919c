// An "OBDII" host session for the OBD engine's tests: a family library
// loaded as an application loads it, the adapter simulator with OBD ECUs on
// its links, and INI files that put OBDII on device 1 (which opens the NULL connection 16, the
// one OBDII travels on) and the vehicle protocols on devices 2 to 6 of the
// same adapter:
//   2 ISO15765 (225), 3 J1850VPW (252), 4 J1850PWM (251), 5 ISO9141 (250),
//   6 ISO14230 (247).
// The libraries are loaded from VELKO_TEST_LIBRARY_DIR.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/api_session.h"

namespace velko_test {

using Bytes = std::vector<uint8_t>;

class ObdSession {
public:
    explicit ObdSession(const std::string& devices = "2,2,3,4,5,6") : api("pxdr32")
    {
        api.WriteFile(api.Files().internalIni,
                      "[VendorInformation]\nProtocols=1,2,3,4,5,6\n\n"
                      "[ProtocolInformation1]\nProtocolString=OBDII\nDevices=1\n\n"
                      "[ProtocolInformation2]\nProtocolString=ISO15765\nDevices=2\n\n"
                      "[ProtocolInformation3]\nProtocolString=J1850VPW\nDevices=3\n\n"
                      "[ProtocolInformation4]\nProtocolString=J1850PWM\nDevices=4\n\n"
                      "[ProtocolInformation5]\nProtocolString=ISO9141\nDevices=5\n\n"
                      "[ProtocolInformation6]\nProtocolString=ISO14230\nDevices=6\n\n"
                      "[DeviceInformation1]\nDeviceParams=WIFI,16," + devices + "\n"
                      "[DeviceInformation2]\nDeviceParams=WIFI,225\n"
                      "[DeviceInformation3]\nDeviceParams=WIFI,252\n"
                      "[DeviceInformation4]\nDeviceParams=WIFI,251\n"
                      "[DeviceInformation5]\nDeviceParams=WIFI,250\n"
                      "[DeviceInformation6]\nDeviceParams=WIFI,247\n");
        api.WriteFile(api.Files().mappingIni, "[OBDII.2.1]\nDeviceID=1\n\n[OBDII.3.1]\nDeviceID=1\n");
        // VELKO_SIM_LOG=1 shows what the adapter does.
        if (getenv("VELKO_SIM_LOG") != nullptr) {
            api.sim->SetLogSink([](const std::string& line) { fprintf(stderr, "%s\n", line.c_str()); });
        }
    }

    velko_sim::AdapterSim& Sim() { return *api.sim; }

    // An "OBDII" client on RP1210 device 2, its filters open.
    short Connect()
    {
        const short client = api.Connect("OBDII", 2);
        if (client >= 0 && client < 128) {
            EXPECT_EQ(api.PassAll(client), 0);
        }
        return client;
    }

    // Sends one command frame 7F FB command params; the send's result.
    short Command(short client, uint8_t command, const Bytes& params = {})
    {
        Bytes frame{0x7F, 0xFB, command};
        frame.insert(frame.end(), params.begin(), params.end());
        return api.send(client, reinterpret_cast<char*>(frame.data()), static_cast<short>(frame.size()), 0, 1);
    }

    // A record buffer for the longest reply (an ISO 15765 answer of 4095
    // bytes and its header).
    static constexpr size_t kLongestRecord = 8192;

    // The next reply payload (after 7F FB) of a client within timeoutMs, the
    // records before it dropped; nothing when none came.
    std::optional<Bytes> Reply(short client, int timeoutMs = 3000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        Bytes record;
        while (std::chrono::steady_clock::now() < deadline) {
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count());
            if (api.ReadWithin(client, record, left > 0 ? left : 1, kLongestRecord) <= 0) continue;
            // Timestamp, then 7F FB and the payload.
            if (record.size() > 6 && record[4] == 0x7F && record[5] == 0xFB) {
                return Bytes(record.begin() + 6, record.end());
            }
        }
        return std::nullopt;
    }

    // The next reply whose payload begins with the given bytes.
    std::optional<Bytes> ReplyStarting(short client, const Bytes& prefix, int timeoutMs = 3000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count());
            auto reply = Reply(client, left > 0 ? left : 1);
            if (reply && reply->size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), reply->begin())) {
                return reply;
            }
        }
        return std::nullopt;
    }

    // No reply within ms.
    bool Silent(short client, int ms) { return !Reply(client, ms).has_value(); }

    // Runs the link search and returns its reply.
    std::optional<Bytes> FindLink(short client, uint8_t scope = 0xFF, int timeoutMs = 15000)
    {
        const short sent = Command(client, 1, {scope});
        EXPECT_EQ(sent, 0) << "the find-link command";
        if (sent != 0) return std::nullopt;
        return ReplyStarting(client, {0x01}, timeoutMs);
    }

    // A single-frame request the adapter put on the bus of channel 1 for the
    // driver, with the time it went out.
    struct BusRequest {
        uint64_t timeMs;
        uint32_t id;
        Bytes request;
    };
    // Those from a position of the bus log on.
    std::vector<BusRequest> BusRequests(size_t from)
    {
        std::vector<BusRequest> out;
        const auto log = Sim().BusLog(1);
        for (size_t i = from; i < log.size(); ++i) {
            const velko_sim::CanFrame& f = log[i].frame;
            if (log[i].sender != velko_sim::AdapterSim::kAdapterNode || f.length < 2 || (f.data[0] >> 4) != 0) continue;
            const size_t n = f.data[0] & 0x0F;
            if (n == 0 || n + 1 > f.length) continue;
            out.push_back({log[i].timeMs, f.id, Bytes(f.data.begin() + 1, f.data.begin() + 1 + static_cast<long>(n))});
        }
        return out;
    }

    // The raw adapter commands the driver sent, in order.
    std::vector<Bytes> RawCommands()
    {
        std::vector<Bytes> out;
        for (const auto& m : Sim().Messages()) {
            if (m.IsMessage(20)) out.push_back(m.Data());
        }
        return out;
    }

    ApiSession api;
};

}  // namespace velko_test
