// The host-wide lock of the fixed UDP discovery ports 9295 to 9297. CTest's
// resource lock keeps the tests of one run apart; two runs on one host (two
// build trees, two engineers) wait for each other through this lock file.
// Every test program whose .props file takes the CTest resource lock
// udp_discovery gets this header forced in (tests/CMakeLists.txt): each of
// its test cases then takes the lock before it starts (not while CTest only
// lists the cases) and keeps it until the process ends. A test program that
// binds or sends to those ports needs that resource lock.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace velko_test {

// The lock file; VELKO_UDP_LOCK_FILE names another one.
inline const char* DiscoveryPortLockPath()
{
    const char* path = std::getenv("VELKO_UDP_LOCK_FILE");
    return path != nullptr && path[0] != '\0' ? path : "/tmp/velko-udp-discovery-ports.lock";
}

class DiscoveryPortLock : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_fd = open(DiscoveryPortLockPath(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (m_fd < 0) {
            std::perror("discovery port lock file");
            return;  // no lock to be had: the test runs as the resource lock allows
        }
        while (flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    void TearDown() override
    {
        if (m_fd >= 0) close(m_fd);  // gives the lock back
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

// Registered once per test program that includes this header.
inline ::testing::Environment* const g_discoveryPortLock =
    ::testing::AddGlobalTestEnvironment(new DiscoveryPortLock);

}  // namespace velko_test
