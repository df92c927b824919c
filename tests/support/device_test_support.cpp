#include "device_test_support.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <thread>

#include "rp1210/vci_type.h"
#include "core/device_registry.h"
#include "core/ini_names.h"

namespace velko_test {

using namespace velko_rp1210;

namespace {

// The factories are installed as plain function pointers and carry no context, so they reach the
// current environment through this pointer. It has room for one environment at a time and is null
// while none exists.
std::atomic<DeviceTestEnv*> s_env{nullptr};

}  // namespace

// ---------------------------------------------------------------------------
// DeviceTestClient

DeviceTestClient::DeviceTestClient(RP1210_PROTOCOL protocol, uint16_t deviceId, int32_t txSize)
    : m_ring(RingCreate(txSize))
{
    SetProtocol(protocol);
    SetDeviceId(deviceId);
    SetDriverPacketizes(true);
    SetTxRing(m_ring);
}

DeviceTestClient::~DeviceTestClient()
{
    // The base class destructor runs after this body, so the ring is taken away from it before
    // being deleted.
    SetTxRing(nullptr);
    RingDelete(m_ring);
}

// The device reference is given back while the client still exists. The object then deletes
// itself, so clients have to be created with new and nothing may touch them afterwards.
void DeviceTestClient::FinalRelease()
{
    if (CDevice* device = Device()) {
        device->ReleaseDevice();
    }
    delete this;
}

void DeviceTestClient::BlockPutMessage(bool block)
{
    {
        // The flag changes under the lock so that PutMessage cannot test the old value, miss the
        // notification and then sleep on.
        std::lock_guard<std::mutex> hold(m_gateLock);
        m_blocked = block;
    }
    m_gate.notify_all();
}

bool DeviceTestClient::WaitFor(ClientCall::Op op, size_t count, int timeoutMs)
{
    return WaitUntil([&] { return Count(op) >= count; }, timeoutMs);
}

// Checks the device's lock and the optional second one for the calling thread. Without a device to
// probe nothing is counted, even when a second lock is set. A call made with both locks held still
// adds just 1 to each counter.
void DeviceTestClient::Probe()
{
    CDevice* device = m_probe.load();
    if (device == nullptr) {
        return;
    }
    // Whether the calling thread holds the lock: the owner a recursive
    // mutex of the C library records (another thread may hold it meanwhile
    // without the call being made under it).
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    // Trying to lock would prove nothing here, since a recursive mutex lets its owner in again.
    // Comparing the recorded owner with the kernel thread ID answers for this thread alone, but
    // ties the code to the mutex layout of glibc.
    bool held = false;
    for (DCriticalSection* section : {device->Section(), m_probeOther.load()}) {
        if (section != nullptr && section->NativeHandle()->__data.__owner == self) {
            held = true;
        }
    }
    m_probed.fetch_add(1);
    if (held) {
        m_underLock.fetch_add(1);
    }
}

short DeviceTestClient::Notify(unsigned char handle, short status)
{
    // Probing comes before recording, so a test that has waited for the recorded call finds it
    // already counted.
    Probe();
    return RecordingClient::Notify(handle, status);
}

void DeviceTestClient::PutMessage(BufferMsg* frame)
{
    Probe();
    // Recording before the wait lets a test use WaitFor to learn that the receive thread has
    // arrived at the gate. The gate lock is taken only afterwards, and the wait gives it up while
    // sleeping, so BlockPutMessage(false) can get in.
    RecordingClient::PutMessage(frame);
    std::unique_lock<std::mutex> hold(m_gateLock);
    m_gate.wait(hold, [this] { return !m_blocked; });
}

void DeviceTestClient::PutCommand(unsigned char* reply, short length)
{
    Probe();
    RecordingClient::PutCommand(reply, length);
}

short DeviceTestClient::HWStatusChange(short error)
{
    Probe();
    return RecordingClient::HWStatusChange(error);
}

void DeviceTestClient::RestoreDevFilters()
{
    Probe();
    RecordingClient::RestoreDevFilters();
}

void DeviceTestClient::CheckTimer()
{
    Probe();
    RecordingClient::CheckTimer();
}

short DeviceTestClient::SetJ1939Address(unsigned char address, short state)
{
    Probe();
    return RecordingClient::SetJ1939Address(address, state);
}

short DeviceTestClient::SendCommand(short command, char* data, short length, int internal)
{
    Probe();
    return RecordingClient::SendCommand(command, data, length, internal);
}

// ---------------------------------------------------------------------------
// Engines

FakeJ1939Engine::~FakeJ1939Engine() = default;

short FakeJ1939Engine::PutCanMsg(BufferMsg* frame)
{
    // A negative length marks a frame that fails the check. It is not recorded, yet the result is
    // 0 all the same, so a test notices it only by its absence from CanFrames.
    int32_t length = CheckedFrameLength(frame, kMaxFrameSize);
    if (length >= 0) {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(frame);
        std::lock_guard<std::mutex> hold(m_lock);
        m_canFrames.emplace_back(bytes, bytes + kFramePrefixSize + length);
    }
    return 0;
}

// Records the message, then overwrites the caller's buffer with a fixed frame and returns its
// size. The copy has to come first, and the buffer needs room for 19 bytes however short the
// message was. A message that fails the length check is answered in the same way.
short FakeJ1939Engine::PutMsg(BufferMsg* frame)
{
    int32_t length = CheckedFrameLength(frame, kMaxFrameSize);
    if (length >= 0) {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(frame);
        std::lock_guard<std::mutex> hold(m_lock);
        m_messages.emplace_back(bytes, bytes + kFramePrefixSize + length);
    }
    // The announcement of a broadcast transfer, on the CAN twin.
    static const uint8_t kAnnouncement[19] = {1, 3, 0x00, 0x0F, 2, 0, 0, 0x98, 0xEC, 0xFF, 0x21,
                                              0x20, 0x14, 0x00, 0x03, 0xFF, 0x00, 0xEF, 0x00};
    memcpy(frame, kAnnouncement, sizeof kAnnouncement);
    frame->protocol = static_cast<uint8_t>(can);
    return 19;
}

std::vector<std::vector<uint8_t>> FakeJ1939Engine::CanFrames()
{
    // Returns a copy made under the lock, so the test can go through it while the device keeps
    // adding frames.
    std::lock_guard<std::mutex> hold(m_lock);
    return m_canFrames;
}

std::vector<std::vector<uint8_t>> FakeJ1939Engine::Messages()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_messages;
}

FakeObdEngine::~FakeObdEngine() = default;

// ---------------------------------------------------------------------------
// DeviceTestEnv

const char* const DeviceTestEnv::kDefaultIni =
    "[VendorInformation]\n"
    "Protocols=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16\n"
    "[ProtocolInformation1]\nProtocolString=J1939\nDevices=2,3\n"
    "[ProtocolInformation2]\nProtocolString=CAN\nDevices=2,3\n"
    "[ProtocolInformation3]\nProtocolString=J1708\nDevices=2,3\n"
    "[ProtocolInformation4]\nProtocolString=ISO15765\nDevices=2,3\n"
    "[ProtocolInformation5]\nProtocolString=J1939_CH2\nDevices=2,3\n"
    "[ProtocolInformation6]\nProtocolString=CAN_CH2\nDevices=2,3\n"
    "[ProtocolInformation7]\nProtocolString=CAN_CH3\nDevices=2,3\n"
    "[ProtocolInformation8]\nProtocolString=CAN_CH4\nDevices=2,3\n"
    "[ProtocolInformation9]\nProtocolString=J1939_CH4\nDevices=2,3\n"
    "[ProtocolInformation10]\nProtocolString=KWP2000\nDevices=2,3\n"
    "[ProtocolInformation11]\nProtocolString=OBDII\nDevices=2,3\n"
    "[ProtocolInformation12]\nProtocolString=ANALOG_IN_1\nDevices=2,3\n"
    "[ProtocolInformation13]\nProtocolString=ISO9141\nDevices=2,3\n"
    "[ProtocolInformation14]\nProtocolString=J1850\nDevices=2,3,4,5\n"
    "[ProtocolInformation15]\nProtocolString=J1939_CH3\nDevices=2,3\n"
    "[ProtocolInformation16]\nProtocolString=CAN_CH2\nDevices=2,3\n"
    "[DeviceInformation2]\nDeviceParams=BT1,abc\n"
    "[DeviceInformation3]\nDeviceParams=BT1,def\n"
    "[DeviceInformation4]\nDeviceParams=W1\n"
    "[ProtocolInformation-1]\nProtocolParams=pp\n";

DeviceTestEnv::DeviceTestEnv() : m_next(std::make_shared<ScriptedLinkState>())
{
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/velko_device_test_XXXXXX";
    const char* dir = mkdtemp(pattern);
    m_dir = dir != nullptr ? std::string(dir) + "/" : std::string("/tmp/");
    std::wstring wide(m_dir.begin(), m_dir.end());
    SetIniDirectory(wide.c_str());
    StoreVciType(5);
    WriteInternalIni(kDefaultIni);
    // The environment is published before the factory is installed, because MakeLink returns null
    // when it finds no environment.
    s_env.store(this);
    SetLinkFactoryOverride(&DeviceTestEnv::MakeLink);
}

DeviceTestEnv::~DeviceTestEnv()
{
    // The makers are removed before the pointer is cleared, the reverse of the constructor's
    // order, so a new device no longer gets directed here.
    SetLinkFactoryOverride(nullptr);
    CDevice::SetJ1939EngineMaker(nullptr);
    CDevice::SetObdEngineMaker(nullptr);
    s_env.store(nullptr);
    // rmdir removes only an empty directory, so the INI file has to go first.
    std::remove((m_dir + "tvxr32_internal.ini").c_str());
    rmdir(m_dir.c_str());
}

void DeviceTestEnv::WriteInternalIni(const std::string& text)
{
    std::ofstream out(m_dir + "tvxr32_internal.ini", std::ios::trunc);
    out << text;
}

std::shared_ptr<ScriptedLinkState> DeviceTestEnv::NextLink()
{
    // The returned state stays the same object when a link takes it over: a pointer fetched before
    // the connect equals LastLink() after it.
    std::lock_guard<std::mutex> hold(m_lock);
    return m_next;
}

std::shared_ptr<ScriptedLinkState> DeviceTestEnv::LastLink()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_last;
}

std::vector<FactoryCall> DeviceTestEnv::FactoryCalls()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_factoryCalls;
}

void DeviceTestEnv::SetFactoryFails(bool fails)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_factoryFails = fails;
}

void DeviceTestEnv::SetFirmwareVersion(double version)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_firmware = version;
}

void DeviceTestEnv::InstallJ1939Engines()
{
    CDevice::SetJ1939EngineMaker(&DeviceTestEnv::MakeJ1939);
}

void DeviceTestEnv::InstallObdEngine()
{
    CDevice::SetObdEngineMaker(&DeviceTestEnv::MakeObd);
}

std::vector<FakeJ1939Engine*> DeviceTestEnv::J1939Engines()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_j1939;
}

std::vector<FakeObdEngine*> DeviceTestEnv::ObdEngines()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_obd;
}

CPhysicalDevice* DeviceTestEnv::MakeLink(short deviceId, const wchar_t* deviceParams, const wchar_t* protocolParams)
{
    DeviceTestEnv* env = s_env.load();
    if (env == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(env->m_lock);
    FactoryCall call;
    call.deviceId = deviceId;
    call.paramsNull = deviceParams == nullptr;
    call.deviceParams = deviceParams != nullptr ? deviceParams : L"";
    call.protocolParams = protocolParams != nullptr ? protocolParams : L"";
    // The call is recorded before the failure switch is looked at, so refused attempts show up in
    // FactoryCalls too.
    env->m_factoryCalls.push_back(call);
    // A refused attempt leaves m_next alone, so whatever the test scripted there serves the next
    // link that is made.
    if (env->m_factoryFails) {
        return nullptr;
    }
    auto* link = new ScriptedPhysicalDevice(env->m_next);
    if (env->m_firmware > 0) {
        link->SetFirmwareVersion(env->m_firmware);
    }
    // The used state moves to m_last and a fresh one takes its place, so two links never share a
    // script.
    env->m_last = env->m_next;
    env->m_next = std::make_shared<ScriptedLinkState>();
    return link;
}

IJ1939Engine* DeviceTestEnv::MakeJ1939(CDevice&, RP1210_PROTOCOL can, RP1210_PROTOCOL j1939)
{
    DeviceTestEnv* env = s_env.load();
    auto* engine = new FakeJ1939Engine(can, j1939);
    if (env != nullptr) {
        std::lock_guard<std::mutex> hold(env->m_lock);
        // The environment keeps a bare pointer for inspection and never deletes the engine.
        env->m_j1939.push_back(engine);
    }
    return engine;
}

IObdEngine* DeviceTestEnv::MakeObd()
{
    DeviceTestEnv* env = s_env.load();
    // The engine starts with 0 references, and its Release only counts down without deleting, so
    // its counters can still be read after the last reference is dropped.
    auto* engine = new FakeObdEngine;
    if (env != nullptr) {
        std::lock_guard<std::mutex> hold(env->m_lock);
        env->m_obd.push_back(engine);
    }
    return engine;
}

DeviceTestClient* DeviceTestEnv::Connect(const char* protocolName, RP1210_PROTOCOL protocol, short deviceId,
                                         short* result, bool driverPacketizes, int32_t txSize)
{
    auto* client = new DeviceTestClient(protocol, static_cast<uint16_t>(deviceId), txSize);
    client->SetDriverPacketizes(driverPacketizes);
    short code = client->Join();
    // Join returns either a slot below kMaxClients or an error code from there upwards. On an
    // error the client has no slot and no device yet, so dropping the reference is enough.
    if (code >= CConnections::kMaxClients) {
        client->Release();
        if (result != nullptr) {
            *result = code;
        }
        return nullptr;
    }
    short error = 0;
    CDevice* device = CDevice::GetDevice(protocolName, deviceId, &error);
    // Without a device the code is GetDevice's error, or 134 if it reported none, so a missing
    // device can never look like success.
    code = device == nullptr ? (error != 0 ? error : 134) : 0;
    if (device != nullptr) {
        // The device is set before Connect is tried, so that FinalRelease gives its reference back
        // even when Connect fails.
        client->SetDevice(device);
        code = device->Connect(client);
    }
    if (result != nullptr) {
        *result = code;
    }
    if (code != 0) {
        // Join has succeeded by now, so the client must disconnect before its reference is
        // dropped.
        client->Disconnect();
        client->Release();
        return nullptr;
    }
    return client;
}

void DeviceTestEnv::Disconnect(DeviceTestClient* client)
{
    if (CDevice* device = client->Device()) {
        device->Disconnect(client);
    }
    client->Disconnect();
    // Other threads may still hold references for a moment. Waiting for the count to fall to 1
    // makes the Release below the final one, so the device is released on this thread. After 10
    // seconds it goes on regardless.
    WaitUntil([&] { return client->RefCount() <= 1; }, 10000);
    client->Release();
}

// ---------------------------------------------------------------------------

std::vector<uint8_t> RxFrame(uint8_t protocol, const std::vector<uint8_t>& data, uint8_t clientId, uint8_t handle,
                             uint8_t type)
{
    // The length covers three ID bytes, the 4-byte timestamp and the data, but not the four bytes
    // up to and including the length field. Two data bytes give length 9 and a frame of 13 bytes.
    const size_t length = 3 + 4 + data.size();
    std::vector<uint8_t> frame = {type, protocol, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                                  2, clientId, handle, 0x00, 0x01, 0x02, 0x03};
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

std::vector<uint8_t> StatusFrame(const std::vector<uint8_t>& status)
{
    std::vector<uint8_t> frame = {6, 0xFF, 0x00, 0x18};
    frame.insert(frame.end(), status.begin(), status.end());
    // Brings the frame to 4 + 24 bytes whatever was passed: 2 status bytes are followed by 22
    // zeros, and anything beyond 24 is cut off.
    frame.resize(28, 0);
    return frame;
}

}  // namespace velko_test
