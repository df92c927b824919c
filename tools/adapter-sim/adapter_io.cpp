/*
 * Runs the simulated adapter on one thread that polls a wake pipe, the listening socket and a
 * single driver connection. Bytes read go to the parser and its handlers; after them come due
 * timers and queued bus frames. Messages for the driver collect in m_up, FlushUp packs them,
 * Output and OutputRaw put them in m_out with an earliest send time, and WriteOut sends them. The
 * loop holds m_mutex except while it polls, so handlers and timer callbacks run with it held. UDP
 * announcements use the same timers.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "adapter_sim_impl.h"

namespace velko_sim {
namespace {

uint64_t SteadyNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

// Whole packets written with one system call at most.
constexpr size_t kMaxJoinedChunks = 64;

}  // namespace

// ---------------------------------------------------------------------------
// Impl: thread, sockets, timers, output

AdapterSim::Impl::Impl(AdapterSimOptions options) : m_options(std::move(options)), m_epochNs(SteadyNs()) {
    // Reads the leading number of the version text, so "1.2.3" would give 1.2 and text without a
    // number gives 0.
    m_firmware = std::strtod(m_options.firmwareVersion.c_str(), nullptr);
    SetUpChannels();
}

AdapterSim::Impl::~Impl() {
    // The thread must be joined before the nodes and transports it uses are destroyed. Stop locks
    // m_mutex itself, so the lock here comes after it.
    Stop();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nodes.clear();
    for (Channel& c : m_channels) {
        c.j1939.reset();
        c.isoTp.reset();
    }
    m_answerTimers.clear();
}

uint64_t AdapterSim::Impl::NowMs() const { return (SteadyNs() - m_epochNs) / 1000000u; }

// The function is kept under its ID and the deadline in a separate queue. A delay of 0 becomes 1
// ms, which keeps a callback that re-arms itself from being due again at once.
TimerId AdapterSim::Impl::After(uint32_t delayMs, std::function<void()> fn) {
    const TimerId id = m_nextTimer++;
    m_timers.emplace(id, std::move(fn));
    m_timerQueue.emplace(NowMs() + std::max<uint32_t>(1, delayMs), id);
    return id;
}

// Leaves the queue entry behind; RunTimers skips an ID that has no function.
void AdapterSim::Impl::Cancel(TimerId id) { m_timers.erase(id); }

void AdapterSim::Impl::Log(const std::string& line) {
    if (m_logSink) m_logSink(line);
}

void AdapterSim::Impl::Wake() {
    if (m_wake[1] >= 0) {
        const char c = 1;
        // The byte only makes poll return. If the pipe is full the write fails without blocking,
        // and the bytes already there wake the thread anyway.
        ssize_t r = write(m_wake[1], &c, 1);
        (void)r;
    }
}

// Opens the sockets and starts the thread; a second call while running changes nothing and returns
// true.
bool AdapterSim::Impl::Start(std::string* error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_running) return true;
    auto fail = [&](const std::string& what) {
        // The message is built before close, which may change errno.
        if (error) *error = what + ": " + std::strerror(errno);
        if (m_listenFd >= 0) close(m_listenFd);
        m_listenFd = -1;
        return false;
    };
    m_listenFd = socket(AF_INET, SOCK_STREAM, 0);
    if (m_listenFd < 0) return fail("socket");
    const int one = 1;
    // Lets a restarted simulator bind its port while old connections are still in TIME_WAIT.
    setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (m_options.bluetooth) {
        // A radio link holds little: a driver that writes into an adapter
        // that stops reading soon blocks.
        const int small = 4096;
        // Set before listen, because accepted sockets take their buffer size from the listening
        // one.
        setsockopt(m_listenFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_options.port);
    if (inet_pton(AF_INET, m_options.address.c_str(), &addr.sin_addr) != 1) {
        // inet_pton does not set errno for malformed text, and fail prints errno.
        errno = EINVAL;
        return fail("address " + m_options.address);
    }
    if (bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail("bind " + m_options.address + ":" + std::to_string(m_options.port));
    if (listen(m_listenFd, 4) != 0) return fail("listen");
    // AcceptClient loops until accept has nothing left, which would block on a blocking socket.
    SetNonBlocking(m_listenFd);
    if (pipe(m_wake) != 0) return fail("pipe");
    SetNonBlocking(m_wake[0]);
    SetNonBlocking(m_wake[1]);
    m_stop = false;
    m_running = true;
    for (auto& node : m_nodes) node->Start();
    Log("adapter-sim: family " + std::to_string(m_options.family) + " listening on " + m_options.address + ":" +
        std::to_string(m_options.port));
    m_thread = std::thread([this] { Run(); });
    return true;
}

void AdapterSim::Impl::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running) return;
        m_stop = true;
    }
    // Called with the mutex released: Run needs it to leave poll and see m_stop, so joining under
    // the lock would deadlock. The descriptors are closed only after the join, when the loop no
    // longer polls them.
    Wake();
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    CloseClient(false);
    if (m_listenFd >= 0) close(m_listenFd);
    if (m_udpFd >= 0) close(m_udpFd);
    for (int& fd : m_wake) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    m_listenFd = m_udpFd = -1;
    m_running = false;
    m_changed.notify_all();
    Log("adapter-sim: stopped");
}

// The earliest time the loop has something to do, or UINT64_MAX when nothing is scheduled.
uint64_t AdapterSim::Impl::NextDeadline() const {
    uint64_t next = UINT64_MAX;
    if (!m_timerQueue.empty()) next = m_timerQueue.begin()->first;
    // Output already due waits for POLLOUT, not for a time.
    if (!m_out.empty() && m_out.front().notBefore > NowMs()) next = std::min(next, m_out.front().notBefore);
    return next;
}

void AdapterSim::Impl::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        const uint64_t now = NowMs();
        const uint64_t deadline = NextDeadline();
        int timeout = 100;
        // A deadline 30 ms away gives a timeout of 30, one 400 ms away gives 100, and one already
        // past gives 0. The cap also bounds how long a change made without Wake goes unnoticed.
        if (deadline != UINT64_MAX) timeout = deadline <= now ? 0 : static_cast<int>(std::min<uint64_t>(100, deadline - now));
        pollfd fds[3];
        nfds_t n = 0;
        fds[n++] = pollfd{m_wake[0], POLLIN, 0};
        fds[n++] = pollfd{m_listenFd, POLLIN, 0};
        const bool wantOut = !m_out.empty() && m_out.front().notBefore <= now;
        // While reading is paused, input stays in the socket buffer, so the driver's writes
        // eventually block.
        const short in = m_readPaused ? 0 : POLLIN;
        if (m_clientFd >= 0) fds[n++] = pollfd{m_clientFd, static_cast<short>(in | (wantOut ? POLLOUT : 0)), 0};
        // Due output without a connection is discarded; otherwise its deadline would stay in the
        // queue with nobody to send to.
        if (wantOut && m_clientFd < 0) m_out.clear();
        lock.unlock();
        // Output waiting for a full socket wakes the thread through POLLOUT.
        const int ready = poll(fds, n, timeout);
        if (ready < 0 && errno == EINTR) {
            // After an interrupted poll the revents are not usable, so the round starts again.
            lock.lock();
            continue;
        }
        if (fds[0].revents & POLLIN) {
            char buf[64];
            // Empties the pipe, so several wakes cost one round; the loop ends because the read
            // end does not block.
            while (read(m_wake[0], buf, sizeof buf) > 0) {
            }
        }
        lock.lock();
        if (m_stop) break;
        if (fds[1].revents & POLLIN) AcceptClient();
        // The client is tested again because it may have gone during poll. If AcceptClient has
        // just replaced it, the revents belong to the old socket, and ReadClient simply returns
        // when the new one has no data.
        if (n > 2 && m_clientFd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) ReadClient();
        // This order lets what timers and nodes produce in this round be packed and written in the
        // same round.
        RunTimers();
        DrainBus();
        FlushUp();
        WriteOut();
        m_changed.notify_all();
    }
}

// Runs the due timers in deadline order, at most 10000 per call, so callbacks that keep scheduling
// work cannot starve the sockets.
void AdapterSim::Impl::RunTimers() {
    for (int rounds = 0; rounds < 10000 && !m_timerQueue.empty(); ++rounds) {
        auto it = m_timerQueue.begin();
        if (it->first > NowMs()) break;
        const TimerId id = it->second;
        m_timerQueue.erase(it);
        auto fn = m_timers.find(id);
        if (fn == m_timers.end()) continue;
        // Moved out and erased before the call, so the callback may add or cancel timers without
        // touching its own entry.
        std::function<void()> call = std::move(fn->second);
        m_timers.erase(fn);
        call();
        // Frames this timer sent are delivered before the next timer fires.
        DrainBus();
    }
}

void AdapterSim::Impl::FlushUp() {
    if (m_up.empty()) return;
    if (m_options.bluetooth) {
        BtFlushUp();
        return;
    }
    std::vector<Bytes> batch;
    size_t body = 1;
    for (Bytes& m : m_up) {
        // Closes a packet when the next message would exceed the size or count limit. A message
        // too large by itself still goes out, alone in its packet.
        if (!batch.empty() && (body + m.size() > kMaxPacketBody || batch.size() >= kMaxPacketMessages)) {
            Output(wire::AdapterPacket(batch));
            batch.clear();
            body = 1;
        }
        body += m.size();
        batch.push_back(std::move(m));
    }
    if (!batch.empty()) Output(wire::AdapterPacket(batch));
    m_up.clear();
}

// Queues one packet, whole or cut at m_splitOffsets with m_splitGap between the pieces. Without a
// connection, or while silenced, the packet is dropped.
void AdapterSim::Impl::Output(Bytes packet) {
    if (m_clientFd < 0 || m_silent) return;
    // An adapter taking an upload sends nothing but the upload's answers.
    if (m_btUploadArmed && m_btUpload.headerSeen) return;
    uint64_t at = NowMs() + m_outputDelay;
    if (m_splitPackets == 0 || m_splitOffsets.empty()) {
        OutputRaw(std::move(packet), at, true);
        return;
    }
    // SIZE_MAX means splitting goes on without a count; other values count down to 0.
    if (m_splitPackets != SIZE_MAX) --m_splitPackets;
    size_t from = 0;
    for (size_t cut : m_splitOffsets) {
        // Skips cuts that would give an empty piece or lie outside the packet. Offsets 3, 3 and 50
        // on a 20-byte packet give bytes 0 to 2 and 3 to 19.
        if (cut <= from || cut >= packet.size()) continue;
        OutputRaw(Bytes(packet.begin() + static_cast<long>(from), packet.begin() + static_cast<long>(cut)), at);
        at += m_splitGap;
        from = cut;
    }
    OutputRaw(Bytes(packet.begin() + static_cast<long>(from), packet.end()), at);
}

void AdapterSim::Impl::OutputRaw(Bytes bytes, uint64_t notBefore, bool joinable) {
    if (m_clientFd < 0 || bytes.empty()) return;
    // Keep the order of the stream: a chunk never leaves before an earlier one.
    if (!m_out.empty()) notBefore = std::max(notBefore, m_out.back().notBefore);
    // Pieces of a split packet and raw bytes stay separate; whole packets may be joined.
    m_out.push_back(Chunk{std::move(bytes), notBefore, joinable});
}

void AdapterSim::Impl::WriteOut() {
    while (m_clientFd >= 0 && !m_out.empty() && m_out.front().notBefore <= NowMs()) {
        // The front chunk, and the whole packets due with it behind it, in one write.
        iovec parts[kMaxJoinedChunks];
        size_t n = 0;
        const uint64_t due = m_out.front().notBefore;
        for (auto it = m_out.begin(); it != m_out.end() && n < kMaxJoinedChunks; ++it) {
            if (n > 0 && (!it->joinable || !m_out.front().joinable || it->notBefore != due)) break;
            // Only the front chunk can be partly sent already, so the offset applies to it alone.
            const size_t skip = n == 0 ? m_outOffset : 0;
            parts[n++] = iovec{const_cast<uint8_t*>(it->bytes.data()) + skip, it->bytes.size() - skip};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = n;
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the process.
        const ssize_t r = sendmsg(m_clientFd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            Log("adapter-sim: write failed: " + std::string(std::strerror(errno)));
            CloseClient(false);
            return;
        }
        size_t written = static_cast<size_t>(r);
        // Removes the chunks sent completely and keeps the rest as an offset. With chunks of 10
        // and 20 bytes and 25 written, the first is removed and m_outOffset becomes 15.
        while (written > 0 && written >= m_out.front().bytes.size() - m_outOffset) {
            written -= m_out.front().bytes.size() - m_outOffset;
            m_out.pop_front();
            m_outOffset = 0;
        }
        m_outOffset += written;
        // After a partial write the remainder waits for POLLOUT.
        if (m_outOffset > 0 || m_out.empty()) return;
        // A later chunk that is due at another time is a separate piece:
        // give the peer a chance to read this one on its own.
        if (!m_out.empty() && m_out.front().notBefore > NowMs()) return;
    }
}

void AdapterSim::Impl::AcceptClient() {
    for (;;) {
        const int fd = accept(m_listenFd, nullptr, nullptr);
        if (fd < 0) return;
        // A refused driver still sees its connection succeed and then close.
        if (!m_accept) {
            Log("adapter-sim: connection refused");
            close(fd);
            continue;
        }
        if (m_clientFd >= 0) {
            Log("adapter-sim: new connection replaces the old one");
            CloseClient(false);
        }
        SetNonBlocking(fd);
        const int one = 1;
        // Without this, TCP could hold back small writes and merge the pieces of a split packet.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        m_clientFd = fd;
        ++m_connections;
        Log("adapter-sim: driver connected (connection " + std::to_string(m_connections) + ")");
        OnConnected();
    }
}

// Reads until the socket is empty or closed, passing each block on as it arrives.
void AdapterSim::Impl::ReadClient() {
    uint8_t buf[8192];
    for (;;) {
        const ssize_t r = recv(m_clientFd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) {
            m_received.insert(m_received.end(), buf, buf + r);
            m_lastInputMs = NowMs();
            if (m_options.bluetooth) {
                BtFeed(buf, static_cast<size_t>(r));
                if (m_clientFd < 0) return;
                continue;
            }
            std::vector<DriverEvent> events;
            m_parser.Feed(buf, static_cast<size_t>(r), events);
            for (const DriverEvent& e : events) {
                OnDriverEvent(e);
                // The handler may have closed the connection; the remaining events came from it
                // and are abandoned.
                if (m_clientFd < 0) return;
            }
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (r < 0 && errno == EINTR) continue;
        Log("adapter-sim: driver closed the connection");
        CloseClient(false);
        return;
    }
}

void AdapterSim::Impl::CloseClient(bool reset) {
    if (m_clientFd < 0) return;
    if (reset) {
        // Lingering for zero seconds makes close send a reset instead of an orderly end.
        linger l{1, 0};
        setsockopt(m_clientFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else {
        shutdown(m_clientFd, SHUT_RDWR);
    }
    close(m_clientFd);
    m_clientFd = -1;
    // Unsent data must not reach the next driver, and the offset has to go with the chunk it
    // belonged to.
    m_out.clear();
    m_outOffset = 0;
    m_up.clear();
    m_identified = false;
    m_btIdentifyTimer.Stop();
    m_btReadyTimer.Stop();
    m_btParser.Reset();
    m_heartbeatTimer.Stop();
    m_statusTimer.Stop();
    m_livenessTimer.Stop();
    m_changed.notify_all();
}

// ---------------------------------------------------------------------------
// Announcements

Bytes AdapterSim::Impl::Datagram() const {
    const AdapterSimOptions& o = m_options;
    static const char* const kClass[] = {"Pexaron2", "Kovara7", "FRD3"};
    // A family outside 1 to 3 falls back to the first class name.
    const std::string cls = kClass[(o.family >= 1 && o.family <= 3 ? o.family : 1) - 1];
    // Five fields separated by the byte 0x01; the last is "1" while a driver is connected, else
    // "0".
    const std::string text = o.address + '\x01' + cls + '\x01' + cls + "-" + o.serialNumber + '\x01' +
                             o.firmwareVersion + '\x01' + (m_clientFd >= 0 ? "1" : "0");
    return Bytes(text.begin(), text.end());
}

void AdapterSim::Impl::SendAnnouncement() {
    if (m_udpFd < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(m_announcePort);
    if (inet_pton(AF_INET, m_announceHost.c_str(), &to.sin_addr) != 1) return;
    const Bytes d = Datagram();
    if (sendto(m_udpFd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        Log("adapter-sim: announcement failed: " + std::string(std::strerror(errno)));
    }
    // Re-arms even after a failed send, so a passing network error does not end the announcements.
    // An interval of 0 sends just one.
    if (m_announceInterval != 0) m_announceTimer.Arm(m_announceInterval, [this] { SendAnnouncement(); });
}

bool AdapterSim::Impl::OpenAnnouncements(const std::string& host, uint16_t port, uint32_t intervalMs,
                                         std::string* error) {
    // The socket is opened once; later calls only change the target and interval.
    if (m_udpFd < 0) {
        m_udpFd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        // Port 0 lets the system pick one, while the address makes datagrams come from the
        // adapter's own.
        from.sin_port = 0;
        if (m_udpFd < 0 || inet_pton(AF_INET, m_options.address.c_str(), &from.sin_addr) != 1 ||
            bind(m_udpFd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            if (error) *error = std::string("udp socket: ") + std::strerror(errno);
            if (m_udpFd >= 0) close(m_udpFd);
            m_udpFd = -1;
            return false;
        }
    }
    m_announceHost = host;
    m_announcePort = port;
    m_announceInterval = intervalMs;
    Log("adapter-sim: announcing to " + host + ":" + std::to_string(port));
    SendAnnouncement();
    return true;
}

}  // namespace velko_sim
