// A tiny raw TCP client standing in for the driver in the simulator's tests,
// with the few byte builders the tests need. Everything is written here from
// the wire tables, not taken from the simulator, so the tests check it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim_test {

using Bytes = std::vector<uint8_t>;

inline uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

class RawClient {
public:
    RawClient() = default;
    ~RawClient() { Close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connect(const std::string& address, uint16_t port = 1717) {
        Close();
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            Close();
            return false;
        }
        const int one = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
    }
    void Close() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
        m_buffer.clear();
        m_messages.clear();
    }
    bool Send(const Bytes& b) {
        return m_fd >= 0 && send(m_fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    }

    // Reads whatever arrives within timeoutMs into the buffer; false on end of stream.
    bool Fill(int timeoutMs) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return true;
        uint8_t buf[65536];
        const ssize_t r = recv(m_fd, buf, sizeof buf, 0);
        if (r <= 0) {
            m_lastError = r < 0 ? errno : 0;
            m_closed = true;
            return false;
        }
        m_buffer.insert(m_buffer.end(), buf, buf + r);
        m_reads.push_back({NowMs(), static_cast<size_t>(r)});
        return true;
    }

    std::optional<Bytes> Read(size_t n, int timeoutMs) {
        const uint64_t end = NowMs() + static_cast<uint64_t>(timeoutMs);
        while (m_buffer.size() < n) {
            const uint64_t now = NowMs();
            if (now >= end || !Fill(static_cast<int>(end - now))) return std::nullopt;
        }
        Bytes out(m_buffer.begin(), m_buffer.begin() + static_cast<long>(n));
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<long>(n));
        return out;
    }

    // One packet: 02 02 N ... or 05 05 n ..., whole.
    std::optional<Bytes> ReadPacket(int timeoutMs) {
        const uint64_t end = NowMs() + static_cast<uint64_t>(timeoutMs);
        auto head = Read(4, timeoutMs);
        if (!head) return std::nullopt;
        const size_t n = static_cast<size_t>(((*head)[2] << 8) | (*head)[3]);
        const uint64_t now = NowMs();
        auto body = Read(n, now >= end ? 0 : static_cast<int>(end - now));
        if (!body) return std::nullopt;
        head->insert(head->end(), body->begin(), body->end());
        return head;
    }

    // The first data packet holding a message that pred accepts; the message.
    std::optional<Bytes> ReadMessage(const std::function<bool(const Bytes&)>& pred, int timeoutMs);

    // Whether the peer closed the connection within timeoutMs (error: errno of the close).
    bool WaitClosed(int timeoutMs, int* error = nullptr) {
        const uint64_t end = NowMs() + static_cast<uint64_t>(timeoutMs);
        while (NowMs() < end) {
            if (!Fill(static_cast<int>(end - NowMs()))) {
                if (error) *error = m_lastError;
                return true;
            }
        }
        return false;
    }
    // Whether nothing arrives within ms.
    bool Quiet(int ms) {
        const size_t before = m_buffer.size();
        Fill(ms);
        return m_buffer.size() == before;
    }

    const std::vector<std::pair<uint64_t, size_t>>& Reads() const { return m_reads; }
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
    Bytes m_buffer;
    bool m_closed = false;
    int m_lastError = 0;
    std::vector<std::pair<uint64_t, size_t>> m_reads;  // time and size of each read
    std::vector<Bytes> m_messages;                      // messages of the last packet not yet taken
};

// The messages of an adapter packet (02 02 N count, messages back to back).
inline std::vector<Bytes> SplitAdapterPacket(const Bytes& p) {
    std::vector<Bytes> out;
    if (p.size() < 5 || p[0] != 2 || p[1] != 2) return out;
    size_t pos = 5;
    for (size_t i = 0; i < p[4] && pos + 4 <= p.size(); ++i) {
        const size_t n = 4 + ((p[pos + 2] | (p[pos + 3] << 8)) & 0x7FFF);
        if (pos + n > p.size()) break;
        out.emplace_back(p.begin() + static_cast<long>(pos), p.begin() + static_cast<long>(pos + n));
        pos += n;
    }
    return out;
}

inline std::optional<Bytes> RawClient::ReadMessage(const std::function<bool(const Bytes&)>& pred, int timeoutMs) {
    const uint64_t end = NowMs() + static_cast<uint64_t>(timeoutMs);
    for (;;) {
        // Messages after a match stay for the next call; others are skipped.
        while (!m_messages.empty()) {
            Bytes m = std::move(m_messages.front());
            m_messages.erase(m_messages.begin());
            if (pred(m)) return m;
        }
        if (NowMs() >= end) return std::nullopt;
        auto p = ReadPacket(static_cast<int>(end - NowMs()));
        if (!p) return std::nullopt;
        m_messages = SplitAdapterPacket(*p);
    }
}

// A packet from the driver: 02 02 N count, each message behind its size (big-endian).
inline Bytes DriverPacket(const std::vector<Bytes>& messages) {
    Bytes body{static_cast<uint8_t>(messages.size())};
    for (const Bytes& m : messages) {
        body.push_back(static_cast<uint8_t>(m.size() >> 8));
        body.push_back(static_cast<uint8_t>(m.size() & 0xFF));
        body.insert(body.end(), m.begin(), m.end());
    }
    Bytes p{0x02, 0x02, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size() & 0xFF)};
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

// An adapter message: type, protocol, length little-endian, data.
inline Bytes Msg(uint8_t type, uint8_t protocol, const Bytes& data) {
    Bytes m{type, protocol, static_cast<uint8_t>(data.size() & 0xFF), static_cast<uint8_t>(data.size() >> 8)};
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

inline Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The message without its timestamp (data bytes 3 to 6 of a vehicle message).
inline Bytes WithoutTimestamp(const Bytes& m) {
    if (m.size() < 11) return m;
    Bytes out(m.begin(), m.begin() + 7);
    out.insert(out.end(), m.begin() + 11, m.end());
    return out;
}

const Bytes kReset{0x05, 0x05, 0x00, 0x01, 0x01};
const Bytes kIdentify{0x05, 0x05, 0x00, 0x01, 0x02};
const Bytes kResetOk{0x05, 0x05, 0x00, 0x01, 0x00};

// Reset and identify as the driver does; the identity text.
inline std::optional<std::string> OpenSession(RawClient& c) {
    if (!c.Send(kReset)) return std::nullopt;
    auto r = c.ReadPacket(3000);
    if (!r || *r != kResetOk) return std::nullopt;
    if (!c.Send(kIdentify)) return std::nullopt;
    std::string text;
    for (;;) {
        auto p = c.ReadPacket(3000);
        if (!p || (*p)[0] != 0x05) return std::nullopt;
        text.append(p->begin() + 4, p->end());
        if (p->size() - 4 != 64) break;
    }
    return text;
}

// The connect packet for a connection ID and its response's bytes.
inline Bytes ConnectPacket(uint8_t connId) {
    return Bytes{0x02, 0x02, 0x00, 0x0A, 0x01, 0x00, 0x07, 0x02, 0x00, 0x03, 0x00, 0x02, 0x00, connId};
}

}  // namespace sim_test
