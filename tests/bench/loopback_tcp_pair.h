// Two ends of one loopback TCP connection (TCP_NODELAY on both, as the
// driver and the simulator set it), with no driver code: the baselines the
// end-to-end figures are compared with in the same run.
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "support/loopback_address.h"

namespace velko_bench {

class LoopbackTcpPair {
public:
    LoopbackTcpPair() = default;
    ~LoopbackTcpPair() { Close(); }
    LoopbackTcpPair(const LoopbackTcpPair&) = delete;
    LoopbackTcpPair& operator=(const LoopbackTcpPair&) = delete;

    // Connects `near` to `far` through a listener on address (an ephemeral
    // port); false with the reason when a step fails.
    bool Open(const std::string& address, std::string* error)
    {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        socklen_t length = sizeof addr;
        bool ok = listener >= 0 && inet_pton(AF_INET, address.c_str(), &addr.sin_addr) == 1 &&
                  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(listener, 1) == 0 &&
                  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
        if (ok) {
            near = socket(AF_INET, SOCK_STREAM, 0);
            ok = near >= 0 && connect(near, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        }
        if (ok) {
            far = accept(listener, nullptr, nullptr);
            ok = far >= 0;
        }
        if (listener >= 0) close(listener);
        if (!ok) {
            *error = "loopback TCP pair on " + address + " failed";
            Close();
            return false;
        }
        const int one = 1;
        setsockopt(near, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(far, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
    }

    // Opens on this process's fourth loopback address (the simulator takes
    // the first); false with the run skipped when it cannot.
    bool OpenOrSkip(benchmark::State& state)
    {
        std::string error;
        if (Open(velko_test::UniqueLoopbackAddress(3), &error)) return true;
        state.SkipWithError(error.c_str());
        return false;
    }

    // Closes `near`: a thread blocked on `far` sees the end of the stream.
    // Join it before the pair goes (the destructor closes `far`).
    void CloseNear()
    {
        if (near >= 0) {
            shutdown(near, SHUT_RDWR);
            close(near);
        }
        near = -1;
    }

    void Close()
    {
        CloseNear();
        if (far >= 0) close(far);
        far = -1;
    }

    // Reads exactly n bytes; false at the end of the stream or on an error.
    static bool ReadAll(int fd, char* buffer, size_t n)
    {
        size_t got = 0;
        while (got < n) {
            const ssize_t r = recv(fd, buffer + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }

    static bool WriteAll(int fd, const char* buffer, size_t n)
    {
        size_t sent = 0;
        while (sent < n) {
            const ssize_t r = send(fd, buffer + sent, n - sent, MSG_NOSIGNAL);
            if (r <= 0) return false;
            sent += static_cast<size_t>(r);
        }
        return true;
    }

    int near = -1;
    int far = -1;
};

}  // namespace velko_bench
