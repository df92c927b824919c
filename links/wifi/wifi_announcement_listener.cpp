/*
 * Collects UDP announcements from a port into the caller's array of 256-byte entries.
 * ListenForAnnouncements binds a socket, then alternates waits of at most 100 ms with reads until
 * its deadline passes or the array is full. What it reads goes to StoreAnnouncement, which filters
 * by length, field count and duplicates and hands back the entry count for the next round. No
 * state outlives a call: socket, deadline and count are locals.
 */
#include "links/wifi/wifi_announcement_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "links/wifi/wifi_scan.h"
#include "portability/platform_log.h"
#include "rp1210/result_codes.h"

namespace velko_wifi {

namespace {

const char kTag[] = "debug_tag";
constexpr int kPollMs = 100;

// Milliseconds of the monotonic clock: the listening time is measured on it
// so that a change of the wall clock can neither cut a scan short nor make
// it last for hours.
int64_t NowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The seconds are widened before the multiplication, so a 32-bit time_t cannot overflow. 5 s
    // and 1999999 ns give 5001, the fraction being cut off.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The listening socket, or the negated error code when the port cannot be
// had: a socket that listens to nothing would make a busy port look like
// no adapter at all.
int OpenListener(int port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        __android_log_print(ANDROID_LOG_INFO, kTag, "socket open error");
        return -velko_rp1210::kErrOpeningPort;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        // Saved first, because the log call and close may both change errno.
        const int error = errno;
        __android_log_print(ANDROID_LOG_INFO, kTag, "bind socket to port error");
        close(fd);
        return error == EADDRINUSE ? -velko_rp1210::kErrCommDeviceInUse : -velko_rp1210::kErrOpeningPort;
    }
    // A failure here is tolerated: the loop calls recvfrom only after poll has reported data.
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) {
        __android_log_print(ANDROID_LOG_INFO, kTag, "UDP listener socket is non blocking");
    } else {
        __android_log_print(ANDROID_LOG_INFO, kTag, "UDP listener socket is blocking");
    }
    return fd;
}

// Waits up to 100 ms for a datagram; a dead socket only waits.
bool WaitReadable(int fd)
{
    if (fd < 0) {
        timespec pause{0, kPollMs * 1000000L};
        nanosleep(&pause, nullptr);
        return false;
    }
    pollfd entry{};
    entry.fd = fd;
    entry.events = POLLIN;
    // A timeout (0) and a poll error (-1) both give false; the caller then checks its deadline and
    // waits again.
    return poll(&entry, 1, kPollMs) > 0 && (entry.revents & POLLIN) != 0;
}

}  // namespace

int AnnouncementFieldCount(const uint8_t* text, size_t length)
{
    // Separators plus one: four separators make five fields, and an empty text still counts as one
    // field.
    int fields = 1;
    for (size_t i = 0; i < length && text[i] != 0; ++i) {
        if (text[i] == kFieldSeparator) {
            ++fields;
        }
    }
    return fields;
}

int StoreAnnouncement(uint8_t* entries, int count, const uint8_t* datagram, size_t length, ListenMode mode)
{
    if (length >= kEntrySize) {
        __android_log_print(ANDROID_LOG_INFO, kTag, "UDP Entry length %d > max = %d\n", static_cast<int>(length),
                            static_cast<int>(kEntrySize));
        return count;
    }
    // This limit also keeps length - 2 in the comparison below from wrapping around.
    if (length < 2) {
        __android_log_print(ANDROID_LOG_INFO, kTag, "UDP Entry length %d too short - ignore",
                            static_cast<int>(length));
        return count;
    }
    if (mode == ListenMode::kDiscovery && AnnouncementFieldCount(datagram, length) < 5) {
        __android_log_print(ANDROID_LOG_INFO, kTag, "Announcement with fewer than 5 fields - ignore");
        return count;
    }
    for (int i = 0; i < count; ++i) {
        // The last two bytes are left out: of two 40-byte datagrams that differ only in bytes 38
        // and 39, the second is dropped.
        if (std::memcmp(entries + kEntrySize * static_cast<size_t>(i), datagram, length - 2) == 0) {
            __android_log_print(ANDROID_LOG_INFO, kTag, "Duplicate entry at %d - ignore", i);
            return count;
        }
    }
    __android_log_print(ANDROID_LOG_INFO, kTag, "New entry %d", count);
    // No terminator is written; the text ends at the zero bytes the caller cleared beforehand. At
    // most 255 bytes are copied, so one such byte remains.
    std::memcpy(entries + kEntrySize * static_cast<size_t>(count), datagram, length);
    return count + 1;
}

int ListenForAnnouncements(int port, int timeoutSec, uint8_t* entries, int maxEntries, ListenMode mode)
{
    if (entries == nullptr || maxEntries <= 0) {
        return 0;
    }
    const int fd = OpenListener(port);
    if (fd < 0) {
        return fd;
    }
    // A timeout of zero or less gives a deadline already reached, so nothing is read.
    const int64_t deadline = NowMs() + static_cast<int64_t>(timeoutSec) * 1000;
    int count = 0;
    // One byte more than is read, for the terminator the log needs.
    uint8_t datagram[kDatagramMax + 1];
    while (count < maxEntries) {
        // Tested before each wait, so steady traffic cannot prolong the scan.
        if (NowMs() >= deadline) {
            __android_log_print(ANDROID_LOG_INFO, kTag, "UDP time elapsed %d sec", timeoutSec);
            break;
        }
        if (!WaitReadable(fd)) {
            continue;
        }
        sockaddr_in sender{};
        socklen_t senderLength = sizeof(sender);
        // A longer datagram is cut to 512 bytes, which StoreAnnouncement still rejects as too
        // long.
        const ssize_t got = recvfrom(fd, datagram, kDatagramMax, 0, reinterpret_cast<sockaddr*>(&sender),
                                     &senderLength);
        if (got < 0) {
            continue;  // nothing after all (or an error the next wait shows)
        }
        const size_t length = static_cast<size_t>(got);
        datagram[length] = 0;
        char senderText[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &sender.sin_addr, senderText, sizeof(senderText));
        __android_log_print(ANDROID_LOG_INFO, kTag, "Received packet of len %d from %s:%d\nData: %s",
                            static_cast<int>(length), senderText, ntohs(sender.sin_port),
                            reinterpret_cast<const char*>(datagram));
        Wifi_HexDumpBuf(datagram, length);
        // The count grows by at most one per datagram, so the loop condition guarantees the free
        // entry StoreAnnouncement needs.
        count = StoreAnnouncement(entries, count, datagram, length, mode);
        if (count >= maxEntries) {
            __android_log_print(ANDROID_LOG_INFO, kTag, "max entries reached");
        }
    }
    close(fd);
    return count;
}

}  // namespace velko_wifi
