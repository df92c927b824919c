// The vendor ioctls through a family library, with no client connected: the
// IP address setting written and read back through the pairing tool's INI,
// and the discovery of a WiFi adapter that announces itself.
// The libraries are loaded from VELKO_TEST_LIBRARY_DIR.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "api_session.h"

namespace {

using namespace velko_test;

struct IpRecord {
    uint8_t type;
    char address[65];
};

TEST(VendorIoctl, IpAddressWrittenAndReadBack)
{
    ApiSession session;
    IpRecord record{1, "10.1.2.3"};
    EXPECT_EQ(session.ioctl(0, 0x20001, &record, nullptr), 0);
    EXPECT_NE(session.ReadFile("px2_ip_adr.ini").find("10.1.2.3"), std::string::npos);
    IpRecord read{};
    EXPECT_EQ(session.ioctl(0, 0x20000, nullptr, &read), 0);
    EXPECT_EQ(read.type, 1);
    EXPECT_STREQ(read.address, "10.1.2.3");
    IpRecord bad{3, "10.1.2.4"};
    EXPECT_EQ(session.ioctl(0, 0x20001, &bad, nullptr), 600);
}

TEST(VendorIoctl, DiscoveryListsTheAnnouncingAdapter)
{
    ApiSession session;
    ASSERT_TRUE(session.started);
    ASSERT_TRUE(session.sim->StartAnnouncements("127.0.0.1", velko_sim::AdapterSim::DiscoveryPort(1), 100));
    int32_t request[2] = {2, 3};  // two seconds, room for three entries
    std::vector<uint8_t> result(4 + 3 * 256, 0xEE);
    EXPECT_EQ(session.ioctl(0, 0x20003, request, result.data()), 0);
    int32_t count;
    memcpy(&count, result.data(), sizeof count);
    EXPECT_EQ(count, 1);
    // No Bluetooth adapters: the WiFi entry comes first; the maximum is
    // reduced by the Bluetooth entries (none).
    EXPECT_EQ(request[1], 3);
    std::string entry(reinterpret_cast<const char*>(result.data() + 4));
    EXPECT_EQ(std::count(entry.begin(), entry.end(), ','), 2) << entry;
}

// With the family's announcement port held by another socket, the scan and
// the discovery answer 230 ("ERR_COMM_DEVICE_IN_USE") at once, with no
// entries, rather than an empty success after the whole time-out.
TEST(VendorIoctl, ScanAndDiscoveryOnABusyPortGive230)
{
    ApiSession session;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    at.sin_port = htons(velko_sim::AdapterSim::DiscoveryPort(1));
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    int32_t request[2] = {3, 2};
    std::vector<uint8_t> result(4 + 2 * 256, 0xEE);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(session.ioctl(0, 0x20002, request, result.data()), 230);
    int32_t count = -1;
    memcpy(&count, result.data(), sizeof count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(session.ioctl(0, 0x20003, request, result.data()), 230);
    memcpy(&count, result.data(), sizeof count);
    EXPECT_EQ(count, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    close(fd);
}

}  // namespace
