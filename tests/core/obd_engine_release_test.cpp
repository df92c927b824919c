// The process's OBD engine goes with its last "OBDII" client; a device whose
// receive or transmit thread is handing that engine a frame at that moment
// (under the device's lock) keeps it until the call has returned.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/device.h"
#include "core/device_registry.h"
#include "support/device_test_support.h"

using namespace velko_rp1210;
using velko_test::DeviceTestClient;
using velko_test::DeviceTestEnv;
using velko_test::RxFrame;
using velko_test::WaitUntil;

namespace {

// Lives outside the engine, so opening it never touches a deleted engine.
struct Gate {
    std::mutex lock;  // guards open and released
    std::condition_variable changed;
    bool open = false;
    bool released = false;  // the engine's last reference is gone
    std::atomic<int> entered{0};
    std::atomic<int> left{0};
    // Calls still running inside the engine when it was deleted (-1: not
    // deleted).
    std::atomic<int> runningAtDelete{-1};
};
Gate s_gate;

// An engine whose PutOBDMessage waits at the gate; its destructor notes
// whether a call was still running in it.
class GatedObdEngine : public IObdEngine {
public:
    ~GatedObdEngine() override { s_gate.runningAtDelete.store(s_gate.entered.load() - s_gate.left.load()); }
    int Init(wchar_t*, CDevice*) override { return 1; }
    int AddRef() override { return ++m_refs; }
    int Release() override
    {
        const int refs = --m_refs;
        if (refs == 0) {
            std::lock_guard<std::mutex> hold(s_gate.lock);
            s_gate.released = true;
            s_gate.changed.notify_all();
        }
        return refs;
    }
    void PutOBDMessage(BufferMsg*) override
    {
        s_gate.entered.fetch_add(1);
        {
            std::unique_lock<std::mutex> hold(s_gate.lock);
            s_gate.changed.wait(hold, [] { return s_gate.open; });
        }
        s_gate.left.fetch_add(1);
    }
    int PutOBDCommandMsg(BufferMsg*) override { return 0; }

private:
    std::atomic<int> m_refs{0};
};

IObdEngine* MakeGatedEngine()
{
    return new GatedObdEngine;
}

}  // namespace

TEST(ObdEngineRelease, TheLastReferenceWaitsForACallOnAnotherDevicesThread)
{
    DeviceTestEnv env;
    CDevice::SetObdEngineMaker(&MakeGatedEngine);
    env.WriteInternalIni(
        "[VendorInformation]\nProtocols=1,2\n"
        "[ProtocolInformation1]\nProtocolString=OBDII\nDevices=2\n"
        "[ProtocolInformation2]\nProtocolString=J1850\nDevices=3\n"
        "[DeviceInformation2]\nDeviceParams=BT1,abc\n"
        "[DeviceInformation3]\nDeviceParams=BT2,def\n");
    DeviceTestClient* obd = env.Connect("OBDII", RP1210_OBDII, 2);
    ASSERT_NE(obd, nullptr);
    DeviceTestClient* vehicle = env.Connect("J1850", RP1210_J1850_VPW, 3);
    ASSERT_NE(vehicle, nullptr);
    auto vehicleLink = env.LastLink();
    CDevice* vehicleDevice = vehicle->Device();
    ASSERT_NE(vehicleDevice, obd->Device());

    // The engine uses the second device as its vehicle link.
    IObdEngine* engine = GetOBDInstance();
    ASSERT_NE(engine, nullptr);
    vehicleDevice->m_pActiveOBD.store(engine);

    ASSERT_EQ(vehicleLink->Inject(RxFrame(RP1210_J1850_VPW, {0x48, 0x6B, 0x10, 0x41})), 0);
    ASSERT_TRUE(WaitUntil([] { return s_gate.entered.load() == 1; }, 5000));

    // The gate opens a while after the engine's last reference is gone: the
    // deletion that follows the release must wait for the call. (A release
    // that did not wait would delete the engine within microseconds of the
    // release; the 200 ms are the margin by which the gate opens later.)
    std::thread open([] {
        {
            std::unique_lock<std::mutex> hold(s_gate.lock);
            s_gate.changed.wait(hold, [] { return s_gate.released; });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        {
            std::lock_guard<std::mutex> hold(s_gate.lock);
            s_gate.open = true;
        }
        s_gate.changed.notify_all();
    });
    env.Disconnect(obd);  // the engine's last reference
    EXPECT_EQ(s_gate.runningAtDelete.load(), 0) << "deleted with a call running in it (-1: not deleted)";
    EXPECT_EQ(s_gate.left.load(), 1);
    EXPECT_EQ(vehicleDevice->m_pActiveOBD.load(), nullptr);
    open.join();

    env.Disconnect(vehicle);
    EXPECT_EQ(DeviceCount(), 0);
}
