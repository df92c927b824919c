// An RP1210 host session for the end-to-end tests: an adapter simulator on
// this process's loopback address, a data directory holding the family's
// INI files that point the driver at it, and (ApiSession) one family library
// loaded with dlopen as an application loads it, its unprefixed exports at
// hand.
//
// The internal INI lists J1939 and CAN on device 1 (the CAN channel 1
// connection at 250 kbit/s, ID 215) and J1708 on no device; the mapping INI
// maps RP1210 devices 2 and 3 of J1939 and CAN, and device 2 of J1708, to
// device 1.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter_sim.h"
#include "support/family_library.h"
#include "support/loopback_address.h"
#include "support/process_threads.h"

namespace velko_test {

struct FamilyFiles {
    const char* internalIni;
    const char* mappingIni;
    const char* diagIni;
    const char* ipIni;
};

// The INI file names of the families: the WiFi families 1 to 3, and the
// Bluetooth families 4 to 6, which have no IP INI.
inline const FamilyFiles& FilesOf(int family)
{
    static const FamilyFiles px = {"pxdr32_internal.ini", "pxrn2map.ini", "PXRN2Diag.ini", "px2_ip_adr.ini"};
    static const FamilyFiles kv = {"kov7r32_internal.ini", "kov7map.ini", "KOV7Diag.ini", "kv7_ip_adr.ini"};
    static const FamilyFiles fq = {"frdr32_internal.ini", "frd3map.ini", "FRD3Diag.ini", "fq3_ip_adr.ini"};
    static const FamilyFiles osr = {"osrr32_internal.ini", "osrmap.ini", "OSRDiag.ini", nullptr};
    static const FamilyFiles tvx = {"tvxr32_internal.ini", "tvxmap.ini", "TVMDiag.ini", nullptr};
    static const FamilyFiles osr16 = {"osr16r32_internal.ini", "osr16map.ini", "OSR16Diag.ini", nullptr};
    switch (family) {
    case 2: return kv;
    case 3: return fq;
    case 4: return osr;
    case 5: return tvx;
    case 6: return osr16;
    default: return px;
    }
}

// The host's side of a session without the library: the simulated adapter
// of a family on this process's loopback address and a data directory whose
// INI files point the driver at it (a Bluetooth adapter, options.bluetooth,
// is reached through the stand-in Bluetooth classes, routed by the host to
// address and port). A host in another process (the
// native host program, a Java VM) loads the library itself.
class SimulatedHost {
public:
    explicit SimulatedHost(int family = 1, velko_sim::AdapterSimOptions options = {}) : m_files(FilesOf(family))
    {
        char pattern[] = "/tmp/velko_api_XXXXXX";
        m_dir = mkdtemp(pattern);
        options.address = UniqueLoopbackAddress();
        options.family = family;
        address = options.address;
        port = options.port;
        sim = std::make_unique<velko_sim::AdapterSim>(options);
        std::string error;
        started = sim->Start(&error);
        const std::string link = options.bluetooth ? "BT" : "WIFI";
        WriteFile(m_files.internalIni,
                  "[VendorInformation]\nProtocols=1,2,3\n\n"
                  "[ProtocolInformation1]\nProtocolString=J1939\nDevices=1\n\n"
                  "[ProtocolInformation2]\nProtocolString=CAN\nDevices=1\n\n"
                  "[ProtocolInformation3]\nProtocolString=J1708\nDevices=7\n\n"
                  "[DeviceInformation1]\nDeviceDescription=" +
                      link + " adapter, CAN channel 1\nDeviceParams=" + link + ",215\n");
        WriteFile(m_files.mappingIni,
                  "[J1939.2.1]\nDeviceID=1\n\n[J1939.3.1]\nDeviceID=1\n\n[CAN.2.1]\nDeviceID=1\n\n"
                  "[CAN.3.1]\nDeviceID=1\n\n[J1708.2.1]\nDeviceID=1\n");
        if (m_files.ipIni != nullptr) WriteFile(m_files.ipIni, "[SELECTED]\nIP=" + options.address + "\nTYPE=1\n");
    }

    ~SimulatedHost()
    {
        sim.reset();
        std::string command = "rm -rf '" + m_dir + "'";
        if (system(command.c_str()) != 0) {
            // Leaves the directory behind.
        }
    }

    SimulatedHost(const SimulatedHost&) = delete;
    SimulatedHost& operator=(const SimulatedHost&) = delete;

    void WriteFile(const std::string& name, const std::string& text) const
    {
        std::ofstream out(m_dir + "/" + name, std::ios::binary | std::ios::trunc);
        out << text;
    }
    // The diagnostic INI with the client log's keys.
    void WriteDiagIni(const std::string& keys) const { WriteFile(m_files.diagIni, "[VendorInformation]\n" + keys); }
    std::string ReadFile(const std::string& name) const
    {
        std::ifstream in(m_dir + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const FamilyFiles& Files() const { return m_files; }
    const std::string& DataDir() const { return m_dir; }

    std::unique_ptr<velko_sim::AdapterSim> sim;
    bool started = false;
    // The simulator's loopback address and port.
    std::string address;
    int port = 0;

private:
    FamilyFiles m_files;
    std::string m_dir;
};

// A session of the WiFi family of library ("pxdr32" or "kov7r32"): the
// simulated host with the library loaded in this process.
class ApiSession : public SimulatedHost, public Rp1210Exports {
public:
    explicit ApiSession(const std::string& library = "pxdr32", velko_sim::AdapterSimOptions options = {},
                        bool unloadable = false)
        : SimulatedHost(library == "kov7r32" ? 2 : 1, options)
    {
        lib = std::make_unique<FamilyLibrary>(library, unloadable);
        lib->Get<SetPathFn>("VelkoSetDataPath")(DataDir().c_str());
        LookUp(*lib);
    }

    ~ApiSession()
    {
        lib.reset();  // an unloadable library disconnects every client left
    }

    std::unique_ptr<FamilyLibrary> lib;
};

// An RP1210 J1939 message: PGN (3 bytes, least significant first),
// how/priority, source, destination, data.
inline std::vector<uint8_t> J1939(uint32_t pgn, uint8_t priority, uint8_t source, uint8_t destination,
                                  const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> m = {static_cast<uint8_t>(pgn), static_cast<uint8_t>(pgn >> 8),
                              static_cast<uint8_t>(pgn >> 16), priority, source, destination};
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

}  // namespace velko_test
