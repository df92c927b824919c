// A family 1 WiFi adapter for the fuzz targets that talk to one: the adapter
// simulator on a loopback address of this process (127.<net>.x.y by the
// process ID, port 1717) and a data directory whose INI files point the
// driver at it, handed to VelkoSetDataPath. Any failure ends the process.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "adapter_sim.h"

extern "C" void VelkoSetDataPath(const char* path);

namespace velko_fuzz {

inline std::unique_ptr<velko_sim::AdapterSim> StartSimulatedAdapter(int net, velko_sim::AdapterSimOptions options,
                                                                    const std::string& internalIni,
                                                                    const std::string& mappingIni,
                                                                    std::string* dataDir = nullptr)
{
    const unsigned pid = static_cast<unsigned>(getpid());
    options.address = "127." + std::to_string(net) + "." + std::to_string(1 + pid % 250) + "." +
                      std::to_string(1 + (pid / 250) % 250);
    auto sim = std::make_unique<velko_sim::AdapterSim>(options);
    std::string error;
    if (!sim->Start(&error)) {
        std::fprintf(stderr, "simulated adapter: %s\n", error.c_str());
        std::exit(1);
    }
    char pattern[] = "/tmp/velko_fuzz_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) std::exit(1);
    const std::string dir = made;
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
        out << text;
    };
    write("pxdr32_internal.ini", internalIni);
    write("pxrn2map.ini", mappingIni);
    write("px2_ip_adr.ini", "[SELECTED]\nIP=" + options.address + "\nTYPE=1\n");
    VelkoSetDataPath(dir.c_str());
    if (dataDir != nullptr) *dataDir = dir;
    return sim;
}

}  // namespace velko_fuzz
