// Test support for the device multiplexer: a client that attaches to a
// device as a real client does (transmit ring, table slot, device
// reference), an environment with the family's internal INI in a private
// directory and the scripted link behind every device, and test-only J1939
// and OBD engines that record what the device hands them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rp1210/protocol_numbers.h"
#include "core/device.h"
#include "core/engine_interfaces.h"
#include "process_threads.h"
#include "recording_client.h"
#include "scripted_physical_device.h"
#include "wait_until.h"

namespace velko_test {

// A client of the device tests: owns a transmit ring, releases its device
// when its last reference goes, and can hold the receive thread inside
// PutMessage or check, from another thread, that no device lock is held
// while the device calls it.
class DeviceTestClient : public RecordingClient {
public:
    explicit DeviceTestClient(velko_rp1210::RP1210_PROTOCOL protocol, uint16_t deviceId = 2,
                              int32_t txSize = 8192);
    ~DeviceTestClient() override;

    using CClient::SetDevice;

    // While blocked, PutMessage waits (after recording the call).
    void BlockPutMessage(bool block);
    // Waits until at least count calls of op are recorded; false after
    // timeoutMs.
    bool WaitFor(ClientCall::Op op, size_t count, int timeoutMs);

    // Probing: every call of the device into this client tests whether the
    // calling thread holds `device`'s lock. Counts of probed calls and of
    // those made with the lock held.
    void ProbeDeviceLock(velko_rp1210::CDevice* device) { m_probe.store(device); }
    // Probes one more lock besides the device's (an engine's, say).
    void ProbeLockToo(DCriticalSection* section) { m_probeOther.store(section); }
    int ProbedCalls() const { return m_probed.load(); }
    int CallsUnderDeviceLock() const { return m_underLock.load(); }

    short Notify(unsigned char handle, short status) override;
    void PutMessage(velko_rp1210::BufferMsg* frame) override;
    void PutCommand(unsigned char* reply, short length) override;
    short HWStatusChange(short error) override;
    void RestoreDevFilters() override;
    void CheckTimer() override;
    short SetJ1939Address(unsigned char address, short state) override;
    short SendCommand(short command, char* data, short length, int internal) override;

protected:
    void FinalRelease() override;

private:
    void Probe();

    RING_ID m_ring;
    std::atomic<velko_rp1210::CDevice*> m_probe{nullptr};
    std::atomic<DCriticalSection*> m_probeOther{nullptr};
    std::atomic<int> m_probed{0};
    std::atomic<int> m_underLock{0};
    std::mutex m_gateLock;  // guards m_blocked
    std::condition_variable m_gate;
    bool m_blocked = false;
};

// A J1939 engine that records the frames the device hands it.
class FakeJ1939Engine : public velko_rp1210::IJ1939Engine {
public:
    FakeJ1939Engine(velko_rp1210::RP1210_PROTOCOL can, velko_rp1210::RP1210_PROTOCOL j1939) : can(can), j1939(j1939) {}
    ~FakeJ1939Engine() override;

    short Init() override { return initResult; }
    void Kill() override { killed.store(true); }
    short PutCanMsg(velko_rp1210::BufferMsg* frame) override;
    short PutMsg(velko_rp1210::BufferMsg* frame) override;
    short ProtectAddress(short, unsigned char, unsigned char*, short) override { return 0; }
    bool HoldsTransfer(unsigned char, unsigned char) override { return false; }

    std::vector<std::vector<uint8_t>> CanFrames();
    std::vector<std::vector<uint8_t>> Messages();

    const velko_rp1210::RP1210_PROTOCOL can;
    const velko_rp1210::RP1210_PROTOCOL j1939;
    short initResult = 0;
    std::atomic<bool> killed{false};

private:
    std::mutex m_lock;  // guards the records
    std::vector<std::vector<uint8_t>> m_canFrames;
    std::vector<std::vector<uint8_t>> m_messages;
};

// An OBD engine that counts references and records what it is handed.
class FakeObdEngine : public velko_rp1210::IObdEngine {
public:
    ~FakeObdEngine() override;
    int Init(wchar_t*, velko_rp1210::CDevice*) override { return initResult; }
    int AddRef() override { return ++refs; }
    int Release() override { return --refs; }
    void PutOBDMessage(velko_rp1210::BufferMsg*) override { ++messages; }
    int PutOBDCommandMsg(velko_rp1210::BufferMsg*) override
    {
        ++commands;
        return 0;
    }

    int initResult = 1;
    std::atomic<int> refs{0};
    std::atomic<int> messages{0};
    std::atomic<int> commands{0};
};

struct FactoryCall {
    short deviceId = 0;
    bool paramsNull = true;
    std::wstring deviceParams;
    std::wstring protocolParams;
};

// One per test: writes the internal INI of family 5 ("tvxr32_internal.ini")
// into a private directory, makes it the INI directory, and makes every new
// device's link a ScriptedPhysicalDevice. The test engines are installed on
// request.
class DeviceTestEnv {
public:
    // The internal INI every test starts with: devices 2 and 3 of type BT1
    // (parameters abc and def), device 4 of type W1, device 5 without
    // parameters; most protocols listed for 2 and 3.
    static const char* const kDefaultIni;

    DeviceTestEnv();
    ~DeviceTestEnv();

    DeviceTestEnv(const DeviceTestEnv&) = delete;
    DeviceTestEnv& operator=(const DeviceTestEnv&) = delete;

    void WriteInternalIni(const std::string& text);
    const std::string& Directory() const { return m_dir; }

    // The state the next link made will use (scriptable before it exists).
    std::shared_ptr<ScriptedLinkState> NextLink();
    // The state of the last link made (null before any).
    std::shared_ptr<ScriptedLinkState> LastLink();
    std::vector<FactoryCall> FactoryCalls();
    void SetFactoryFails(bool fails);
    // The firmware version of links made from now on (0: none).
    void SetFirmwareVersion(double version);

    void InstallJ1939Engines();
    void InstallObdEngine();
    std::vector<FakeJ1939Engine*> J1939Engines();
    std::vector<FakeObdEngine*> ObdEngines();

    // A client of protocol on deviceId listed in the client table and
    // attached through CDevice::GetDevice and CDevice::Connect as a real
    // client does; *result gets 0 or the failure code, and on failure the
    // client is already gone (returns null).
    DeviceTestClient* Connect(const char* protocolName, velko_rp1210::RP1210_PROTOCOL protocol, short deviceId,
                              short* result = nullptr, bool driverPacketizes = true, int32_t txSize = 8192);
    // Detaches the client as a real disconnect does and drops the last
    // reference (which releases the device).
    void Disconnect(DeviceTestClient* client);

    static velko_rp1210::CPhysicalDevice* MakeLink(short deviceId, const wchar_t* deviceParams,
                                                   const wchar_t* protocolParams);
    static velko_rp1210::IJ1939Engine* MakeJ1939(velko_rp1210::CDevice& device, velko_rp1210::RP1210_PROTOCOL can,
                                                 velko_rp1210::RP1210_PROTOCOL j1939);
    static velko_rp1210::IObdEngine* MakeObd();

private:
    std::string m_dir;
    std::mutex m_lock;  // guards the members below
    std::shared_ptr<ScriptedLinkState> m_next;
    std::shared_ptr<ScriptedLinkState> m_last;
    std::vector<FactoryCall> m_factoryCalls;
    bool m_factoryFails = false;
    double m_firmware = 0;
    std::vector<FakeJ1939Engine*> m_j1939;
    std::vector<FakeObdEngine*> m_obd;
};

// A received data frame: type 1, protocol, big-endian length, device ID,
// client ID, handle, a 4-byte timestamp and the data.
std::vector<uint8_t> RxFrame(uint8_t protocol, const std::vector<uint8_t>& data, uint8_t clientId = 0xFF,
                             uint8_t handle = 0, uint8_t type = 1);
// A hardware status report 06 FF 00 18 with these 24 bytes.
std::vector<uint8_t> StatusFrame(const std::vector<uint8_t>& status);

}  // namespace velko_test
