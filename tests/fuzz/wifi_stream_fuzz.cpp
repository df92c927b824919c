// Fuzz target: the byte stream of a WiFi adapter's TCP connection, read by a
// real WiFi link. An adapter of this target's own, on a loopback address of
// this process, answers the reset, the identity and the connect of
// connection 215 as an adapter does, then sends the input as it stands and
// closes its side. The link must take whatever comes (packets, garbage,
// lengths of any size, cut packets), hand up only well-formed frames, notice
// the end of the connection and go offline, and close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "links/connection_table.h"
#include "quiet_output.h"
#include "links/wifi/wifi_dev.h"
#include "rp1210/discovery_address.h"
#include "rp1210/vci_type.h"

namespace {

int g_listener = -1;

// Reads exactly n bytes within timeoutMs; false on time-out or end.
bool ReadBytes(int fd, uint8_t* out, size_t n, int timeoutMs)
{
    size_t have = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (have < n) {
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        pollfd entry{fd, POLLIN, 0};
        if (left <= 0 || poll(&entry, 1, left) <= 0) return false;
        const ssize_t got = recv(fd, out + have, n - have, 0);
        if (got <= 0) return false;
        have += static_cast<size_t>(got);
    }
    return true;
}

void WriteAll(int fd, const uint8_t* data, size_t n)
{
    size_t sent = 0;
    while (sent < n) {
        const ssize_t put = send(fd, data + sent, n - sent, MSG_NOSIGNAL);
        if (put <= 0) return;
        sent += static_cast<size_t>(put);
    }
}

// The adapter's side of one connection: answers the reset, the identity and
// the connect packet, sends the stream, closes its sending side and reads
// until the link closes.
void ServeOne(const uint8_t* stream, size_t size)
{
    pollfd entry{g_listener, POLLIN, 0};
    if (poll(&entry, 1, 5000) <= 0) return;
    const int fd = accept(g_listener, nullptr, nullptr);
    if (fd < 0) return;
    uint8_t command[5];
    if (ReadBytes(fd, command, 5, 5000)) {
        const uint8_t resetAnswer[] = {0x05, 0x05, 0x00, 0x01, 0x00};
        WriteAll(fd, resetAnswer, sizeof(resetAnswer));
    }
    if (ReadBytes(fd, command, 5, 5000)) {
        const std::string text = "xVehicleAdapter Pexaron2 v0.0170\\SIM00001";
        std::vector<uint8_t> answer = {0x05, 0x05, 0x00, static_cast<uint8_t>(text.size())};
        answer.insert(answer.end(), text.begin(), text.end());
        WriteAll(fd, answer.data(), answer.size());
    }
    // 02 02 00 0A 01 00 07 02 00 03 00 02 00 D7: the connect of 215.
    uint8_t connect[14];
    if (ReadBytes(fd, connect, sizeof(connect), 5000)) {
        const uint8_t response[] = {0x02, 0x02, 0x00, 0x09, 0x01, 0x02, 0x00, 0x04, 0x00, 0x02, 0x00, connect[13], 0x00};
        WriteAll(fd, response, sizeof(response));
    }
    WriteAll(fd, stream, size);
    shutdown(fd, SHUT_WR);
    uint8_t drain[4096];
    while (ReadBytes(fd, drain, 1, 3000)) {
    }
    close(fd);
}

struct Observer {
    std::atomic<bool> offline{false};
};

short CheckFrame(void* context, void* frame, unsigned short size)
{
    const uint8_t* f = static_cast<const uint8_t*>(frame);
    if (size < 4 || size > 16384) std::abort();
    std::vector<uint8_t> copy(f, f + size);  // every byte handed up is readable
    switch (copy[0]) {
        case 1:
        case 7:
            if ((((copy[2] << 8) | copy[3]) & 0x7FFF) + 4u != size) std::abort();
            break;
        case 20:
            if (((copy[2] | (copy[3] << 8)) & 0x7FFF) + 4u != size) std::abort();
            break;
        case 4:
            if (size != 4) std::abort();
            break;
        case 6:
            if (size != 28) std::abort();
            if ((copy[4] & 1) == 0) static_cast<Observer*>(context)->offline.store(true);
            break;
        default:
            std::abort();
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // An address of this process's own in 127.0.0.0/8, port 1717.
    const unsigned pid = static_cast<unsigned>(getpid());
    const std::string address =
        "127.201." + std::to_string(1 + pid % 250) + "." + std::to_string(1 + (pid / 250) % 250);
    g_listener = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(g_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(1717);
    inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
    if (bind(g_listener, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0 || listen(g_listener, 4) != 0) {
        std::perror("wifi_stream_fuzz: listen");
        std::exit(1);
    }
    velko_rp1210::StoreVciType(1);
    velko_rp1210::StoreDiscoveryOption(address.c_str(), address.size());
    velko_fuzz::QuietDriverOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Every input starts with no connection active (the table is the
    // process's; a device's clients would have counted the row out).
    velko_wifi::gConnections.Clear();
    std::thread adapter(ServeOne, data, size);
    Observer observer;
    {
        velko_wifi::CWIFIDev link(2, L"215", nullptr);
        const short opened = link.Open(&CheckFrame, &observer);
        if (opened == 0) {
            // The adapter has closed its side: the link notices and goes
            // offline (an autobaud answer may hold the receive thread up to
            // a second per message).
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!observer.offline.load() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (!observer.offline.load()) std::abort();
        }
        link.Close();
    }
    adapter.join();
    return 0;
}
