// A real Java VM in the test process for the tests of the Java bridge and
// the Bluetooth link: started once per process (CTest runs each test case in
// a process of its own) with -Xcheck:jni and the stand-in Android Bluetooth
// classes on its class path, then handed to the library's JNI_OnLoad.
//
// Everything the VM prints goes through a hook and is kept, so a test can
// fail on any -Xcheck:jni warning (JvmFixture does so at its end).
#pragma once

#include <jni.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velko_test {

// The process's VM, created on first use; the calling thread stays attached.
JavaVM* TestJavaVM();
// The calling thread's environment (attaching a thread the VM does not know,
// as a host would; such a thread must DetachCurrentThread before it ends).
JNIEnv* TestEnv();
// What the VM has printed so far.
std::string JvmOutput();
// Whether the VM has printed a -Xcheck:jni warning (or any "WARNING").
bool JvmWarned();

// Static calls on com.velko.rp1210.test.BluetoothRig, the stand-ins' control.
namespace rig {
void SetAdapter(bool present);
void SetEnabled(bool on);
void SetFailLookups(bool fail);
// While set, the stand-in sockets' reads wait inside Java (the reading
// thread held up); StalledReaders counts the threads waiting so.
void SetReadsStalled(bool stalled);
int StalledReaders();
// While set, every close of a stand-in socket waits inside Java before it
// closes anything; StalledClosers counts the threads waiting so.
void SetClosesStalled(bool stalled);
int StalledClosers();
void Route(const std::string& address, int channel, const std::string& host, int port);
void ClearRoutes();
// A null name or address: pass nullptr.
void AddBonded(const char* name, const char* address);
int ConnectCount();
int CloseCount();
int WriteCount();
int FlushCount();
// The byte counts of the sockets' writes from the from-th on, in order.
std::vector<int> WriteSizes(size_t from = 0);
std::string LastConnect();
int ThreadCount();
}  // namespace rig

// Starts the VM in SetUp and fails a test whose run made the VM warn.
class JvmFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    JNIEnv* env = nullptr;
};

}  // namespace velko_test
