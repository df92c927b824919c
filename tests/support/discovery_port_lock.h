// The host-wide lock of the fixed UDP discovery ports 9295 to 9297. CTest's
// resource lock keeps the tests of one run apart; two runs on one host (two
// build trees, two engineers) wait for each other through this lock file.
// Every test program whose .props file takes the CTest resource lock
// udp_discovery gets this header forced in (tests/CMakeLists.txt): each of
// its test cases then takes the lock before it starts (not while CTest only
// lists the cases) and keeps it until the process ends. A test program that
// binds or sends to those ports needs that resource lock.
//
// With the lock held, the ports must be free: a port still held after a
// while is held by a program that does not take the lock, and the test
// program fails at once naming it, rather than with the -230 ("in use") of
// the first scan it makes.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velko_test {

// The lock file; VELKO_UDP_LOCK_FILE names another one.
inline const char* DiscoveryPortLockPath()
{
    const char* path = std::getenv("VELKO_UDP_LOCK_FILE");
    return path != nullptr && path[0] != '\0' ? path : "/tmp/velko-udp-discovery-ports.lock";
}

constexpr int kDiscoveryPorts[] = {9295, 9296, 9297};

// True when a UDP socket can be bound to the port on any address now.
inline bool UdpPortFree(int port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    at.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    close(fd);
    return bound;
}

// The processes whose UDP sockets are bound to the port, as "pid N: command"
// lines (from /proc/net/udp and /proc/*/fd).
inline std::string UdpPortHolders(int port)
{
    std::vector<std::string> inodes;
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // the header
    char portHex[8];
    std::snprintf(portHex, sizeof portHex, ":%04X", port);
    while (std::getline(table, line)) {
        char local[64] = {};
        unsigned long inode = 0;
        if (std::sscanf(line.c_str(), "%*s %63s %*s %*s %*s %*s %*s %*s %*s %lu", local, &inode) == 2 &&
            std::strstr(local, portHex) != nullptr) {
            inodes.push_back("socket:[" + std::to_string(inode) + "]");
        }
    }
    std::string holders;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            const std::string pid = entry->d_name;
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string fds = "/proc/" + pid + "/fd";
            DIR* dir = opendir(fds.c_str());
            if (dir == nullptr) continue;
            bool holds = false;
            while (dirent* fd = readdir(dir)) {
                char target[64] = {};
                const std::string link = fds + "/" + fd->d_name;
                if (readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
                for (const std::string& inode : inodes) holds = holds || inode == target;
            }
            closedir(dir);
            if (!holds) continue;
            std::ifstream cmdline("/proc/" + pid + "/cmdline", std::ios::binary);
            std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
            for (char& c : command) c = c == '\0' ? ' ' : c;
            holders += "  pid " + pid + ": " + command + "\n";
        }
        closedir(proc);
    }
    return holders.empty() ? "  (no process this user can see)\n" : holders;
}

class DiscoveryPortLock : public ::testing::Environment {
public:
    // Ends the test program with the reason: a failure in an environment's
    // SetUp would only mark its tests skipped, which CTest counts as passed.
    [[noreturn]] static void Fail(const std::string& why)
    {
        std::fprintf(stderr, "discovery port lock: %s\n", why.c_str());
        std::fflush(nullptr);
        _exit(1);
    }

    void SetUp() override
    {
        const char* path = DiscoveryPortLockPath();
        m_fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (m_fd >= 0) {
            fchmod(m_fd, 0666);  // so that other users' runs can open it too (the umask took bits away)
        } else {
            // Another user's lock file: a lock needs only a descriptor of it.
            m_fd = open(path, O_RDONLY | O_CLOEXEC);
        }
        if (m_fd < 0) {
            Fail(std::string("cannot open the host-wide lock file of the UDP discovery ports ") + path + ": " +
                 std::strerror(errno) + " (VELKO_UDP_LOCK_FILE names another one)");
        }
        int locked = 0;
        while ((locked = flock(m_fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (locked != 0) {
            Fail(std::string("cannot take the host-wide lock ") + path + ": " + std::strerror(errno));
        }
        // A program that stopped a moment ago may still be closing its socket.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int port : kDiscoveryPorts) {
            while (!UdpPortFree(port) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!UdpPortFree(port)) {
                Fail("UDP discovery port " + std::to_string(port) + " is held although this test holds the " +
                     "host-wide lock " + path + ", so a program listens on it without taking the lock " +
                     "(tests/support/discovery_port_lock.h); held by:\n" + UdpPortHolders(port));
            }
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
