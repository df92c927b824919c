// UDP announcements on the family's discovery port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "adapter_sim.h"
#include "raw_client.h"
#include "support/loopback_address.h"

using namespace sim_test;
using velko_sim::AdapterSim;

// Runs one simulator per family and listens as a host would, checking the sender address and the
// whole text of two datagrams in a row.
TEST(Announce, DatagramsReachTheDiscoveryPort) {
    for (int family : {1, 2, 3}) {
        SCOPED_TRACE(family);
        velko_sim::AdapterSimOptions o;
        o.address = velko_test::UniqueLoopbackAddress();
        o.family = family;
        AdapterSim sim(o);
        ASSERT_TRUE(sim.Start());
        const std::string listen = velko_test::UniqueLoopbackAddress(1);
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(AdapterSim::DiscoveryPort(family));
        inet_pton(AF_INET, listen.c_str(), &a.sin_addr);
        // Bound before the announcements start, so the first datagram already finds a listener.
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_TRUE(sim.StartAnnouncements(listen, AdapterSim::DiscoveryPort(family), 100));
        for (int i = 0; i < 2; ++i) {  // repeated at the interval
            pollfd p{fd, POLLIN, 0};
            // Waits up to 3 seconds for a datagram due every 100 ms, so a silent simulator fails
            // the test instead of blocking it in recvfrom.
            ASSERT_EQ(poll(&p, 1, 3000), 1);
            uint8_t buf[512];
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            ASSERT_GT(n, 0);
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            EXPECT_EQ(std::string(text), o.address);
            // Fields separated by 0x01: address, class, name, version, in-use flag.
            const std::string cls = family == 1 ? "Pexaron2" : family == 2 ? "Kovara7" : "FRD3";
            // The literals are split after \x01 because a hex escape takes in all hex digits that
            // follow: "\x010.0170" would begin with the single character 0x10.
            const std::string expected = o.address + "\x01" + cls + "\x01" + cls + "-SIM00001\x01" + "0.0170\x01" + "0";
            // Built from exactly n bytes, so a trailing NUL or extra field in the datagram would
            // fail the comparison.
            EXPECT_EQ(std::string(buf, buf + n), expected);
        }
        sim.StopAnnouncements();
        close(fd);
    }
}
