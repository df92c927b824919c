// An API session whose INI files serve more protocols over the simulator's
// one WiFi connection: J1939 and CAN on CAN channel 1 (device 1), ISO 15765
// on channel 1 (device 2), KWP2000 (device 3) and J1708 (device 4), each
// mapped from RP1210 device 2; and the helpers the command tests share.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "adapter_sim.h"
#include "api_session.h"

namespace velko_test {

using Bytes = std::vector<uint8_t>;

class CommandSession : public ApiSession {
public:
    explicit CommandSession(velko_sim::AdapterSimOptions options = {}) : ApiSession("pxdr32", options)
    {
        WriteFile(Files().internalIni,
                  "[VendorInformation]\nProtocols=1,2,3,4,5\n\n"
                  "[ProtocolInformation1]\nProtocolString=J1939\nDevices=1\n\n"
                  "[ProtocolInformation2]\nProtocolString=CAN\nDevices=1\n\n"
                  "[ProtocolInformation3]\nProtocolString=ISO15765\nDevices=2\n\n"
                  "[ProtocolInformation4]\nProtocolString=KWP2000\nDevices=3\n\n"
                  "[ProtocolInformation5]\nProtocolString=J1708\nDevices=4\n\n"
                  "[DeviceInformation1]\nDeviceDescription=WiFi adapter, CAN channel 1\nDeviceParams=WIFI,215\n\n"
                  "[DeviceInformation2]\nDeviceParams=WIFI,224\n\n"
                  "[DeviceInformation3]\nDeviceParams=WIFI,247\n\n"
                  "[DeviceInformation4]\nDeviceParams=WIFI,254\n");
        WriteFile(Files().mappingIni,
                  "[J1939.2.1]\nDeviceID=1\n\n[CAN.2.1]\nDeviceID=1\n\n[ISO15765.2.1]\nDeviceID=2\n\n"
                  "[KWP2000.2.1]\nDeviceID=3\n\n[J1708.2.1]\nDeviceID=4\n");
    }

    // A client of the protocol on RP1210 device 2; the test fails when the
    // connect is refused.
    short Open(const std::string& protocol)
    {
        const short client = Connect(protocol, 2);
        EXPECT_LT(client, 128) << protocol;
        return client;
    }

    short Command(short command, short client, Bytes data)
    {
        return this->command(command, client, data.empty() ? nullptr : reinterpret_cast<char*>(data.data()),
                             static_cast<short>(data.size()));
    }
    short Command(short command, short client, Bytes& data, short length)
    {
        return this->command(command, client, reinterpret_cast<char*>(data.data()), length);
    }

    // The index of the next driver message from now on.
    size_t Mark() const { return sim->MessageCount(); }
    // The next raw adapter command from index `from` on that begins with
    // prefix; *at gets its index.
    std::optional<Bytes> RawCommand(const Bytes& prefix, int timeoutMs, size_t from = 0, size_t* at = nullptr)
    {
        auto found = sim->WaitForMessage(
            [&](const velko_sim::DriverMessage& m) {
                if (!m.IsMessage(20)) return false;
                const Bytes data = m.Data();
                return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
            },
            timeoutMs, from, at);
        if (!found) return std::nullopt;
        return found->Data();
    }
    // Every raw command from index `from` on, in order.
    std::vector<Bytes> RawCommands(size_t from = 0) const
    {
        std::vector<Bytes> out;
        const auto messages = sim->Messages();
        for (size_t i = from; i < messages.size(); ++i) {
            if (messages[i].IsMessage(20)) out.push_back(messages[i].Data());
        }
        return out;
    }
};

}  // namespace velko_test
