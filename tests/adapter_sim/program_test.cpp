// The program adapter-sim: runs with its flags until SIGTERM.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "raw_client.h"
#include "support/loopback_address.h"

using namespace sim_test;

TEST(Program, ServesUntilSigterm) {
    const std::string address = velko_test::UniqueLoopbackAddress();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(VELKO_ADAPTER_SIM_PROGRAM, "adapter-sim", "--address", address.c_str(), "--family", "2", "--quiet",
              "--j1939-ecu", "1,0x17", "--obd-ecu", "1,11", static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit leaves the child at once, without running the test
        // program's exit handlers a second time.
        _exit(127);
    }
    RawClient c;
    bool connected = false;
    // The program needs time to start listening, so connecting is retried for about 3 s.
    for (int i = 0; i < 300 && !connected; ++i) {
        connected = c.Connect(address);
        if (!connected) usleep(10000);
    }
    ASSERT_TRUE(connected);
    auto text = OpenSession(c);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("VehicleAdapter Kovara7  v"), std::string::npos);
    ASSERT_TRUE(c.Send(ConnectPacket(215)));
    EXPECT_EQ(c.ReadMessage([](const Bytes& m) { return m[0] == 0x02; }, 3000),
              (Bytes{0x02, 0x00, 0x04, 0x00, 0x02, 0xFF, 0xD7, 0x00}));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    pid_t done = 0;
    // Polling with WNOHANG for about 5 s makes a program that ignores SIGTERM fail the test
    // instead of blocking it.
    for (int i = 0; i < 500 && done == 0; ++i) {
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0) usleep(10000);
    }
    ASSERT_EQ(done, pid);
    // Death by the signal's default action would make WIFEXITED false, so this shows that the
    // program caught SIGTERM and ended by itself.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
