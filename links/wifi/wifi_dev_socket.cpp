// The WiFi link's connection: opening it, sending whole packets, reading
// packets and command-channel answers, resynchronising after a framing
// error, and closing it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "rp1210/discovery_address.h"
#include "links/wifi/wifi_dev.h"
#include "links/wifi/wifi_family.h"
#include "links/wifi/wifi_ip_settings.h"
#include "links/wifi/wifi_packet.h"
#include "portability/dini.h"
#include "portability/dmonitor.h"
#include "portability/platform_log.h"
#include "portability/text_conversion.h"
#include "portability/tick_count.h"
#include "portability/win32_stubs.h"

namespace velko_wifi {

namespace {

const char kTag[] = "debug_tag";
const wchar_t kCommandSocketName[] = L"m_nUSBCommandSocket ";
constexpr int kSocketBufferSize = 32768;
constexpr int32_t kConnectWaitMs = 5000;
// Waits are cut into slices of this length so that a closing link is
// noticed.
constexpr int32_t kWaitSliceMs = 100;
constexpr int kErrorFraming = 13;
constexpr int kErrorTimedOut = 110;
constexpr int kErrorConnectionReset = 104;

// The longest single read so far, for the whole process.
std::atomic<long> s_longestReadMs{0};

// Raises the process-wide maximum without a lock and logs new records only: after 8 ms, a read of
// 12 ms is logged and one of 10 ms is not. The step tells the reads apart: 1 and 2 for the
// markers, 3 for the length, 4 for the body.
void NoteReadTime(int step, DWORD startTick)
{
    const long elapsed = static_cast<long>(TickDifference(GetTickCount(), startTick));
    long longest = s_longestReadMs.load();
    while (elapsed > longest) {
        // A failed exchange reloads longest, so the loop ends by itself when another thread has
        // stored a larger value.
        if (s_longestReadMs.compare_exchange_weak(longest, elapsed)) {
            __android_log_print(ANDROID_LOG_INFO, kTag, "%d. time_elapsed = %ld ms", step, elapsed);
            break;
        }
    }
}

// Milliseconds left of a wait that began at start; -1 stands for no limit.
int32_t Remaining(int32_t timeoutMs, DWORD start)
{
    if (timeoutMs < 0) {
        return -1;
    }
    // With a limit of 5000 and 1200 ms spent, 3800 remain. An expired wait gives 0 and never a
    // negative number, because poll would take -1 as waiting without end.
    const DWORD spent = TickDifference(GetTickCount(), start);
    return spent >= static_cast<DWORD>(timeoutMs) ? 0 : timeoutMs - static_cast<int32_t>(spent);
}

}  // namespace

// A discovery address takes precedence over the INI file. True does not promise a usable address:
// the text may be empty, and OpenSocket finds that out when it parses it.
bool CWIFIDev::ReadAddress()
{
    // Cleared first, so that the address of an earlier connection cannot survive a failed lookup.
    m_szAddress[0] = '\0';
    if (velko_rp1210::GetDiscoveryIpAddress(m_szAddress, kAddressTextSize) == 1 && m_szAddress[0] != '\0') {
        __android_log_print(ANDROID_LOG_INFO, kTag, "CWIFIDev::OpenSocket() DiscoveryString IP address = %s",
                            m_szAddress);
        return true;
    }
    wchar_t path[kPairKitDirSize];
    if (!BuildIpIniPath(m_pairKitDir, CurrentVciFamily(), path, kPairKitDirSize)) {
        return false;
    }
    wchar_t value[kAddressTextSize] = {};
    {
        DIni ini(path);
        ini.GetKeyValue(L"SELECTED", L"IP", L"", value, static_cast<int>(kAddressTextSize));
    }
    // A conversion that yields nothing clears the text, so no remains of it are used as an
    // address.
    if (MBSToAscii(m_szAddress, value, static_cast<int>(kAddressTextSize) - 1) == 0) {
        m_szAddress[0] = '\0';
    }
    m_szAddress[kAddressTextSize - 1] = '\0';
    __android_log_print(ANDROID_LOG_INFO, kTag, "CWIFIDev::OpenSocket() IP address = %s", m_szAddress);
    return true;
}

// Returns true with fd holding a connected socket, or false with the new socket closed and fd back
// at -1. Open and later reconnections depend on that, as neither has to clean up after a failure.
bool CWIFIDev::OpenSocket(std::atomic<int>& fd)
{
    if (IpIniFileName(CurrentVciFamily()) == nullptr) {
        return false;  // a family without WiFi
    }
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        return false;
    }
    {
        // Published before the connection is made, so that ShutdownSockets can reach the socket
        // while connect is still waiting.
        std::lock_guard<std::mutex> hold(m_fdLock);
        fd.store(s);
    }
    // A link closed meanwhile has shut down whatever it found; this socket
    // came later.
    auto fail = [&](int error) {
        {
            // m_sendLock is taken before m_fdLock, as in CloseOpenSockets; the reverse order could
            // deadlock against it.
            DMonitor sending(m_sendLock);
            std::lock_guard<std::mutex> hold(m_fdLock);
            close(s);
            fd.store(-1);
        }
        printf("%ls socket FAILED TO CONNECT to the server. Error Code = %d\n", kCommandSocketName, error);
        fflush(stdout);
        return false;
    };
    if (m_stop.load()) {
        return fail(ECANCELED);
    }

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kAdapterPort);
    // ReadAddress must run first because it fills m_szAddress. inet_pton takes dotted IPv4 text,
    // so a host name or an empty text ends here.
    if (!ReadAddress() || inet_pton(AF_INET, m_szAddress, &address.sin_addr) != 1) {
        return fail(EDESTADDRREQ);
    }

    // Non-blocking mode lets connect return at once; the time limit and the stop flag are then
    // applied by the loop below.
    const int flags = fcntl(s, F_GETFL, 0);
    if (flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0) {
        printf("%ls socket is successfully changed to OVERLAPPED (ASYNC) mode\n", kCommandSocketName);
        fflush(stdout);
    }

    // The result is not used, since a non-blocking connect normally just reports that it is in
    // progress. The outcome is read from SO_ERROR later.
    connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    const DWORD start = GetTickCount();
    bool writable = false;
    while (!writable && !m_stop.load()) {
        const int32_t left = Remaining(kConnectWaitMs, start);
        if (left == 0) {
            break;
        }
        pollfd entry{s, POLLOUT, 0};
        // The 5000 ms are spent in slices of at most 100 ms, with m_stop tested between them, so
        // closing the link does not have to wait for the full limit.
        const int r = poll(&entry, 1, left < kWaitSliceMs ? left : kWaitSliceMs);
        if (r > 0) {
            writable = true;
        } else if (r < 0 && errno != EINTR) {
            break;
        }
    }
    // Writable also after a refused connect: the socket's own error tells.
    int soError = writable ? 0 : ETIMEDOUT;
    if (writable) {
        socklen_t length = sizeof(soError);
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &length) != 0) {
            soError = errno;
        }
    }
    if (soError != 0 || m_stop.load()) {
        errno = soError != 0 ? soError : ECANCELED;
        return fail(WSAGetLastError());
    }
    if (!SetSocketOptions(s)) {
        return fail(WSAGetLastError());
    }
    return true;
}

// The buffer sizes are a preference and their failure is only printed. Without TCP_NODELAY small
// packets could be held back to be merged, so that failure rejects the connection.
bool CWIFIDev::SetSocketOptions(int fd)
{
    int size = kSocketBufferSize;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
        printf("setsockopt (SO_RCVBUF) failed with error code = %d \n", errno);
    }
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0) {
        printf("setsockopt (SO_SNDBUF) failed with error code = %d \n", errno);
    }
    int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
        printf("setsockopt (TCP_NODELAY) failed with error code = %d \n", errno);
        fflush(stdout);
        return false;
    }
    fflush(stdout);
    return true;
}

// Sends the whole block or returns false, with sent telling how much went out before the failure.
// SendPacket needs that count to recognise a packet cut in the middle.
bool CWIFIDev::SockSend(int fd, size_t length, const uint8_t* data, size_t& sent, int32_t timeoutMs)
{
    sent = 0;
    if (fd == -1) {
        SetLastError(-1);
        return false;
    }
    DMonitor hold(m_sendLock);
    // Closing takes this lock first, so a descriptor that is still current
    // here stays open for the whole send.
    if (fd != m_nSocket.load() && fd != m_nUSBCommandSocket.load()) {
        SetLastError(EBADF);
        return false;
    }
    // Taken after the lock, so time spent waiting for another sender does not use up this send's
    // limit.
    const DWORD start = GetTickCount();
    while (sent < length) {
        const int32_t left = Remaining(timeoutMs, start);
        pollfd entry{fd, POLLOUT, 0};
        // The limit covers all pieces together. With no limit poll gets -1, and a shutdown of the
        // socket ends the wait.
        const int r = left == 0 ? 0 : poll(&entry, 1, left);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            SetLastError(r == 0 ? kErrorTimedOut : errno);
            break;
        }
        // MSG_NOSIGNAL: a connection the adapter closed gives EPIPE, never
        // SIGPIPE.
        const ssize_t n = send(fd, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            continue;
        }
        SetLastError(n == 0 ? kErrorConnectionReset : errno);
        if (!m_stop.load()) {
            perror("SockSend");
            __android_log_print(ANDROID_LOG_INFO, kTag, "SOCKET_ERROR Last error = %d", LastError());
        }
        break;
    }
    return sent == length;
}

size_t CWIFIDev::SendPacket(int fd, const uint8_t* data, size_t length, uint32_t timeoutMs)
{
    size_t sent = 0;
    // Values beyond the signed range, such as 0xFFFFFFFF, become -1 and mean no limit.
    const int32_t timeout = timeoutMs > 0x7FFFFFFFu ? -1 : static_cast<int32_t>(timeoutMs);
    if (SockSend(fd, length, data, sent, timeout)) {
        return length;
    }
    if (sent > 0) {
        // The adapter now holds the start of a packet: nothing after it can be
        // framed. The receive thread sees the shutdown and reconnects.
        __android_log_print(ANDROID_LOG_INFO, kTag, "packet of %zu bytes cut after %zu, reconnecting", length, sent);
        std::lock_guard<std::mutex> hold(m_fdLock);
        // SockSend has released m_sendLock, so the descriptor may have been closed or reused by
        // now. Comparing it under m_fdLock avoids shutting down a different connection. The
        // closing itself is not done here.
        if (fd == m_nSocket.load() || fd == m_nUSBCommandSocket.load()) {
            shutdown(fd, SHUT_RDWR);
        }
    }
    return sent;
}

// True means at least one byte, not necessarily size bytes; callers that need an exact count loop,
// as ReadExactly does.
bool CWIFIDev::SocketRecv(int fd, uint8_t* buffer, size_t size, size_t& got, int32_t timeoutMs)
{
    got = 0;
    if (fd == -1 || (fd != m_nSocket.load() && fd != m_nUSBCommandSocket.load())) {
        return false;
    }
    const DWORD start = GetTickCount();
    for (;;) {
        const int32_t left = Remaining(timeoutMs, start);
        pollfd entry{fd, POLLIN, 0};
        const int r = left == 0 ? 0 : poll(&entry, 1, left);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            const int error = r == 0 ? kErrorTimedOut : errno;
            errno = error;
            if (!m_stop.load()) {  // a closing link expects its reads to end
                perror("SocketRecv select");
                __android_log_print(ANDROID_LOG_INFO, kTag, "Error = %d, %x", error, error);
            }
            SetLastError(kErrorTimedOut);
            return false;
        }
        // poll also returns for a hang-up or a socket error, so recv is called in those cases too
        // and tells which it was.
        const ssize_t n = recv(fd, buffer, size, MSG_DONTWAIT);
        if (n > 0) {
            got = static_cast<size_t>(n);
            return true;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            continue;
        }
        // 0 bytes: the adapter closed the connection.
        const int error = n == 0 ? kErrorConnectionReset : errno;
        SetLastError(error);
        errno = error;
        if (!m_stop.load()) {
            perror("SocketRecv");
            __android_log_print(ANDROID_LOG_INFO, kTag, "SOCKET_ERROR Last error = %d\n", error);
        }
        return false;
    }
}

// The limit restarts with each piece: two bytes under a limit of 100 ms may take almost 200 ms.
bool CWIFIDev::ReadExactly(int fd, uint8_t* buffer, size_t count, int32_t timeoutMs)
{
    size_t have = 0;
    while (have < count) {
        size_t got = 0;
        if (!SocketRecv(fd, buffer + have, count - have, got, timeoutMs)) {
            return false;
        }
        have += got;
    }
    return true;
}

// Reads one packet: two marker bytes, a two-byte length, then the body. Returns 0 on success, -1
// when a read fails, and kErrorFraming when the bytes do not form a packet that fits. got stays 0
// unless the whole body has arrived.
int CWIFIDev::read_client_msg(int fd, uint8_t* buffer, size_t room, uint8_t first, uint8_t second, size_t& got,
                              int32_t timeoutMs)
{
    got = 0;
    const uint8_t expected[2] = {first, second};
    const char* timeoutText[2] = {"timeout hdr 1", "timeout hdr 2"};
    for (int i = 0; i < 2; ++i) {
        uint8_t byte = 0;
        size_t n = 0;
        const DWORD start = GetTickCount();
        const bool ok = SocketRecv(fd, &byte, 1, n, timeoutMs);
        NoteReadTime(i + 1, start);
        // A closing link reads the adapter's answer to its closing reset
        // here, or sees the connection go: neither is an error to log.
        const bool closing = m_stop.load();
        if (!ok) {
            if (!closing) __android_log_print(ANDROID_LOG_INFO, kTag, "%s", timeoutText[i]);
            return -1;
        }
        // The wrong byte is already consumed and no search for the next marker follows; ReSynchRx
        // does that for data packets.
        if (byte != expected[i]) {
            if (!closing) {
                __android_log_print(ANDROID_LOG_INFO, kTag,
                                    "Unexpected data received. Expected (0x%02x), Received (0x%02x)\n", expected[i],
                                    byte);
            }
            SetLastError(kErrorFraming);
            return kErrorFraming;
        }
    }
    // The two length bytes may arrive in two pieces of the stream.
    uint8_t lengthBytes[2];
    {
        const DWORD start = GetTickCount();
        const bool ok = ReadExactly(fd, lengthBytes, 2, timeoutMs);
        NoteReadTime(3, start);
        if (!ok) {
            __android_log_print(ANDROID_LOG_INFO, kTag, "timeout length");
            return -1;
        }
    }
    // High byte first: 0x01 0x2C gives 300.
    const size_t n = (static_cast<size_t>(lengthBytes[0]) << 8) | lengthBytes[1];
    // The body is left unread, so after this error the stream no longer stands at a packet start.
    if (n > room) {
        SetLastError(kErrorFraming);
        return kErrorFraming;
    }
    size_t have = 0;
    int reads = 0;
    // A length of 0 skips the loop and succeeds with got at 0, which VerifyDeviceID relies on for
    // an empty last piece.
    while (have < n) {
        size_t piece = 0;
        const DWORD start = GetTickCount();
        const bool ok = SocketRecv(fd, buffer + have, n - have, piece, timeoutMs);
        NoteReadTime(4, start);
        ++reads;
        if (!ok) {
            __android_log_print(ANDROID_LOG_INFO, kTag, "timeout data %d", reads);
            return -1;
        }
        have += piece;
    }
    got = n;
    return 0;
}

// Searches the stream for the next pair of data markers and reads the packet behind it into
// buffer, which must hold 4095 bytes. False means that no complete packet was found.
bool CWIFIDev::ReSynchRx(int fd, uint8_t* buffer, size_t& got)
{
    constexpr int32_t kByteWaitMs = 10;
    constexpr int32_t kBodyWaitMs = 100;
    constexpr size_t kLongestBody = 4095;
    got = 0;
    uint8_t previous = 0;
    for (;;) {
        if (m_stop.load()) {
            return false;
        }
        uint8_t byte = 0;
        size_t n = 0;
        // One byte at a time, so nothing behind the marker pair is swallowed. A silence of 10 ms
        // ends the search, while a steady stream keeps it going until a pair appears or the link
        // stops.
        if (!SocketRecv(fd, &byte, 1, n, kByteWaitMs)) {
            return false;
        }
        if (previous == kDataMarker && byte == kDataMarker) {
            break;
        }
        // Remembering one byte finds the pair at any offset, whether or not the skipped data had
        // an even length.
        previous = byte;
    }
    uint8_t lengthBytes[2];
    if (!ReadExactly(fd, lengthBytes, 2, kBodyWaitMs)) {
        return false;
    }
    const size_t n = (static_cast<size_t>(lengthBytes[0]) << 8) | lengthBytes[1];
    // A marker pair can also occur inside message data, so the length must be plausible: 0x0F 0xFF
    // (4095) is accepted, 0x10 0x00 (4096) is not.
    if (n < 1 || n > kLongestBody || !ReadExactly(fd, buffer, n, kBodyWaitMs)) {
        return false;
    }
    got = n;
    return true;
}

// Does not take m_sendLock, because a sender holds it while waiting in poll and is one of those to
// be woken. The descriptors stay open and keep their values; CloseOpenSockets closes them.
void CWIFIDev::ShutdownSockets()
{
    std::lock_guard<std::mutex> hold(m_fdLock);
    const int command = m_nUSBCommandSocket.load();
    const int data = m_nSocket.load();
    if (command >= 0) {
        shutdown(command, SHUT_RDWR);
    }
    if (data >= 0 && data != command) {
        shutdown(data, SHUT_RDWR);
    }
}

void CWIFIDev::CloseOpenSockets()
{
    // Wake every send and receive on the connection, wait until no send is
    // under way, then close.
    ShutdownSockets();
    // Obtained after the shutdown, which makes a waiting sender fail and give up the lock
    // promptly.
    DMonitor sending(m_sendLock);
    std::lock_guard<std::mutex> hold(m_fdLock);
    const int command = m_nUSBCommandSocket.load();
    const int data = m_nSocket.load();
    if (command >= 0) {
        close(command);
    }
    // After Open both members name one socket. Closing the same number twice could hit a
    // descriptor that another thread has just been given.
    if (data >= 0 && data != command) {
        close(data);
    }
    // With both at -1, later sends and reads are refused and a repeated call closes nothing.
    m_nUSBCommandSocket.store(-1);
    m_nSocket.store(-1);
}

}  // namespace velko_wifi
