// One of the driver's family libraries loaded as a host loads it: dlopen with
// RTLD_LOCAL from the build's library directory, its exports looked up by
// name. Header-only, so that VELKO_TEST_LIBRARY_DIR comes from the test.
#pragma once

#include <dlfcn.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velko_test {

class FamilyLibrary {
public:
    // name without "lib" and ".so", e.g. "pxdr32". The library stays mapped
    // until the process ends (its static objects are destroyed then) unless
    // it is unloadable: a few locks of the driver are never freed by design,
    // and a leak checker reports them as lost once the library is unmapped.
    explicit FamilyLibrary(const std::string& name, bool unloadable = false)
    {
        std::string path = std::string(VELKO_TEST_LIBRARY_DIR) + "/lib" + name + ".so";
        m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | (unloadable ? 0 : RTLD_NODELETE));
        if (m_handle == nullptr) {
            const char* error = dlerror();
            throw std::runtime_error("cannot load " + path + ": " + (error != nullptr ? error : "?"));
        }
    }
    ~FamilyLibrary()
    {
        if (m_handle != nullptr) dlclose(m_handle);
    }
    FamilyLibrary(const FamilyLibrary&) = delete;
    FamilyLibrary& operator=(const FamilyLibrary&) = delete;

    // The export of that name as a function pointer of type Fn; throws when
    // the library does not export it.
    template <typename Fn>
    Fn Get(const std::string& symbol) const
    {
        void* address = dlsym(m_handle, symbol.c_str());
        if (address == nullptr) throw std::runtime_error("no export " + symbol);
        return reinterpret_cast<Fn>(address);
    }

    bool Exports(const std::string& symbol) const { return dlsym(m_handle, symbol.c_str()) != nullptr; }

    // Unloads an unloadable library now (its static objects are destroyed).
    void Unload()
    {
        if (m_handle != nullptr) dlclose(m_handle);
        m_handle = nullptr;
    }

private:
    void* m_handle = nullptr;
};

// The RP1210 signatures of the exports.
using ClientConnectFn = short (*)(void*, short, char*, long, long, short);
using ClientDisconnectFn = short (*)(short);
using SendMessageFn = short (*)(short, char*, short, short, short);
using ReadMessageFn = short (*)(short, char*, short, short);
using SendCommandFn = short (*)(short, short, char*, short);
using GetHardwareStatusFn = short (*)(short, char*, short, short);
using IoctlFn = short (*)(short, unsigned long, void*, void*);
using GetErrorMsgFn = short (*)(short, char*);
using GetLastErrorMsgFn = short (*)(short, int*, char*, short);
using ReadVersionFn = void (*)(char*, char*, char*, char*);
using ReadDetailedVersionFn = short (*)(short, char*, char*, char*);
using ReadSerialNumberFn = short (*)(short, char*);
using SetPathFn = void (*)(const char*);

// The RP1210 exports a host session calls, looked up in one library, and
// the calls a host's session makes of them.
struct Rp1210Exports {
    short Connect(const std::string& protocol = "J1939", short device = 2, long rxSize = 0)
    {
        std::string text = protocol;
        return connect(nullptr, device, &text[0], 0, rxSize, 0);
    }
    // Lets every message through the client's filters.
    short PassAll(short client) { return command(3, client, nullptr, 0); }

    // Reads one record into a buffer of `capacity` bytes, polling up to
    // timeoutMs; its length (0 when none came, negative for an error).
    short ReadWithin(short client, std::vector<uint8_t>& record, int timeoutMs, size_t capacity = 4096)
    {
        record.assign(capacity, 0);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        short length = 0;
        while (true) {
            length = read(client, reinterpret_cast<char*>(record.data()), static_cast<short>(record.size()), 0);
            if (length != 0 || std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        record.resize(length > 0 ? static_cast<size_t>(length) : 0);
        return length;
    }

    void LookUp(const FamilyLibrary& lib)
    {
        connect = lib.Get<ClientConnectFn>("RP1210_ClientConnect");
        disconnect = lib.Get<ClientDisconnectFn>("RP1210_ClientDisconnect");
        send = lib.Get<SendMessageFn>("RP1210_SendMessage");
        read = lib.Get<ReadMessageFn>("RP1210_ReadMessage");
        command = lib.Get<SendCommandFn>("RP1210_SendCommand");
        hardwareStatus = lib.Get<GetHardwareStatusFn>("RP1210_GetHardwareStatus");
        ioctl = lib.Get<IoctlFn>("RP1210_Ioctl");
        detailedVersion = lib.Get<ReadDetailedVersionFn>("RP1210_ReadDetailedVersion");
        serialNumber = lib.Get<ReadSerialNumberFn>("RP1210_ReadSerialNumber");
    }

    ClientConnectFn connect = nullptr;
    ClientDisconnectFn disconnect = nullptr;
    SendMessageFn send = nullptr;
    ReadMessageFn read = nullptr;
    SendCommandFn command = nullptr;
    GetHardwareStatusFn hardwareStatus = nullptr;
    IoctlFn ioctl = nullptr;
    ReadDetailedVersionFn detailedVersion = nullptr;
    ReadSerialNumberFn serialNumber = nullptr;
};

}  // namespace velko_test
