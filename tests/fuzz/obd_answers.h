// The OBD engine's handling of ECU answers, for the obd_*_fuzz targets: a
// family 1 WiFi adapter (the adapter simulator on a loopback address of this
// process) with OBD ECUs on one vehicle link, an "OBDII" client whose link
// search has found that link, then, for each input, client commands and
// answers of the input's making, sent by the adapter on the link's
// connection as vehicle messages, so that they reach the engine through the
// link, the receive dispatch and the vehicle device as an ECU's answers do.
// Every call must return a result code and every reply read back must fit
// its buffer and carry the engine's marker.
//
// Input: operations, each a kind byte and its arguments:
//   0 command:  command byte, parameter count byte (0 to 8), the parameters
//   1 answers:  count byte (1 to 4), each a length byte and the message data
//               (after the adapter message header) sent in one packet
//   2 read:     the client's replies so far read
// At the end a server query (command 10) is sent and its reply awaited, so
// that what the input sent has been taken before the next input.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bindings/family_exports.h"
#include "fuzz_input.h"
#include "obd/obd_engine.h"
#include "quiet_output.h"
#include "simulated_adapter.h"

namespace velko_fuzz {

struct ObdFuzzLink {
    int net;                  // the loopback network of the target (127.<net>.x.y)
    uint8_t adapterProtocol;  // of the link's connection
    uint8_t searchScope;      // the find-link parameter (0xFF: ISO 15765 only)
    std::function<void(velko_sim::AdapterSim&)> addEcus;
};

// One serial OBD ECU on a link, with DTCs enough for two frames.
inline void AddSerialEcu(velko_sim::AdapterSim& sim, velko_sim::SerialLink link)
{
    velko_sim::SerialObdEcuConfig ecu;
    ecu.link = link;
    ecu.dtcs = {0x0133, 0x0420, 0x0171, 0x0300};
    sim.AddSerialObdEcu(ecu);
}

class ObdAnswersTarget {
public:
    void Initialize(const ObdFuzzLink& link)
    {
        QuietDriverOutput();
        m_adapterProtocol = link.adapterProtocol;
        // Linked statically, the engine's file is pulled in by this call
        // (a library installs its maker when it is loaded).
        velko_rp1210::InstallObdEngine();
        velko_sim::AdapterSimOptions options;
        m_sim = StartSimulatedAdapter(
            link.net, options,
            "[VendorInformation]\nProtocols=1,2,3,4,5,6\n"
            "[ProtocolInformation1]\nProtocolString=OBDII\nDevices=1\n"
            "[ProtocolInformation2]\nProtocolString=ISO15765\nDevices=2\n"
            "[ProtocolInformation3]\nProtocolString=J1850VPW\nDevices=3\n"
            "[ProtocolInformation4]\nProtocolString=J1850PWM\nDevices=4\n"
            "[ProtocolInformation5]\nProtocolString=ISO9141\nDevices=5\n"
            "[ProtocolInformation6]\nProtocolString=ISO14230\nDevices=6\n"
            "[DeviceInformation1]\nDeviceParams=WIFI,16,2,2,3,4,5,6\n"
            "[DeviceInformation2]\nDeviceParams=WIFI,225\n"
            "[DeviceInformation3]\nDeviceParams=WIFI,252\n"
            "[DeviceInformation4]\nDeviceParams=WIFI,251\n"
            "[DeviceInformation5]\nDeviceParams=WIFI,250\n"
            "[DeviceInformation6]\nDeviceParams=WIFI,247\n",
            "[OBDII.2.1]\nDeviceID=1\n");
        link.addEcus(*m_sim);
        std::string protocol = "OBDII";
        m_client = pxdr32_RP1210_ClientConnect(nullptr, 2, &protocol[0], 0, 0, 0);
        if (m_client < 0 || m_client >= 128 || pxdr32_RP1210_SendCommand(3, m_client, nullptr, 0) != 0) {
            std::fprintf(stderr, "obd fuzz: the OBDII client (%d)\n", m_client);
            std::exit(1);
        }
        const std::vector<uint8_t> found = Ask({1, link.searchScope}, 1, 30000);
        if (found.size() < 2 || found[1] != 0) {
            std::fprintf(stderr, "obd fuzz: the link search found no link\n");
            std::exit(1);
        }
    }

    void RunOne(const uint8_t* data, size_t size)
    {
        FuzzInput in(data, size);
        for (int op = 0; op < 16 && !in.Empty(); ++op) {
            switch (in.Byte() % 3) {
            case 0: {
                std::vector<uint8_t> command{in.Byte()};
                const std::vector<uint8_t> params = in.Bytes(in.Byte() % 9);
                command.insert(command.end(), params.begin(), params.end());
                Send(command);
                break;
            }
            case 1: {
                std::vector<velko_sim::Bytes> messages;
                const int count = 1 + in.Byte() % 4;
                for (int i = 0; i < count; ++i) {
                    const std::vector<uint8_t> body = in.Chunk();
                    velko_sim::Bytes message{1, m_adapterProtocol, static_cast<uint8_t>(body.size()), 0};
                    message.insert(message.end(), body.begin(), body.end());
                    messages.push_back(message);
                }
                m_sim->SendMessages(messages);
                break;
            }
            default:
                Drain(0);
                break;
            }
        }
        // The server query goes after what came before it; its reply shows
        // that the engine has taken the commands (and, in all likelihood,
        // the answers sent before them).
        Ask({10, 1}, 10, 2000);
    }

private:
    static bool IsResult(short code) { return code == 0 || (code >= 128 && code <= 1000); }
    static void Check(bool ok, const char* what)
    {
        if (!ok) {
            std::fprintf(stderr, "obd fuzz: %s\n", what);
            std::abort();
        }
    }

    void Send(const std::vector<uint8_t>& command)
    {
        std::vector<uint8_t> frame{0x7F, 0xFB};
        frame.insert(frame.end(), command.begin(), command.end());
        const short result = pxdr32_RP1210_SendMessage(m_client, reinterpret_cast<char*>(frame.data()),
                                                       static_cast<short>(frame.size()), 0, 1);
        Check(IsResult(result), "a command's send returned no result code");
    }

    // Reads replies for up to waitMs (0: what is there); the payload of the
    // first whose command byte is `command` (-1: none awaited), empty when
    // none came.
    std::vector<uint8_t> Drain(int waitMs, int command = -1)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        std::vector<uint8_t> buffer(4096);
        for (;;) {
            const short n = pxdr32_RP1210_ReadMessage(m_client, reinterpret_cast<char*>(buffer.data()),
                                                      static_cast<short>(buffer.size()), 0);
            Check(n <= static_cast<short>(buffer.size()) && (n >= 0 || IsResult(static_cast<short>(-n))),
                  "a read returned no length and no result code");
            if (n > 0) {
                // A record: the timestamp, then the engine's 7F FB and the payload.
                if (n > 6 && buffer[4] == 0x7F && buffer[5] == 0xFB && buffer[6] == command) {
                    return std::vector<uint8_t>(buffer.begin() + 6, buffer.begin() + n);
                }
                continue;
            }
            if (std::chrono::steady_clock::now() >= deadline) return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::vector<uint8_t> Ask(const std::vector<uint8_t>& command, int replyCommand, int waitMs)
    {
        Send(command);
        return Drain(waitMs, replyCommand);
    }

    std::unique_ptr<velko_sim::AdapterSim> m_sim;
    short m_client = -1;
    uint8_t m_adapterProtocol = 0;
};

}  // namespace velko_fuzz

// The libFuzzer entry points of a target: its link (ObdFuzzLink's fields,
// the last a function that adds the ECUs).
#define VELKO_OBD_ANSWERS_TARGET(NET, ADAPTER_PROTOCOL, SEARCH_SCOPE, ADD_ECUS)      \
    namespace {                                                                     \
    velko_fuzz::ObdAnswersTarget g_target;                                          \
    }                                                                               \
    extern "C" int LLVMFuzzerInitialize(int*, char***)                              \
    {                                                                               \
        g_target.Initialize({(NET), (ADAPTER_PROTOCOL), (SEARCH_SCOPE), (ADD_ECUS)}); \
        return 0;                                                                   \
    }                                                                               \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)         \
    {                                                                               \
        g_target.RunOne(data, size);                                                \
        return 0;                                                                   \
    }
