// The Java Bluetooth bridge in a real Java VM, against the stand-in Android
// classes whose RFCOMM socket is a loopback TCP connection to a small peer
// of the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "java_vm.h"
#include "links/java_bridge/bluetooth_adapter_calls.h"
#include "links/java_bridge/bluetooth_device.h"
#include "links/java_bridge/jni_helper.h"
#include "support/loopback_address.h"

using namespace velko_test;

namespace {

// The bytes cover the cases the text form can get wrong: values below 0x10 need a leading zero,
// and hex letters must be upper case.
const uint8_t kAddress[6] = {0x00, 0x01, 0xAB, 0x10, 0xFF, 0x07};
const char kAddressText[] = "00:01:AB:10:FF:07";

// One accepted TCP connection on a loopback address of the test's own.
class Peer {
public:
    // The socket listens before the constructor returns, so the kernel can complete a connection
    // before Accept is called. That lets one thread connect the device first and accept
    // afterwards.
    Peer() : host(UniqueLoopbackAddress())
    {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
        // Port 0 lets the system choose a free port; getsockname below reads back which one, for
        // the route to the peer.
        addr.sin_port = 0;
        bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(m_listen, 1);
        socklen_t len = sizeof addr;
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~Peer()
    {
        // Still -1 when nothing was accepted.
        if (m_fd >= 0) close(m_fd);
        close(m_listen);
    }
    bool Accept()
    {
        pollfd p{m_listen, POLLIN, 0};
        // The time limit turns a connection that never comes into a failed test instead of a hang.
        if (poll(&p, 1, 3000) != 1) return false;
        m_fd = accept(m_listen, nullptr, nullptr);
        return m_fd >= 0;
    }
    // A failed ASSERT leaves only this function, not the test that called it.
    void Send(const std::vector<uint8_t>& bytes) { ASSERT_EQ(send(m_fd, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size()); }
    // Reads until count bytes have come or 3 s pass.
    std::vector<uint8_t> Receive(size_t count)
    {
        std::vector<uint8_t> out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        // Polls in steps of 100 ms so that the deadline is checked again. The result can be
        // shorter than count after a timeout or close, and longer when one recv brings more.
        while (out.size() < count && std::chrono::steady_clock::now() < end) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            uint8_t buf[256];
            const ssize_t r = recv(m_fd, buf, sizeof buf, 0);
            if (r <= 0) break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }

    const std::string host;
    int port = 0;

private:
    int m_listen = -1;
    int m_fd = -1;
};

// Waits until the connection has count bytes readable without blocking.
bool WaitAvailable(Brantor::BluetoothDevice& device, int count)
{
    // The device's recv takes only what is already there, and TCP may deliver one send in pieces.
    // Tests that expect exact counts must first wait here.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
        if (device.available(Brantor::JNIHelper::GetJNIEnv()) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The text of the runtime error the call raises; "" when it raises none.
std::string RaisedText(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// While it lives, the calling thread's environment fails its n-th
// GetStringUTFChars as the VM does when it runs out of memory: null, with an
// OutOfMemoryError pending. Every other call goes to the VM's own table.
class FailingUtfChars {
public:
    FailingUtfChars(JNIEnv* env, int failingCall) : m_env(env)
    {
        s_vm = env->functions;
        s_table = *env->functions;
        s_table.GetStringUTFChars = &GetStringUTFChars;
        s_calls = 0;
        s_failingCall = failingCall;
        env->functions = &s_table;
    }
    ~FailingUtfChars() { m_env->functions = s_vm; }
    FailingUtfChars(const FailingUtfChars&) = delete;
    FailingUtfChars& operator=(const FailingUtfChars&) = delete;

private:
    static const char* JNICALL GetStringUTFChars(JNIEnv* env, jstring text, jboolean* isCopy)
    {
        if (++s_calls != s_failingCall) return s_vm->GetStringUTFChars(env, text, isCopy);
        jclass error = env->FindClass("java/lang/OutOfMemoryError");
        env->ThrowNew(error, "no room for the text");
        env->DeleteLocalRef(error);
        return nullptr;
    }

    JNIEnv* m_env;
    static inline const JNINativeInterface_* s_vm = nullptr;
    static inline JNINativeInterface_ s_table{};
    static inline int s_calls = 0;
    static inline int s_failingCall = 0;
};

// Joins a bridge device to a Peer: the route maps the Bluetooth address and channel to the peer's
// TCP port, and the device's constructor connects through it.
class BluetoothBridge : public JvmFixture {
protected:
    // A connected device on the peer, byte-wise or not.
    std::unique_ptr<Brantor::BluetoothDevice> Connect(Peer& peer, bool byteWise)
    {
        // Must come before the device is built, because the constructor connects at once. Channel
        // 5 has to match the one passed to it.
        rig::Route(kAddressText, 5, peer.host, peer.port);
        JNIEnv* e = Brantor::JNIHelper::GetJNIEnv();
        jobject device = Brantor::GetBluetoothDevice(e, kAddress, 0);
        EXPECT_NE(device, nullptr);
        auto connection = std::make_unique<Brantor::BluetoothDevice>(device, 5, byteWise);
        EXPECT_EQ(connection->connected(), 1);
        EXPECT_TRUE(peer.Accept());
        return connection;
    }
};

}  // namespace

TEST(BluetoothAddressText, IsUpperCaseHexPairsInByteOrder)
{
    EXPECT_EQ(Brantor::ConvertBluetoothAddressToString(kAddress), kAddressText);
    const uint8_t other[6] = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x0A};
    EXPECT_EQ(Brantor::ConvertBluetoothAddressToString(other), "DE:AD:BE:EF:00:0A");
}

TEST_F(BluetoothBridge, NoDeviceWhileBluetoothIsOffAndNothingRaised)
{
    rig::SetEnabled(false);
    // Bluetooth switched off is an expected state and gives null, whereas a missing adapter or a
    // Java exception is raised as a C++ error.
    EXPECT_EQ(Brantor::GetBluetoothDevice(env, kAddress, 0), nullptr);
    rig::SetEnabled(true);
    jobject device = Brantor::GetBluetoothDevice(env, kAddress, 0);
    ASSERT_NE(device, nullptr);
    env->DeleteLocalRef(device);
}

TEST_F(BluetoothBridge, MissingAdapterRaisesAndTheSetUpIsTriedAgain)
{
    rig::SetAdapter(false);
    try {
        Brantor::GetBluetoothDevice(env, kAddress, 0);
        FAIL() << "no error raised";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Couldn't get default adapter object in GetBluetoothDevice");
    }
    // The failed first attempt must not be remembered as a finished set-up, or this look-up would
    // fail although the adapter is back.
    rig::SetAdapter(true);
    jobject device = Brantor::GetBluetoothDevice(env, kAddress, 0);
    EXPECT_NE(device, nullptr);
    env->DeleteLocalRef(device);
}

TEST_F(BluetoothBridge, JavaExceptionOfTheLookupBecomesARuntimeError)
{
    rig::SetFailLookups(true);
    const std::string raised = RaisedText([&] { Brantor::GetBluetoothDevice(env, kAddress, 0); });
    EXPECT_EQ(raised.rfind("Exception in GetBluetoothDevice: java.lang.IllegalArgumentException", 0), 0u) << raised;
    EXPECT_FALSE(env->ExceptionCheck());
}

TEST_F(BluetoothBridge, RefusedConnectionGivesAnUnconnectedObjectThatClosesQuietly)
{
    rig::ClearRoutes();  // nothing answers
    jobject device = Brantor::GetBluetoothDevice(env, kAddress, 0);
    ASSERT_NE(device, nullptr);
    // The counter runs on across tests, so only the difference is checked. The inner block ends
    // the device's life before the second reading, and its destructor must close the socket
    // exactly once even though it never connected.
    const int closes = rig::CloseCount();
    {
        Brantor::BluetoothDevice connection(device, 1, false);
        EXPECT_EQ(connection.connected(), 0);
        // The rig records the attempt as address, '#' and channel, here ending in "#1".
        EXPECT_EQ(rig::LastConnect(), std::string(kAddressText) + "#1");
        EXPECT_THROW(connection.sendData(reinterpret_cast<const uint8_t*>("x"), 1), std::runtime_error);
    }
    EXPECT_EQ(rig::CloseCount(), closes + 1);
    EXPECT_FALSE(env->ExceptionCheck());
}

TEST_F(BluetoothBridge, ReceiveTakesOnlyWhatHasArrived)
{
    Peer peer;
    auto connection = Connect(peer, false);
    uint8_t buffer[16] = {};
    EXPECT_EQ(connection->recv(buffer, 4, 0), 0);  // nothing there: at once
    peer.Send({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    // All ten bytes must be there before the counts are checked: the first recv then takes 1 to 4
    // and the second finds the remaining six, 5 to 10, although it asks for 16.
    ASSERT_TRUE(WaitAvailable(*connection, 10));
    EXPECT_EQ(connection->recv(buffer, 0, 0), 0);
    EXPECT_EQ(connection->recv(buffer, 4, 0), 4);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[3], 4);
    EXPECT_EQ(connection->recv(buffer, 16, 0), 6);
    EXPECT_EQ(buffer[5], 10);
    EXPECT_EQ(connection->recv(buffer, 16, 0), 0);
}

TEST_F(BluetoothBridge, WritesByteWiseWithAFlushAfterEachByteOrAsOneBlock)
{
    struct Case {
        bool byteWise;
        int writes;
        int flushes;
    };
    // For three bytes, byte-wise means three writes and three flushes; as a block it is one write
    // and no flush.
    for (const Case c : {Case{true, 3, 3}, Case{false, 1, 0}}) {
        Peer peer;
        auto connection = Connect(peer, c.byteWise);
        // The rig's counters are cumulative, so they are read after connecting and compared as
        // differences.
        const int writes = rig::WriteCount();
        const int flushes = rig::FlushCount();
        const uint8_t data[3] = {0xAA, 0x55, 0x07};
        connection->sendData(data, 3);
        EXPECT_EQ(rig::WriteCount() - writes, c.writes) << "byte-wise " << c.byteWise;
        EXPECT_EQ(rig::FlushCount() - flushes, c.flushes) << "byte-wise " << c.byteWise;
        EXPECT_EQ(peer.Receive(3), (std::vector<uint8_t>{0xAA, 0x55, 0x07}));
    }
}

TEST_F(BluetoothBridge, WriteOnAClosedSocketRaisesTheJavaException)
{
    Peer peer;
    auto connection = Connect(peer, false);
    connection->CloseSocket();
    const uint8_t data[1] = {1};
    const std::string raised = RaisedText([&] { connection->sendData(data, 1); });
    EXPECT_EQ(raised.rfind("Exception in sendData: java.net.SocketException", 0), 0u) << raised;
    EXPECT_FALSE(env->ExceptionCheck());
}

TEST_F(BluetoothBridge, CloseFromAnotherThreadEndsAWriteBlockedInJava)
{
    Peer peer;
    auto connection = Connect(peer, false);
    // The peer reads nothing: the writes fill the socket buffers and block.
    std::atomic<bool> failed{false};
    std::thread writer([&] {
        std::vector<uint8_t> block(65536, 0x11);
        try {
            // Up to 1000 * 65536 bytes, about 65 MB, far more than the loopback buffers are
            // expected to take, so some write blocks long before the loop ends.
            for (int i = 0; i < 1000; ++i) connection->sendData(block.data(), static_cast<int>(block.size()));
        } catch (const std::runtime_error&) {
            failed = true;
        }
    });
    // Gives the writer time to block. If the close came earlier, the next write would fail on the
    // closed socket all the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    connection->CloseSocket();
    // If closing did not release the blocked write, the test would hang here.
    writer.join();
    EXPECT_TRUE(failed.load());
}

TEST_F(BluetoothBridge, ListsOnlyBondedDevicesWhoseNameHoldsThePattern)
{
    // Five of these seven must be told apart from a match or dropped by the limit: one has another
    // name, one no name, one no address, one differs in case, and TV-4444 comes after the limit of
    // two is reached.
    rig::AddBonded("TV-1111", "00:00:00:00:00:01");
    rig::AddBonded("KOVMini-2", "00:00:00:00:00:02");
    rig::AddBonded(nullptr, "00:00:00:00:00:03");
    rig::AddBonded("TV-nameless", nullptr);
    rig::AddBonded("tv-lower", "00:00:00:00:00:05");
    rig::AddBonded("TV-3333", "00:00:00:00:00:06");
    rig::AddBonded("TV-4444", "00:00:00:00:00:07");

    // The filler shows which parts of the buffer were written: an untouched entry still begins
    // with '#'.
    std::vector<char> out(256 * 4, '#');
    EXPECT_EQ(Brantor::EnumBluetoothDevices(env, "TV", out.data(), 256, 2), 2);
    EXPECT_STREQ(out.data(), "TV-1111,0,00:00:00:00:00:01");
    EXPECT_STREQ(out.data() + 256, "TV-3333,0,00:00:00:00:00:06");
    EXPECT_EQ(out[512], '#');  // the third entry is not touched

    // Entries are cut to the stride.
    std::vector<char> small(10 * 8, '#');
    // A stride of 10 leaves nine characters and the terminator, so "TV-1111,0,00:..." becomes
    // "TV-1111,0". The limit of 8 now admits all three matches, and the third starts at 2 * 10 =
    // 20.
    EXPECT_EQ(Brantor::EnumBluetoothDevices(env, "TV", small.data(), 10, 8), 3);
    EXPECT_STREQ(small.data(), "TV-1111,0");
    EXPECT_STREQ(small.data() + 20, "TV-4444,0");
}

TEST_F(BluetoothBridge, AListingWhoseTextTheVmCannotGiveEndsThereAndRaises)
{
    rig::AddBonded("TV-1111", "00:00:00:00:00:01");
    rig::AddBonded("TV-2222", "00:00:00:00:00:02");
    rig::AddBonded("TV-3333", "00:00:00:00:00:03");
    std::vector<char> out(256 * 3, '#');
    {
        FailingUtfChars failing(env, 3);  // the second device's name
        const std::string raised =
            RaisedText([&] { Brantor::EnumBluetoothDevices(env, "TV", out.data(), 256, 3); });
        EXPECT_EQ(raised.rfind("Exception in EnumBluetoothDevices: java.lang.OutOfMemoryError", 0), 0u) << raised;
        EXPECT_FALSE(env->ExceptionCheck());
    }
    // No Java call was made with the error pending.
    EXPECT_FALSE(JvmWarned()) << JvmOutput();
    EXPECT_EQ(out[256], '#');
}

// A native thread keeps its local references until it detaches, and the VM
// (-Xcheck:jni) reports one whose live local references outgrow their
// capacity: many calls of the bridge on such a thread, listing bonded
// devices too, must leave none behind.
TEST_F(BluetoothBridge, AThreadTheBridgeAttachedLeavesNoLocalReferenceAndIsDetachedWhenItEnds)
{
    rig::AddBonded("x-1", "00:00:00:00:00:01");
    rig::AddBonded("y-2", "00:00:00:00:00:02");
    rig::AddBonded("x-3", "00:00:00:00:00:03");
    const int before = rig::ThreadCount();
    int during = 0;
    std::thread worker([&] {
        JNIEnv* own = Brantor::JNIHelper::GetJNIEnv();
        EXPECT_EQ(Brantor::JNIHelper::GetJNIEnv(), own);  // cached
        for (int i = 0; i < 200; ++i) {
            jobject device = Brantor::GetBluetoothDevice(own, kAddress, 0);
            own->DeleteLocalRef(device);
            char entries[256 * 2];
            EXPECT_EQ(Brantor::EnumBluetoothDevices(own, "x", entries, 256, 2), 2);
        }
        during = rig::ThreadCount();
    });
    worker.join();
    EXPECT_FALSE(JvmWarned()) << JvmOutput();
    EXPECT_EQ(during, before + 1);
    EXPECT_EQ(rig::ThreadCount(), before);
}

TEST_F(BluetoothBridge, AThreadItsHostAttachedStaysAttached)
{
    JavaVM* vm = TestJavaVM();
    std::thread host([&] {
        JNIEnv* own = nullptr;
        // The thread attaches itself before it uses the bridge, so the bridge finds it attached
        // and must not take over detaching it.
        ASSERT_EQ(vm->AttachCurrentThread(reinterpret_cast<void**>(&own), nullptr), JNI_OK);
        EXPECT_EQ(Brantor::JNIHelper::GetJNIEnv(), own);
        // Still attached after the bridge's use: its host detaches it.
        JNIEnv* again = nullptr;
        // GetEnv gives JNI_OK only for an attached thread and, unlike AttachCurrentThread, does
        // not attach one itself.
        EXPECT_EQ(vm->GetEnv(reinterpret_cast<void**>(&again), JNI_VERSION_1_4), JNI_OK);
        EXPECT_EQ(vm->DetachCurrentThread(), JNI_OK);
    });
    host.join();
}

// A plain TEST, so that JvmFixture does not bring up a VM for it. It holds only in a process where
// no JvmFixture test has run before.
TEST(BluetoothBridgeWithoutVm, RaisesWhenNoVmIsKnown)
{
    // No JNI_OnLoad has run in this process.
    try {
        Brantor::JNIHelper::GetJNIEnv();
        FAIL() << "no error raised";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Couldn't get the jni env in GetJNIEnv");
    }
}
