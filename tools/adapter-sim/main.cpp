// adapter-sim: runs the adapter simulator as a program until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "adapter_sim.h"

namespace {

using velko_sim::AdapterSim;
using velko_sim::AdapterSimOptions;

// Shared by --help, which prints it to stdout and ends with 0, and by the command-line error paths
// that print it to stderr and end with 2.
const char kUsage[] =
    "usage: adapter-sim [options]\n"
    "  --address A            loopback address to listen on (default 127.0.0.2), TCP port 1717\n"
    "  --port P               TCP port (default 1717)\n"
    "  --family N             adapter family 1 to 3 (identity text, discovery port); 1 to 6 with --bluetooth\n"
    "  --bluetooth            the Bluetooth RFCOMM stream in place of the WiFi packets\n"
    "  --condensed            Bluetooth: condensed vehicle messages where they can be\n"
    "  --firmware V           firmware version text (default 0.0170)\n"
    "  --serial S             serial number (default SIM00001)\n"
    "  --baud CH,RATE         bit rate of CAN channel CH (default 250000)\n"
    "  --autobaud-search MS   answer autobaud connects with 'searching' first\n"
    "  --j1939-ecu CH,ADDR[,NAME]      J1939 ECU claiming ADDR (hex NAME, lower wins)\n"
    "  --j1939-obd-ecu CH,ADDR         J1939 engine ECU with DM1/DM2/DM5/VIN\n"
    "  --obd-ecu CH,11|29[,N]          OBD-II ECU on ISO 15765 (11-bit index N or 29-bit address N)\n"
    "  --traffic CH,RATE[,ID[,LEN]]    frames per second on channel CH (hex 29-bit ID)\n"
    "  --announce HOST:PORT[,MS]       UDP announcements (default every 1000 ms)\n"
    "  --heartbeat MS         adapter heartbeat interval (0: none)\n"
    "  --status MS            hardware status interval (0: none)\n"
    "  --quiet                print less\n";

// Empty fields in the middle are kept, a trailing one is not: "1,,5" gives three items, "1," gives
// one and an empty text gives none. Callers therefore check the item count before they index.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, sep)) out.push_back(item);
    return out;
}

// With base 0 the text chooses its own base: "128" and "0x80" are both 128, while "010" is octal
// and gives 8. Exits with 2 instead of returning an error, so callers can use the result directly.
unsigned long Number(const std::string& s, int base = 0) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(s.c_str(), &end, base);
    // The empty text needs its own test, because strtoul then leaves end at the terminator and the
    // second test would accept it as 0. Trailing characters, as in "12x", leave end on the x and
    // are refused.
    if (s.empty() || *end != '\0') {
        std::fprintf(stderr, "adapter-sim: bad number '%s'\n", s.c_str());
        std::exit(2);
    }
    return v;
}

// Channels count from 1 on the command line. The range check keeps the result minus one within 0
// to 3, which --baud uses as an index.
int Channel(const std::string& s) {
    const unsigned long ch = Number(s);
    if (ch < 1 || ch > 4) {
        std::fprintf(stderr, "adapter-sim: channel must be 1 to 4\n");
        std::exit(2);
    }
    return static_cast<int>(ch);
}

}  // namespace

int main(int argc, char** argv) {
    AdapterSimOptions options;
    bool quiet = false;
    std::vector<std::string> j1939, j1939Obd, obd, traffic;
    std::string announce;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "adapter-sim: %s needs a value\n%s", arg.c_str(), kUsage);
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--address") options.address = value();
        else if (arg == "--port") options.port = static_cast<uint16_t>(Number(value()));
        else if (arg == "--family") options.family = static_cast<int>(Number(value()));
        else if (arg == "--firmware") options.firmwareVersion = value();
        else if (arg == "--serial") options.serialNumber = value();
        else if (arg == "--autobaud-search") options.autobaudSearchMs = static_cast<uint32_t>(Number(value()));
        else if (arg == "--heartbeat") options.heartbeatIntervalMs = static_cast<uint32_t>(Number(value()));
        else if (arg == "--status") options.statusIntervalMs = static_cast<uint32_t>(Number(value()));
        else if (arg == "--baud") {
            const auto f = Split(value(), ',');
            if (f.size() != 2) { std::fprintf(stderr, "%s", kUsage); return 2; }
            options.busBaud[Channel(f[0]) - 1] = static_cast<uint32_t>(Number(f[1]));
        }
        else if (arg == "--j1939-ecu") j1939.push_back(value());
        else if (arg == "--j1939-obd-ecu") j1939Obd.push_back(value());
        else if (arg == "--obd-ecu") obd.push_back(value());
        else if (arg == "--traffic") traffic.push_back(value());
        else if (arg == "--announce") announce = value();
        else if (arg == "--bluetooth") options.bluetooth = true;
        else if (arg == "--condensed") options.condensed = true;
        else if (arg == "--quiet") quiet = true;
        else if (arg == "--help" || arg == "-h") { std::fputs(kUsage, stdout); return 0; }
        else { std::fprintf(stderr, "adapter-sim: unknown option %s\n%s", arg.c_str(), kUsage); return 2; }
    }
    if (options.family < 1 || options.family > (options.bluetooth ? 6 : 3)) {
        std::fprintf(stderr, "adapter-sim: family must be 1 to 3 (1 to 6 with --bluetooth)\n");
        return 2;
    }

    // Signals are taken by sigwait below; every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    AdapterSim sim(options);
    std::mutex printLock;
    sim.SetLogSink([&](const std::string& line) {
        if (quiet && line.find("raw command") == std::string::npos && line.find("connect") == std::string::npos &&
            line.find("listening") == std::string::npos)
            return;
        std::lock_guard<std::mutex> lock(printLock);
        std::cout << line << std::endl;
    });

    for (const std::string& flag : j1939) {
        const auto f = Split(flag, ',');
        if (f.size() < 2) { std::fprintf(stderr, "%s", kUsage); return 2; }
        velko_sim::J1939EcuConfig c;
        c.channel = Channel(f[0]);
        c.address = static_cast<uint8_t>(Number(f[1]));
        c.name = "j1939-ecu@" + f[1];
        c.j1939Name = f.size() > 2 ? std::strtoull(f[2].c_str(), nullptr, 16) : 0x0000900000000000ull | c.address;
        sim.AddJ1939Ecu(c);
    }
    for (const std::string& flag : j1939Obd) {
        const auto f = Split(flag, ',');
        if (f.size() < 2) { std::fprintf(stderr, "%s", kUsage); return 2; }
        sim.AddJ1939Ecu(velko_sim::J1939ObdEcuConfig(Channel(f[0]), static_cast<uint8_t>(Number(f[1]))));
    }
    for (const std::string& flag : obd) {
        const auto f = Split(flag, ',');
        if (f.size() < 2 || (f[1] != "11" && f[1] != "29")) { std::fprintf(stderr, "%s", kUsage); return 2; }
        velko_sim::ObdEcuConfig c;
        c.channel = Channel(f[0]);
        c.extended = f[1] == "29";
        if (f.size() > 2) {
            if (c.extended) c.address = static_cast<uint8_t>(Number(f[2]));
            else c.index = static_cast<uint8_t>(Number(f[2]) & 7);
        }
        sim.AddObdEcu(c);
    }
    for (const std::string& flag : traffic) {
        const auto f = Split(flag, ',');
        if (f.size() < 2) { std::fprintf(stderr, "%s", kUsage); return 2; }
        velko_sim::TrafficConfig c;
        c.channel = Channel(f[0]);
        c.framesPerSecond = std::strtod(f[1].c_str(), nullptr);
        if (f.size() > 2) c.id = static_cast<uint32_t>(Number(f[2], 16));
        if (f.size() > 3) c.length = static_cast<uint8_t>(Number(f[3]));
        sim.AddTraffic(c);
    }

    std::string error;
    if (!sim.Start(&error)) {
        std::fprintf(stderr, "adapter-sim: %s\n", error.c_str());
        return 1;
    }
    if (!announce.empty()) {
        const auto parts = Split(announce, ',');
        const auto hp = Split(parts[0], ':');
        if (hp.size() != 2) { std::fprintf(stderr, "%s", kUsage); return 2; }
        const uint32_t interval = parts.size() > 1 ? static_cast<uint32_t>(Number(parts[1])) : 1000;
        if (!sim.StartAnnouncements(hp[0], static_cast<uint16_t>(Number(hp[1])), interval, &error)) {
            std::fprintf(stderr, "adapter-sim: %s\n", error.c_str());
            return 1;
        }
    }
    {
        std::string identity = sim.IdentityText();  // before printLock: the sink nests it inside the simulator lock
        if (!identity.empty() && identity[0] == '\x01') identity.erase(0, 1);  // the WiFi identity's lead byte
        std::lock_guard<std::mutex> lock(printLock);
        std::cout << "adapter-sim: running (identity \"" << identity << "\", discovery port "
                  << AdapterSim::DiscoveryPort(options.family) << "); stop with Ctrl-C" << std::endl;
    }
    int sig = 0;
    sigwait(&signals, &sig);
    {
        std::lock_guard<std::mutex> lock(printLock);
        std::cout << "adapter-sim: signal " << sig << ", stopping" << std::endl;
    }
    sim.Stop();
    return 0;
}
