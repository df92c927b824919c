/*
 * Reads the adapter's TCP stream on a thread of its own and counts the vehicle messages and the
 * jumps in their counters. Start opens the socket, sends the connect packets and launches Run,
 * which collects bytes in a buffer, lets Parse consume the whole packets at its front and moves
 * the remainder down. Parse passes each message to CountMessage. The totals are atomics, so
 * another thread can read them during the run.
 */
#include "bare_adapter_reader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace velko_bench {
namespace {

// Packet markers: 02 02 a data packet (N big-endian, message count, messages
// back to back), 05 05 a command-channel answer (n big-endian, n bytes).
constexpr uint8_t kData = 0x02;
constexpr uint8_t kCommand = 0x05;
constexpr uint8_t kVehicleMessage = 1;
// A vehicle message carrying a CAN frame: type, adapter protocol, length
// (2, little-endian), device ID, client ID, handle, timestamp (4),
// identifier word (4), the frame's data; the generators' counter in the
// first four data bytes.
constexpr size_t kCounterOffset = 4 + 3 + 4 + 4;

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool SendAll(int fd, const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error return, where SIGPIPE would by default end the process.
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One data packet holding one connect message (type 2, data 02 00 <ID>),
// each message of the packet behind its 16-bit big-endian size.
std::vector<uint8_t> ConnectPacket(uint8_t connId)
{
    const std::vector<uint8_t> message{2, 0, 3, 0, 2, 0, connId};
    // The count byte, two size bytes and seven message bytes make 10. Packets coming from the
    // adapter have no such size in front of each message.
    const size_t body = 1 + 2 + message.size();
    std::vector<uint8_t> packet{kData, kData, static_cast<uint8_t>(body >> 8), static_cast<uint8_t>(body), 1, 0,
                                static_cast<uint8_t>(message.size())};
    packet.insert(packet.end(), message.begin(), message.end());
    return packet;
}

}  // namespace

BareAdapterReader::~BareAdapterReader() { Stop(); }

bool BareAdapterReader::Start(const std::string& address, uint16_t port, const std::vector<uint8_t>& connIds,
                              std::string* error)
{
    // Reads errno before close can change it, and leaves m_fd at -1 so that a later Stop has
    // nothing to close.
    auto fail = [&](const std::string& what) {
        if (error != nullptr) *error = what + ": " + std::strerror(errno);
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
        return false;
    };
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    if (m_fd < 0) return fail("socket");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
        // inet_pton returns 0 for malformed text without setting errno, so the reason is set here
        // for fail to print.
        errno = EINVAL;
        return fail("address " + address);
    }
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return fail("connect " + address);
    const int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (uint8_t id : connIds)
        if (!SendAll(m_fd, ConnectPacket(id))) return fail("send");
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
    return true;
}

void BareAdapterReader::Stop()
{
    m_stop = true;
    // The join must come before the close, because Run still uses m_fd. An idle Run sees the flag
    // after at most one 50 ms poll.
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
}

void BareAdapterReader::Run()
{
    // 1 MiB is far more than the largest packet, 4 + 65535 bytes, so a packet received in part has
    // room to be completed.
    std::vector<uint8_t> buffer(1 << 20);
    size_t filled = 0;
    while (!m_stop.load()) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        if (filled == buffer.size()) {
            // A packet never ends: whatever is held is not one.
            m_garbage += filled;
            filled = 0;
        }
        const ssize_t n = recv(m_fd, buffer.data() + filled, buffer.size() - filled, MSG_DONTWAIT);
        // Zero means the adapter closed the connection; the thread ends and the totals stay
        // readable.
        if (n == 0) return;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return;
        }
        filled += static_cast<size_t>(n);
        const uint64_t before = m_frames.load(std::memory_order_relaxed);
        const size_t used = Parse(buffer.data(), filled);
        if (m_frames.load(std::memory_order_relaxed) != before) m_lastFrameMs = NowMs();
        if (used > 0) {
            std::memmove(buffer.data(), buffer.data() + used, filled - used);
            filled -= used;
        }
    }
}

size_t BareAdapterReader::Parse(const uint8_t* data, size_t length)
{
    size_t pos = 0;
    while (pos + 4 <= length) {
        const uint8_t marker = data[pos];
        // Out of step with the stream: drop one byte at a time until a doubled marker turns up.
        if ((marker != kData && marker != kCommand) || data[pos + 1] != marker) {
            ++m_garbage;
            ++pos;
            continue;
        }
        const size_t body = (size_t{data[pos + 2]} << 8) | data[pos + 3];
        // The packet is not complete yet; its bytes stay in the buffer and are parsed again after
        // the next read.
        if (pos + 4 + body > length) break;
        if (marker == kData && body >= 1) {
            const uint8_t* b = data + pos + 4;
            size_t at = 1;
            for (unsigned count = b[0]; count > 0 && at + 4 <= body; --count) {
                // Masks out the flag in bit 15 and adds the four header bytes: length bytes 13 80
                // give 19 data bytes and a size of 23.
                const size_t size = 4 + ((size_t{b[at + 2]} | (size_t{b[at + 3]} << 8)) & 0x7FFF);
                if (at + size > body) break;
                CountMessage(b + at, size);
                at += size;
            }
        }
        pos += 4 + body;
    }
    return pos;
}

void BareAdapterReader::CountMessage(const uint8_t* message, size_t length)
{
    // Messages under 19 bytes have no full counter and are not counted as frames.
    if (message[0] != kVehicleMessage || length < kCounterOffset + 4) return;
    const uint8_t* c = message + kCounterOffset;
    const int64_t counter =
        static_cast<int64_t>(uint32_t{c[0]} | (uint32_t{c[1]} << 8) | (uint32_t{c[2]} << 16) | (uint32_t{c[3]} << 24));
    int64_t& expected = m_expected[message[1]];
    // Expecting 5 and reading 8 adds 3. A lower counter adds nothing, but the expectation still
    // follows it.
    if (counter > expected) m_gaps += static_cast<uint64_t>(counter - expected);
    expected = counter + 1;
    m_frames.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace velko_bench
