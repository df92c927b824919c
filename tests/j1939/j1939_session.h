// A J1939 session against the adapter simulator: the driver in its static
// form, reached through family 1's exports as a host reaches them, the
// simulator on this process's loopback address, and the INI files that
// point the driver at it. RP1210 device 2 is J1939 on CAN channel 1
// (connection 215), device 3 J1939_CH2 on CAN channel 2 (connection 218) of
// the same WiFi adapter, so both channels share one device.
//
// Besides the exports, a test reaches the client and the channel's J1939
// engine inside the driver: the address claim is driven through the
// device's ProtectAddress, as the protect-address command does.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter_sim.h"
#include "api/client.h"
#include "bindings/family_exports.h"
#include "bindings/path_setup.h"
#include "core/connections.h"
#include "core/device.h"
#include "j1939/j1939_dll.h"
#include "support/loopback_address.h"

namespace velko_test {

// An RP1210 J1939 message: PGN (3 bytes, least significant first),
// how/priority, source, destination, data.
inline std::vector<uint8_t> J1939Message(uint32_t pgn, uint8_t how, uint8_t source, uint8_t destination,
                                         const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> m(6 + data.size());
    m[0] = static_cast<uint8_t>(pgn);
    m[1] = static_cast<uint8_t>(pgn >> 8);
    m[2] = static_cast<uint8_t>(pgn >> 16);
    m[3] = how;
    m[4] = source;
    m[5] = destination;
    std::copy(data.begin(), data.end(), m.begin() + 6);
    return m;
}

// A NAME as the 8 bytes of an address claim, least significant first.
inline std::vector<uint8_t> NameBytes(uint64_t name)
{
    std::vector<uint8_t> b;
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(name >> (8 * i)));
    return b;
}

// Data bytes 0, 1, 2, ... of a message of n bytes.
inline std::vector<uint8_t> Counting(size_t n)
{
    std::vector<uint8_t> d(n);
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 7 + 1);
    return d;
}

template <typename Predicate>
bool WaitFor(Predicate predicate, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A received J1939 record: timestamp (4 bytes), then the message.
struct Received {
    uint32_t pgn = 0;
    uint8_t how = 0;
    uint8_t source = 0;
    uint8_t destination = 0;
    std::vector<uint8_t> data;
};

class J1939Session {
public:
    explicit J1939Session(velko_sim::AdapterSimOptions options = {})
    {
        char pattern[] = "/tmp/velko_j1939_XXXXXX";
        m_dir = mkdtemp(pattern);
        options.address = UniqueLoopbackAddress();
        options.family = 1;
        sim = std::make_unique<velko_sim::AdapterSim>(options);
        started = sim->Start();
        Write("pxdr32_internal.ini",
              "[VendorInformation]\nProtocols=1,2\n\n"
              "[ProtocolInformation1]\nProtocolString=J1939\nDevices=1,2\n\n"
              "[ProtocolInformation2]\nProtocolString=CAN\nDevices=1\n\n"
              "[DeviceInformation1]\nDeviceDescription=WiFi adapter, CAN channel 1\nDeviceParams=WIFI,215\n\n"
              "[DeviceInformation2]\nDeviceDescription=WiFi adapter, CAN2 channel\nDeviceParams=WIFI,218\n");
        Write("pxrn2map.ini", "[J1939.2.1]\nDeviceID=1\n\n[J1939.3.1]\nDeviceID=2\n\n[CAN.2.1]\nDeviceID=1\n");
        Write("px2_ip_adr.ini", "[SELECTED]\nIP=" + options.address + "\nTYPE=1\n");
        VelkoSetDataPath(m_dir.c_str());
    }

    ~J1939Session()
    {
        for (short id : m_clients) pxdr32_RP1210_ClientDisconnect(id);
        sim.reset();
        std::string command = "rm -rf '" + m_dir + "'";
        if (system(command.c_str()) != 0) {
            // Leaves the directory behind.
        }
    }

    J1939Session(const J1939Session&) = delete;
    J1939Session& operator=(const J1939Session&) = delete;

    // A J1939 client on RP1210 device 2 (channel 1) or 3 (channel 2) whose
    // filters let everything through; the client ID or the error. With a
    // notification handle its notified sends are tracked.
    short Connect(short device = 2, short appPacketizes = 0, const std::string& protocol = "J1939",
                  void* notify = nullptr)
    {
        std::string text = protocol;
        const short id = pxdr32_RP1210_ClientConnect(notify, device, &text[0], 0, 0, appPacketizes);
        if (id >= 0 && id < 128) {
            m_clients.push_back(id);
            pxdr32_RP1210_SendCommand(3, id, nullptr, 0);
        }
        return id;
    }

    // The first client on channel 1, once the adapter has activated the
    // channel's connection; -1 when either fails.
    short ConnectFirst(void* notify = nullptr)
    {
        if (!started) return -1;
        const short id = Connect(2, 0, "J1939", notify);
        return id == 0 && sim->WaitForActive(215, 3000) ? id : -1;
    }

    short Disconnect(short id)
    {
        for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
            if (*it == id) {
                m_clients.erase(it);
                break;
            }
        }
        return pxdr32_RP1210_ClientDisconnect(id);
    }

    // Claims (0 to 253) or releases (255) the client's address: by the
    // protect-address command (19, returning at once) where the client
    // serves it, else through its device as that command does.
    short Protect(short id, uint8_t address, uint64_t name = 0)
    {
        std::vector<uint8_t> record = {address};
        const std::vector<uint8_t> nameBytes = NameBytes(name);
        record.insert(record.end(), nameBytes.begin(), nameBytes.end());
        record.push_back(2);
        const short command = pxdr32_RP1210_SendCommand(19, id, reinterpret_cast<char*>(record.data()), 10);
        if (command != 144) return command;
        velko_rp1210::CClient* client = velko_rp1210::g_Connections.GetClient(id);
        if (client == nullptr) return -1;
        std::vector<uint8_t> bytes = NameBytes(name);
        const short result =
            client->Device()->ProtectAddress(id, address, bytes.data(), 153, client->Protocol());
        client->Release();
        return result;
    }

    // The client's claim state and address as the engine last reported them.
    int ClaimState(short id) { return WithClient<int>(id, [](velko_rp1210::CRp1210Client* c) { return c->ClaimState(); }); }
    int Address(short id) { return WithClient<int>(id, [](velko_rp1210::CRp1210Client* c) { return c->J1939Address(); }); }
    bool WaitForClaimState(short id, int state, int timeoutMs)
    {
        return WaitFor([&] { return ClaimState(id) == state; }, timeoutMs);
    }
    // Claims and waits for the outcome.
    bool Claim(short id, uint8_t address, uint64_t name = 0x1000)
    {
        return Protect(id, address, name) == 0 && WaitForClaimState(id, 3, 2000);
    }

    // The engine of the client's channel.
    velko_rp1210::J1939DLL* Engine(short id)
    {
        velko_rp1210::CClient* client = velko_rp1210::g_Connections.GetClient(id);
        if (client == nullptr) return nullptr;
        auto* engine = dynamic_cast<velko_rp1210::J1939DLL*>(client->Device()->J1939Engine(client->Protocol()));
        client->Release();
        return engine;
    }

    short Send(short id, std::vector<uint8_t> message, short block = 0, short notify = 0)
    {
        return pxdr32_RP1210_SendMessage(id, reinterpret_cast<char*>(message.data()),
                                         static_cast<short>(message.size()), notify, block);
    }

    // The next J1939 message the client reads within timeoutMs whose PGN is
    // pgn (any PGN when pgn is -1); false when none came.
    bool Read(short id, Received* out, int timeoutMs, int64_t pgn = -1)
    {
        std::vector<char> buffer(2048);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            const short n = pxdr32_RP1210_ReadMessage(id, buffer.data(), static_cast<short>(buffer.size()), 0);
            if (n >= 10) {
                const uint8_t* b = reinterpret_cast<const uint8_t*>(buffer.data()) + 4;
                Received r;
                r.pgn = b[0] | (b[1] << 8) | (b[2] << 16);
                r.how = b[3];
                r.source = b[4];
                r.destination = b[5];
                r.data.assign(b + 6, b + (n - 4));
                if (pgn < 0 || r.pgn == static_cast<uint32_t>(pgn)) {
                    if (out != nullptr) *out = r;
                    return true;
                }
                continue;
            }
            if (n < 0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // Frames the driver put on a channel's bus (the adapter sent them).
    std::vector<velko_sim::CanFrame> DriverFrames(int channel, const std::function<bool(const velko_sim::CanFrame&)>& pred)
    {
        std::vector<velko_sim::CanFrame> frames;
        for (const velko_sim::BusRecord& r : sim->BusLog(channel)) {
            if (r.sender == velko_sim::AdapterSim::kAdapterNode && pred(r.frame)) frames.push_back(r.frame);
        }
        return frames;
    }
    // Waits until at least count such frames are there.
    std::vector<velko_sim::CanFrame> WaitForDriverFrames(int channel, size_t count,
                                                         const std::function<bool(const velko_sim::CanFrame&)>& pred,
                                                         int timeoutMs)
    {
        std::vector<velko_sim::CanFrame> frames;
        WaitFor([&] {
            frames = DriverFrames(channel, pred);
            return frames.size() >= count;
        }, timeoutMs);
        return frames;
    }

    // Where the record of what the driver sent stands now.
    size_t Mark() const { return sim->MessageCount(); }
    // Whether the adapter received the raw command bytes (type 20), at
    // record position `from` or later.
    bool WaitForRawCommand(const std::vector<uint8_t>& command, int timeoutMs, size_t from = 0)
    {
        return sim
            ->WaitForMessage(
                [&](const velko_sim::DriverMessage& m) { return m.IsMessage(20) && m.Data() == command; }, timeoutMs,
                from)
            .has_value();
    }
    // The adapter commands 'T' (address, claimed or released) the adapter
    // received from record position `from` on, in order.
    std::vector<std::vector<uint8_t>> AddressCommands(size_t from = 0)
    {
        std::vector<std::vector<uint8_t>> commands;
        const std::vector<velko_sim::DriverMessage> messages = sim->Messages();
        for (size_t i = from; i < messages.size(); ++i) {
            const std::vector<uint8_t> data = messages[i].Data();
            if (messages[i].IsMessage(20) && data.size() == 3 && data[0] == 'T') commands.push_back(data);
        }
        return commands;
    }

    std::unique_ptr<velko_sim::AdapterSim> sim;
    bool started = false;

private:
    template <typename T, typename F>
    T WithClient(short id, F f)
    {
        velko_rp1210::CClient* client = velko_rp1210::g_Connections.GetClient(id);
        if (client == nullptr) return T(-1);
        const T value = f(static_cast<velko_rp1210::CRp1210Client*>(client));
        client->Release();
        return value;
    }

    void Write(const std::string& name, const std::string& text) const
    {
        std::ofstream out(m_dir + "/" + name, std::ios::binary | std::ios::trunc);
        out << text;
    }

    std::string m_dir;
    std::vector<short> m_clients;
};

// Frame predicates on the J1939 view of a frame's identifier.
inline bool IsClaim(const velko_sim::CanFrame& f) { return f.extended && f.Pf() == 0xEE; }
inline bool IsControl(const velko_sim::CanFrame& f, uint8_t control)
{
    return f.extended && f.Pf() == 0xEC && f.length == 8 && f.data[0] == control;
}
inline bool IsData(const velko_sim::CanFrame& f) { return f.extended && f.Pf() == 0xEB; }

}  // namespace velko_test
