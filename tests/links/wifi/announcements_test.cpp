// The WiFi scan and the adapter discovery: announcements received on the
// family's UDP port on loopback, duplicates, oversized and short datagrams,
// the discovery entry form and the limits of the caller's records.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "rp1210/vci_type.h"
#include "links/wifi/wifi_discovery.h"
#include "adapter_sim.h"
#include "links/wifi/wifi_scan.h"
#include "support/loopback_address.h"
#include "support/wait_until.h"

using velko_rp1210::Rp1210WifiScan;
using velko_rp1210::RP1210WifiScanResult;

namespace {

// Whether a UDP socket of this host is bound to the port (the kernel's
// socket tables; looking does not disturb the socket, as a test bind would).
bool UdpPortBound(int port)
{
    char local[16];
    std::snprintf(local, sizeof local, ":%04X ", port);
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            // "  sl: local_address rem_address ...": the local port ends the
            // second field.
            const size_t colon = line.find(':');
            const size_t remote = line.find(' ', line.find_first_not_of(' ', colon + 1));
            if (colon == std::string::npos || remote == std::string::npos) continue;
            if (line.compare(remote - 5, 6, local) == 0) return true;
        }
    }
    return false;
}

// Sends the datagrams to this process's loopback address on the port, one
// after the other, once the listener has bound the port.
class Announcer {
public:
    Announcer(int port, std::vector<std::string> datagrams)
        : m_thread([port, datagrams] {
              velko_test::WaitUntil([port] { return UdpPortBound(port); }, 10000);
              const int fd = socket(AF_INET, SOCK_DGRAM, 0);
              sockaddr_in to{};
              to.sin_family = AF_INET;
              to.sin_port = htons(static_cast<uint16_t>(port));
              inet_pton(AF_INET, velko_test::UniqueLoopbackAddress().c_str(), &to.sin_addr);
              for (const std::string& d : datagrams) {
                  sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
              close(fd);
          })
    {
    }
    ~Announcer() { m_thread.join(); }

private:
    std::thread m_thread;
};

// A result record with room for n entries and a guard area behind it.
struct Result {
    explicit Result(int n) : bytes(4 + 256 * static_cast<size_t>(n > 0 ? n : 0) + 64, 0xCC) {}
    RP1210WifiScanResult* record() { return reinterpret_cast<RP1210WifiScanResult*>(bytes.data()); }
    int32_t count() const
    {
        int32_t c;
        std::memcpy(&c, bytes.data(), 4);
        return c;
    }
    std::string entry(int i) const { return std::string(reinterpret_cast<const char*>(&bytes[4 + 256 * i])); }
    std::vector<uint8_t> bytes;
};

std::string Announcement(const std::vector<std::string>& fields)
{
    std::string text;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) text += '\x01';
        text += fields[i];
    }
    return text;
}

int64_t MillisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

TEST(WifiScan, ListsDistinctAnnouncementsAndSkipsBadDatagrams)
{
    velko_rp1210::StoreVciType(1);
    const std::string a = "PEXARON2 adapter 10.0.0.5 AB";
    const std::string b = "PEXARON2 adapter 10.0.0.6 CD";
    Announcer announcer(9295, {a, a, a.substr(0, a.size() - 2) + "xy", std::string(300, 'L'), "Z", "", b});
    Rp1210WifiScan request{10, 2};
    Result result(2);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(velko_wifi::WiFiDev_Scan(&request, result.record()), 0);
    EXPECT_LT(MillisecondsSince(start), 9000);  // stopped at two entries, not at the time-out
    EXPECT_EQ(result.count(), 2);
    EXPECT_EQ(result.entry(0), a);
    EXPECT_EQ(result.entry(1), b);
    EXPECT_EQ(result.bytes[4 + 512], 0xCC);  // nothing written past the record
}

TEST(WifiScan, FamilyTwoListensOnItsOwnPort)
{
    velko_rp1210::StoreVciType(2);
    Announcer announcer(9297, {"KOVARA7 one"});
    Rp1210WifiScan request{10, 1};
    Result result(1);
    EXPECT_EQ(velko_wifi::WiFiDev_Scan(&request, result.record()), 0);
    EXPECT_EQ(result.count(), 1);
    EXPECT_EQ(result.entry(0), "KOVARA7 one");
}

TEST(WifiScan, ZeroOrNegativeMaximumListensToNothing)
{
    velko_rp1210::StoreVciType(1);
    for (int32_t maximum : {0, -1, -2147483647}) {
        Rp1210WifiScan request{5, maximum};
        Result result(0);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(velko_wifi::WiFiDev_Scan(&request, result.record()), 0);
        EXPECT_EQ(velko_wifi::WiFiDev_Discovery(&request, result.record()), 0);
        EXPECT_LT(MillisecondsSince(start), 2000);
        EXPECT_EQ(result.count(), 0);
        EXPECT_EQ(result.bytes[4], 0xCC) << maximum;  // no entry cleared
    }
}

TEST(WifiScan, FamilyWithoutWifiFailsWithClearedEntries)
{
    velko_rp1210::StoreVciType(5);
    Rp1210WifiScan request{1, 2};
    Result result(2);
    EXPECT_EQ(velko_wifi::WiFiDev_Scan(&request, result.record()), -1);
    EXPECT_EQ(result.count(), 0);
    EXPECT_EQ(result.bytes[4], 0);
    EXPECT_EQ(result.bytes[4 + 511], 0);
    EXPECT_EQ(result.bytes[4 + 512], 0xCC);
    EXPECT_EQ(velko_wifi::WiFiDev_Discovery(&request, result.record()), -1);
}

TEST(WifiScan, SilenceLastsTheTimeOut)
{
    velko_rp1210::StoreVciType(3);
    Rp1210WifiScan request{1, 4};
    Result result(4);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(velko_wifi::WiFiDev_Scan(&request, result.record()), 0);
    const int64_t elapsed = MillisecondsSince(start);
    EXPECT_GE(elapsed, 950);
    EXPECT_LT(elapsed, 10000);
    EXPECT_EQ(result.count(), 0);
}

// Holds a family's announcement port, as another program listening on it.
class PortHolder {
public:
    explicit PortHolder(int port) : m_fd(socket(AF_INET, SOCK_DGRAM, 0))
    {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_ANY);
        at.sin_port = htons(static_cast<uint16_t>(port));
        m_bound = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0;
    }
    ~PortHolder()
    {
        if (m_fd >= 0) close(m_fd);
    }
    bool Bound() const { return m_bound; }

private:
    int m_fd;
    bool m_bound = false;
};

// A port that another socket holds is reported at once as in use (230),
// not waited out and answered with an empty list that reads as "no adapter".
TEST(WifiScan, ABusyAnnouncementPortIsReportedAtOnce)
{
    velko_rp1210::StoreVciType(1);
    PortHolder holder(9295);
    ASSERT_TRUE(holder.Bound());
    // Listening would last the 30 s of the request, twice; the 10 s bound
    // keeps 10 s of slack for an answer at once.
    Rp1210WifiScan request{30, 2};
    Result result(2);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(velko_wifi::WiFiDev_Scan(&request, result.record()), -230);
    EXPECT_EQ(result.count(), 0);
    EXPECT_EQ(velko_wifi::WiFiDev_Discovery(&request, result.record()), -230);
    EXPECT_LT(MillisecondsSince(start), 10000);
    EXPECT_EQ(result.bytes[4], 0);
}

// The tests of this program hold the host-wide lock of the discovery ports:
// a second taker (another test run on the host) would wait.
TEST(DiscoveryPortLock, IsHeldWhileTheTestsRun)
{
    const int fd = open(velko_test::DiscoveryPortLockPath(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    close(fd);
}

TEST(WifiDiscovery, RewritesAnnouncementsAsNameFlagAddress)
{
    velko_rp1210::StoreVciType(1);
    Announcer announcer(9295, {
                                  Announcement({"A", "B", "NAME", "D", "0XYZ"}),
                                  Announcement({"X", "Y", "Z"}),  // too few fields
                                  "",
                                  Announcement({"10.0.0.8", "b", "PX2-0008", "d", "1XYZ", "extra"}),
                              });
    Rp1210WifiScan request{10, 2};
    Result result(2);
    EXPECT_EQ(velko_wifi::WiFiDev_Discovery(&request, result.record()), 2);
    EXPECT_EQ(result.count(), 0);  // the caller counts
    EXPECT_EQ(result.entry(0), "NAME,0,A");
    EXPECT_EQ(result.entry(1), "PX2-0008,1,10.0.0.8");
    EXPECT_EQ(result.bytes[4 + 256 + 30], 0);  // the rest of an entry is cleared
}

// The simulated adapter of each family announces itself on its family's
// port; discovery lists it once as name, flag and address.
TEST(WifiDiscovery, FindsTheSimulatedAdapterOfEachFamily)
{
    for (int family = 1; family <= 3; ++family) {
        velko_sim::AdapterSimOptions options;
        options.address = velko_test::UniqueLoopbackAddress();
        options.family = family;
        velko_sim::AdapterSim sim(options);
        std::string error;
        ASSERT_TRUE(sim.Start(&error)) << error;
        const uint16_t port = velko_sim::AdapterSim::DiscoveryPort(family);
        ASSERT_TRUE(sim.StartAnnouncements(options.address, port, 50, &error)) << error;

        // The adapter's name (class and serial number), 0: no client
        // connected, its address.
        const char* const names[] = {"Pexaron2-SIM00001", "Kovara7-SIM00001", "FRD3-SIM00001"};
        const std::string expected = std::string(names[family - 1]) + ",0," + options.address;

        velko_rp1210::StoreVciType(family);
        // The adapter repeats its announcement every 50 ms; listening for a
        // second still gives one entry (family 1), room for one ends at once.
        Rp1210WifiScan request{family == 1 ? 1 : 10, family == 1 ? 2 : 1};
        Result result(2);
        EXPECT_EQ(velko_wifi::WiFiDev_Discovery(&request, result.record()), 1) << family;
        EXPECT_EQ(result.entry(0), expected);
        sim.StopAnnouncements();
        sim.Stop();
    }
}

TEST(WifiDiscovery, EntryFormOfOneAnnouncement)
{
    const struct {
        std::string text;
        bool ok;
        const char* entry;
    } cases[] = {
        {Announcement({"A", "B", "NAME", "D", "0XYZ"}), true, "NAME,0,A"},
        {Announcement({"A", "B", "NAME", "D", "1XYZ"}), true, "NAME,1,A"},
        {Announcement({"A", "B", "NAME", "D", ""}), true, "NAME,1,A"},
        {Announcement({"", "", "", "", "0"}), true, ",0,"},
        {Announcement({"A", "B", "NAME", "D"}), false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        char out[256];
        std::memset(out, 0x55, sizeof(out));
        EXPECT_EQ(velko_wifi::DiscoveryEntryFromAnnouncement(c.text.c_str(), out, sizeof(out)), c.ok);
        if (c.ok) {
            EXPECT_STREQ(out, c.entry);
        }
    }
    // The longest announcement still fits with its terminator.
    const std::string longText = Announcement({std::string(122, 'a'), "b", std::string(126, 'n'), "d", "0"});
    ASSERT_EQ(longText.size(), 255u);
    char out[256];
    ASSERT_TRUE(velko_wifi::DiscoveryEntryFromAnnouncement(longText.c_str(), out, sizeof(out)));
    EXPECT_EQ(std::strlen(out), 126u + 3 + 122);
}

}  // namespace
